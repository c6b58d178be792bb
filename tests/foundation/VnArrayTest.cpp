// The array family and the array of strings.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "foundation/VnArray.h"
#include "foundation/VnStringArray.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
class VnArrayTest : public StringLeakCheck
{
};

// Counts its destructions, so that ownership is visible.
struct Tracked
{
    // The counter belongs to the caller and must outlive the object, since the destructor writes
    // through this pointer.
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() { ++*deaths; }
    int* deaths;
};

// Copies each element into a std::wstring, so that a whole array can be compared with an expected
// list in one EXPECT_EQ.
std::vector<std::wstring> Contents(const VnStringArray& a)
{
    std::vector<std::wstring> out;
    for (const VnString& s : a)
        out.emplace_back(s.c_str());
    return out;
}
} // namespace

// Fills an array one Add at a time and checks the capacity against the step rule, then checks
// Append, which grows in a single step. A growBy of -1 selects the automatic steps; a positive
// growBy adds that many slots whenever the array is full, so 7 adds with growBy 3 pass through 3
// and 6 to reach 9.
TEST_F(VnArrayTest, GrowthSteps)
{
    struct Case
    {
        int growBy;
        int adds;
        int capacity;
    };
    // The counts sit on both sides of a step: 4 adds still fit in 4 slots, the fifth moves to 64.
    // Past 65536 the automatic rule adds 65536 to the count needed, so the 65537th element gives
    // 131073 slots.
    const Case cases[] = {
        {-1, 1, 4},       {-1, 4, 4},         {-1, 5, 64},        {-1, 65, 256},    {-1, 257, 1024},
        {-1, 1025, 4096}, {-1, 4097, 16384},  {-1, 16385, 65536}, {-1, 65537, 65537 + 65536},
        {10, 1, 10},      {10, 10, 10},       {10, 11, 20},       {3, 7, 9},
    };
    for (const Case& c : cases)
    {
        VnNumberArray<int> a;
        a.SetGrowBy(c.growBy);
        // Choosing a step allocates nothing; the block appears with the first Add.
        EXPECT_EQ(a.GetCapacity(), 0);
        EXPECT_EQ(a.GetData(), nullptr);
        for (int i = 0; i < c.adds; ++i)
            ASSERT_EQ(a.Add(i * 3), i);
        EXPECT_EQ(a.GetCapacity(), c.capacity) << c.growBy << " / " << c.adds;
        EXPECT_EQ(a.GetCount(), c.adds);
        EXPECT_EQ(a[c.adds - 1], (c.adds - 1) * 3) << "elements relocated intact";
        EXPECT_EQ(a[0], 0);
    }
    // Append grows once to the next multiple strictly above the total.
    VnNumberArray<int> source;
    for (int i = 0; i < 10; ++i)
        source.Add(i);
    VnNumberArray<int> target;
    target.SetGrowBy(10);
    target.Append(source);
    EXPECT_EQ(target.GetCapacity(), 20);
    EXPECT_EQ(target.GetCount(), 10);
    EXPECT_EQ(target[9], 9);
    // Source and target are the same array, so the number of elements to copy has to be fixed
    // before the count changes. Here 10 + 10 just fill the 20 slots; the next self-append needs 40
    // and must grow the very block it copies from.
    target.Append(target);
    EXPECT_EQ(target.GetCount(), 20);
    EXPECT_EQ(target[19], 9);
    EXPECT_EQ(target.GetCapacity(), 20) << "20 fit";
    target.Append(target);
    EXPECT_EQ(target.GetCapacity(), 50) << "40 needed: the next multiple strictly above";
    EXPECT_EQ(target[39], 9);
}

// A growth step whose block would not fit the address space is refused
// rather than computed with a wrapped byte count (a block smaller than the
// capacity the array then believes in).
TEST_F(VnArrayTest, GrowthBeyondTheAddressSpaceIsRefused)
{
    struct Case
    {
        int growBy;
        int existing; // elements added before with the automatic steps
    };
    // Cut to 32 bits, the first byte count would be 4. The last case needs exactly 64 elements,
    // because only a full array has to grow on the next Add: the step would lead to 0x20000040
    // elements, or 0x80000100 bytes.
    const Case cases[] = {
        {0x40000001, 0}, // 4-byte elements: 0x100000004 bytes
        {0x7FFFFFFF, 0},
        {0x20000000, 64}, // full: one step of 0x20000000 elements, 2 GiB
    };
    for (const Case& c : cases)
    {
        VnNumberArray<int> a;
        for (int i = 0; i < c.existing; ++i)
            a.Add(i);
        // Taken before the refused Add, so that the checks below can show that the throw leaves
        // count, capacity and elements as they were.
        const int capacity = a.GetCapacity();
        a.SetGrowBy(c.growBy);
        EXPECT_THROW(a.Add(7), std::bad_alloc) << c.growBy;
        EXPECT_EQ(a.GetCount(), c.existing) << c.growBy;
        EXPECT_EQ(a.GetCapacity(), capacity) << c.growBy;
        for (int i = 0; i < c.existing; ++i)
            EXPECT_EQ(a[i], i);
    }
}

