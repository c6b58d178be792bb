// The hash map family: case-insensitive string keys, bucket sizes, the
// rehash rule and the iteration order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/VnMap.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
class VnMapTest : public StringLeakCheck
{
};

using IntMap = VnMap<int, int, int, int>;

// Collects the nodes in iteration order. GetNext returns the current node and moves the position
// on, which is why the loop has no step of its own. The pointers refer to nodes inside the map, so
// they are good only while those nodes stay in it.
template <class MAP>
std::vector<typename MAP::Node*> Visit(const MAP& map)
{
    std::vector<typename MAP::Node*> nodes;
    for (VnMapPosition pos = map.GetStartPosition(); pos.IsValid();)
        nodes.push_back(map.GetNext(pos));
    return nodes;
}
} // namespace

// Buckets are created by the first insertion, not by the constructor or by a lookup. After that,
// each spelling of a key must lead to the same node.
TEST_F(VnMapTest, StringKeysIgnoreLetterCase)
{
    VnStringMap<int> map;
    EXPECT_EQ(map.Lookup(L"absent"), nullptr) << "a map without buckets finds nothing";
    EXPECT_EQ(map.GetBucketCount(), 0);
    map.SetAt(L"Alpha", 1);
    map.SetAt(L"beta", 2);
    EXPECT_EQ(map.GetBucketCount(), 7);
    ASSERT_NE(map.Lookup(L"ALPHA"), nullptr);
    EXPECT_EQ(map.Lookup(L"ALPHA")->value, 1);
    EXPECT_STREQ(map.Lookup(L"alpha")->key.c_str(), L"Alpha") << "the first spelling is kept";
    int value = 0;
    EXPECT_TRUE(map.Lookup(L"BETA", value));
    EXPECT_EQ(value, 2);
    // Replaces the value of the existing node, so the count stays at 2.
    map.SetAt(L"aLpHa", 10);
    EXPECT_EQ(map.GetCount(), 2);
    EXPECT_EQ(map.Lookup(L"alpha")->value, 10);

    bool added = false;
    auto* node = map.GetOrAdd(L"Gamma", added);
    EXPECT_TRUE(added);
    EXPECT_EQ(node->value, 0) << "a new value is empty";
    // The same node comes back and the flag is reset to false, so a caller can tell a found entry
    // from a new one.
    EXPECT_EQ(map.GetOrAdd(L"GAMMA", added), node);
    EXPECT_FALSE(added);

    EXPECT_TRUE(map.RemoveKey(L"BETA"));
    EXPECT_FALSE(map.RemoveKey(L"beta"));
    EXPECT_EQ(map.GetCount(), 2);
    EXPECT_EQ(map.Lookup(L"beta"), nullptr);

    map.RemoveAll();
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.GetBucketCount(), 7) << "RemoveAll keeps the bucket array";
    EXPECT_EQ(map.Lookup(L"alpha"), nullptr);
    EXPECT_TRUE(Visit(map).empty());

    VnStringMap<VnString> texts;
    texts.SetAt(L"Key", VnString(L"value"));
    EXPECT_STREQ(texts.Lookup(L"KEY")->value.c_str(), L"value");
}

TEST_F(VnMapTest, StringHashFoldsCase)
{
    EXPECT_EQ(vn_map::StringHash(nullptr), 0u);
    EXPECT_EQ(vn_map::StringHash(L""), 0u);
    // Each step multiplies the hash so far by 65599 and adds the lower-case character: 97 * 65599
    // + 98 = 6363201.
    EXPECT_EQ(vn_map::StringHash(L"Ab"), static_cast<uint32_t>(L'a') * 65599u + L'b');
    EXPECT_EQ(vn_map::StringHash(L"MiXeD CaSe"), vn_map::StringHash(L"mixed case"));
    // Wraps as unsigned 32-bit arithmetic.
    uint32_t h = 0;
    // The expected value is built from the lower-case text, while the call below passes capitals,
    // so folding and wrapping are checked together.
    for (wchar_t c : std::wstring(L"a rather long key that wraps"))
        h = h * 65599u + c;
    EXPECT_EQ(vn_map::StringHash(L"A RATHER LONG KEY THAT WRAPS"), h);
}

TEST_F(VnMapTest, BucketSizesAndRehash)
{
    struct Case
    {
        int n;
        int buckets;
    };
    // The bucket count is the smallest 2^k - 1, from 7 upwards, that is not below the requested
    // number: 8 gives 15 and 100 gives 127.
    const Case sizes[] = {{0, 7}, {7, 7}, {8, 15}, {15, 15}, {16, 31}, {100, 127}};
    for (const Case& c : sizes)
    {
        IntMap map;
        map.InitHashTable(c.n);
        EXPECT_EQ(map.GetBucketCount(), c.buckets) << c.n;
    }

    VnStringMap<int> map;
    for (int i = 0; i < 16; ++i)
        map.SetAt(VnString::Formatted(L"key %d", i), i);
    EXPECT_EQ(map.GetBucketCount(), 7) << "up to 7 * 2 + 2 entries stay in 7 buckets";
    // With 17 entries the limit of 16 is passed, and the smallest fitting size for 17 is 31. The
    // loops below check that the rehash neither lost nor doubled a node and that lookups still
    // ignore case.
    map.SetAt(L"KEY 16", 16);
    EXPECT_EQ(map.GetBucketCount(), 31) << "the seventeenth entry rehashes";
    std::set<int> seen;
    for (auto* node : Visit(map))
        EXPECT_TRUE(seen.insert(node->value).second) << "visited twice: " << node->value;
    EXPECT_EQ(seen.size(), 17u);
    for (int i = 0; i <= 16; ++i)
        ASSERT_NE(map.Lookup(VnString::Formatted(L"Key %d", i)), nullptr) << i;
}

TEST_F(VnMapTest, IterationRunsInBucketThenChainOrder)
{
    IntMap map; // the key is its own hash
    map.SetAt(1, 100);
    map.SetAt(3, 300);
    // A new node goes in front of those already in its bucket, so 8 is visited before 1. Bucket 0
    // comes first and bucket 3 last, whatever the order of insertion.
    map.SetAt(8, 800); // bucket 8 % 7 = 1, at the head of the chain
    map.SetAt(0, 0);
    std::vector<int> order;
    for (auto* node : Visit(map))
        order.push_back(node->key);
    EXPECT_EQ(order, (std::vector<int>{0, 8, 1, 3}));
    // Four calls use up the four entries. The position is then invalid, and a further GetNext
    // returns null instead of starting again.
    VnMapPosition end = map.GetStartPosition();
    for (int i = 0; i < 4; ++i)
        map.GetNext(end);
    EXPECT_EQ(end.bucket, -1);
    EXPECT_EQ(end.node, nullptr);
    EXPECT_EQ(map.GetNext(end), nullptr);

    int key = 5;
    VnMap<int*, int*, int, int> pointers;
    pointers.SetAt(&key, 1);
    EXPECT_EQ(pointers.Lookup(&key)->value, 1);
    // Null is an ordinary pointer key here: the lookup simply finds no entry.
    EXPECT_EQ(pointers.Lookup(nullptr), nullptr);
}

TEST_F(VnMapTest, UniqueListAddsEachNameOnce)
{
    // Nodes carry neither a value nor a stored hash, and the string key is a single pointer wide.
    // A further member in either would stop the build here.
    static_assert(sizeof(VnStringUniqueList::Node) == 2 * sizeof(void*), "next and key only");
    VnStringUniqueList names;
    EXPECT_TRUE(names.Add(L"Name"));
    // Add reports whether the name was new; a spelling that differs only in case is refused and
    // the first one stays.
    EXPECT_FALSE(names.Add(L"NAME"));
    EXPECT_FALSE(names.Add(L"name"));
    EXPECT_TRUE(names.Add(L"Other"));
    EXPECT_EQ(names.GetCount(), 2);
    EXPECT_STREQ(names.Lookup(L"nAmE")->key.c_str(), L"Name");
    EXPECT_TRUE(names.RemoveKey(L"OTHER"));
    EXPECT_EQ(names.GetCount(), 1);
}