TEST_F(VnArrayTest, RemoveAtCutsMovesAndZeroFills)
{
    struct Case
    {
        int index;
        int count;
        std::vector<int> expected;
    };
    // An index outside the elements, or a count of zero or less, changes nothing. A count past the
    // end is cut: index 3 with count 100 removes 4, 5 and 6. With index 1 and count 2, the values
    // 4, 5 and 6 move down to slots 1 to 3.
    const Case cases[] = {
        {3, 100, {1, 2, 3}},   {1, 2, {1, 4, 5, 6}}, {0, 6, {}},           {5, 1, {1, 2, 3, 4, 5}},
        {-1, 1, {1, 2, 3, 4, 5, 6}}, {0, 0, {1, 2, 3, 4, 5, 6}}, {6, 1, {1, 2, 3, 4, 5, 6}},
        {2, -3, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases)
    {
        VnNumberArray<int> a;
        for (int v = 1; v <= 6; ++v)
            a.Add(v);
        a.RemoveAt(c.index, c.count);
        ASSERT_EQ(a.GetCount(), static_cast<int>(c.expected.size())) << c.index << " " << c.count;
        for (int i = 0; i < a.GetCount(); ++i)
            EXPECT_EQ(a[i], c.expected[i]);
        // Only a call that removed something promises a zeroed tail. The loop runs to the
        // capacity, not to the old count of 6, so it also covers slots that no Add has written.
        if (a.GetCount() < 6)
            for (int i = a.GetCount(); i < a.GetCapacity(); ++i)
            {
                EXPECT_EQ(a.GetData()[i], 0) << "slot " << i;
            }
    }
}

TEST_F(VnArrayTest, OwnedPointersAreDeletedWhileOwned)
{
    int deaths = 0;
    {
        VnOwnedPtrArray<Tracked> owned;
        for (int i = 0; i < 5; ++i)
            owned.Add(new Tracked(&deaths));
        owned.Add(nullptr);
        owned.SetAt(0, new Tracked(&deaths), true);
        EXPECT_EQ(deaths, 1) << "SetAt with destroyOld deletes the old object";
        // The pointer has to be saved first: after RemoveAt the array no longer holds it, and
        // deleting the object is up to the caller.
        Tracked* taken = owned[1];
        owned.RemoveAt(1, 1);
        EXPECT_EQ(deaths, 1) << "RemoveAt only takes the pointer out";
        delete taken;
        EXPECT_EQ(deaths, 2);
        owned.DeleteAt(0);
        EXPECT_EQ(deaths, 3);
        // Six slots less one RemoveAt and one DeleteAt leave three objects and the null, so the
        // destructor raises the deaths from 3 to 6.
        EXPECT_EQ(owned.GetCount(), 4);
        owned.DestroyElement(99); // invalid index: nothing
        EXPECT_EQ(deaths, 3);
    }
    EXPECT_EQ(deaths, 6) << "the destructor deletes what is left; null is skipped";

    deaths = 0;
    // This object lives on the stack, so no array may delete it. It is declared after the counter
    // and therefore destroyed before it, which keeps its own destructor's write valid.
    Tracked kept(&deaths);
    {
        VnOwnedPtrArray<Tracked> borrowed;
        // Arrays own their items by default, so this must come before the array goes out of scope.
        // The second Add below leaves the destructor an item to spare.
        borrowed.SetOwnsItems(false);
        borrowed.Add(&kept);
        borrowed.RemoveAll();
        borrowed.Add(&kept);
    }
    EXPECT_EQ(deaths, 0);

    VnPointerArray<Tracked> plain;
    plain.Add(&kept);
    EXPECT_EQ(plain.IndexOf(&kept), 0);
    plain.RemoveAll();
    EXPECT_EQ(plain.GetCapacity(), 0);
    EXPECT_EQ(deaths, 0);
}

// The reference count of the local string is the measure here: one for the string itself plus one
// for each element that shares its buffer.
TEST_F(VnArrayTest, StringArraySharesAndReleases)
{
    const VnString text(L"element");
    {
        VnStringArray a;
        EXPECT_EQ(a.Add(text), 0);
        EXPECT_EQ(a.Add(text), 1);
        EXPECT_EQ(a[0].c_str(), text.c_str());
        EXPECT_EQ(text.GetData()->refs, 3);
        a.Add(a[0]); // an element of the array itself, across the growth to 64
        a.Add(L"fourth");
        // The fifth Add is the one that outgrows the first 4 slots, while its argument refers to
        // an element in the old block. That element has to stay readable until it is copied.
        a.Add(a[3]);
        EXPECT_EQ(a.GetCapacity(), 64);
        EXPECT_STREQ(a[4].c_str(), L"fourth");
        EXPECT_EQ(text.GetData()->refs, 4);
        // The argument is again an element of the array, and one that the insertion itself shifts
        // up by a slot.
        a.InsertAt(0, a[4]);
        EXPECT_STREQ(a[0].c_str(), L"fourth");
        EXPECT_EQ(a.IndexOf(L"element"), 1);
        EXPECT_EQ(a.FindNoCase(L"FOURTH"), 0);
        // Takes out two of the three shared elements, so the count falls from 4 to 2.
        a.RemoveAt(1, 2);
        EXPECT_EQ(text.GetData()->refs, 2);
        a.SetAt(0, VnString(L"replaced"));
        EXPECT_STREQ(a[0].c_str(), L"replaced");
        a.RemoveAll();
        EXPECT_EQ(text.GetData()->refs, 1);
        EXPECT_EQ(a.GetCount(), 0);
        EXPECT_EQ(a.GetCapacity(), 0);
        a.Add(text);
        EXPECT_EQ(text.GetData()->refs, 2);
    }
    EXPECT_EQ(text.GetData()->refs, 1) << "the destructor releases every string";

    VnArray<VnString> generic;
    generic.Add(text);
    generic.Add(L"two");
    // The cast does what std::move does; moving hands over the elements and leaves the source
    // empty.
    VnArray<VnString> moved(static_cast<VnArray<VnString>&&>(generic));
    EXPECT_EQ(generic.GetCount(), 0);
    EXPECT_EQ(moved.GetCount(), 2);
}

TEST_F(VnArrayTest, Join)
{
    struct Case
    {
        std::vector<const wchar_t*> items;
        const wchar_t* separator;
        bool reverse;
        const wchar_t* expected;
    };
    // Separators stand between items even when an item is empty, and a null separator joins with
    // nothing. The reverse flag turns round the order of the items, not their text.
    const Case cases[] = {
        {{}, L",", false, L""},
        {{L""}, L",", false, L""},
        {{L"only"}, L",", true, L"only"},
        {{L"a", L"b", L"c"}, L", ", false, L"a, b, c"},
        {{L"a", L"b", L"c"}, L"/", true, L"c/b/a"},
        {{L"a", L"", L"c"}, L"-", false, L"a--c"},
        {{L"a", L"b"}, nullptr, false, L"ab"},
    };
    for (const Case& c : cases)
    {
        VnStringArray a;
        for (const wchar_t* item : c.items)
            a.Add(item);
        EXPECT_STREQ(a.Join(c.separator, c.reverse).c_str(), c.expected);
    }
    VnStringArray one;
    one.Add(L"shared");
    EXPECT_EQ(one.Join(L",").c_str(), one[0].c_str()) << "one element: a copy of it";
}

TEST_F(VnArrayTest, SplitCommandLine)
{
    struct Case
    {
        const wchar_t* text;
        std::vector<std::wstring> expected;
    };
    // A closing quote ends the argument at once, so "a"b yields two, but an opening quote inside a
    // word does not start a new one. An odd number of backslashes before a quote makes it ordinary
    // text, an even number leaves it a delimiter, and the backslashes are kept either way. An
    // unclosed quote runs to the end of the text.
    const Case cases[] = {
        {L"a \"b c\" d", {L"a", L"b c", L"d"}},
        {L"\"\"", {L""}},
        {L"x \"\" y", {L"x", L"", L"y"}},
        {L"a\\\"b", {L"a\\\"b"}},
        {L"\"a\"b", {L"a", L"b"}},
        {L"  a   b  ", {L"a", L"b"}},
        {L"\"a b", {L"a b"}},
        {L"a\\\\\"b c\"", {L"a\\\\b c"}},
        {L"\\\\\\\" q", {L"\\\\\\\"", L"q"}},
        {L"\"C:\\Program Files\\x.exe\" /s", {L"C:\\Program Files\\x.exe", L"/s"}},
        {L"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases)
    {
        VnStringArray a;
        // Shows that a split replaces earlier contents, also when the text is empty or null.
        a.Add(L"stale");
        a.SplitCommandLine(c.text);
        EXPECT_EQ(Contents(a), c.expected) << (c.text ? c.text : L"(null)");
    }
}
