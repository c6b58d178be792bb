#pragma once
// The chained hash map family. Buckets are 2^k - 1 (7, 15, 31, ...), the
// table grows when the entries would exceed twice the buckets plus two, a
// new node goes to the head of its chain, and iteration runs in bucket
// order, then chain order. String keys are hashed and compared without
// regard to case: h = h * 65599 + lower(c).
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/VnString.h"

struct VnMapNodeBase
{
    VnMapNodeBase* next = nullptr;
};

// A node holding only a key (the unique list's node).
template <class K>
struct VnMapKeyNode : VnMapNodeBase
{
    K key{};
};

// A node holding a key and a value.
template <class K, class V>
struct VnMapNode : VnMapKeyNode<K>
{
    V value{};
};

// An iteration position: (bucket index, node); (-1, null) past the end.
struct VnMapPosition
{
    int bucket = -1;
    VnMapNodeBase* node = nullptr;
    bool IsValid() const { return node != nullptr; }
};

class VnMapBase
{
public:
    VnMapBase() = default;
    VnMapBase(const VnMapBase&) = delete;
    VnMapBase& operator=(const VnMapBase&) = delete;

    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    int GetBucketCount() const { return m_bucketCount; }

    // Destroys every node and empties every bucket; the bucket array stays.
    void RemoveAll()
    {
        for (int b = 0; b < m_bucketCount; ++b)
        {
            VnMapNodeBase* node = m_buckets[b];
            m_buckets[b] = nullptr;
            while (node != nullptr)
            {
                VnMapNodeBase* next = node->next;
                FreeNode(node);
                node = next;
            }
        }
        m_count = 0;
    }

    // Sizes the table for `n` entries: the smallest 2^k - 1 (k >= 3) with
    // 2^k > n, and re-links every node.
    void InitHashTable(int n)
    {
        int m = 8;
        while (m <= n && m < (1 << 29))
            m *= 2;
        const int newCount = m - 1;
        VnMapNodeBase** fresh = static_cast<VnMapNodeBase**>(::operator new(sizeof(VnMapNodeBase*) * newCount));
        std::memset(static_cast<void*>(fresh), 0, sizeof(VnMapNodeBase*) * newCount);
        VnMapNodeBase** old = m_buckets;
        const int oldCount = m_bucketCount;
        m_buckets = fresh;
        m_bucketCount = newCount;
        for (int b = 0; b < oldCount; ++b)
        {
            VnMapNodeBase* node = old[b];
            while (node != nullptr)
            {
                VnMapNodeBase* next = node->next;
                const int target = BucketOf(node);
                node->next = m_buckets[target];
                m_buckets[target] = node;
                node = next;
            }
        }
        ::operator delete(old);
    }

    // The first position (bucket scan from index 0).
    VnMapPosition GetStartPosition() const
    {
        VnMapPosition position;
        for (int b = 0; b < m_bucketCount; ++b)
            if (m_buckets[b] != nullptr)
            {
                position.bucket = b;
                position.node = m_buckets[b];
                break;
            }
        return position;
    }

    // Returns the node at `position` and advances it: the next node of the
    // chain, else the head of the next non-empty bucket, else (-1, null).
    VnMapNodeBase* GetNextNode(VnMapPosition& position) const
    {
        VnMapNodeBase* current = position.node;
        if (current == nullptr)
            return nullptr;
        if (current->next != nullptr)
        {
            position.node = current->next;
            return current;
        }
        for (int b = position.bucket + 1; b < m_bucketCount; ++b)
            if (m_buckets[b] != nullptr)
            {
                position.bucket = b;
                position.node = m_buckets[b];
                return current;
            }
        position.bucket = -1;
        position.node = nullptr;
        return current;
    }

protected:
    virtual ~VnMapBase() { FreeBuckets(); }

    virtual void FreeNode(VnMapNodeBase* node) { DestroyNode(node, true); }
    virtual int BucketOf(const VnMapNodeBase* node) const = 0;
    virtual int NodeSize() const = 0;
    virtual void DestroyNode(VnMapNodeBase* node, bool free) = 0;

    // Derived destructors call this while their virtual operations still work.
    void FreeBuckets()
    {
        if (m_buckets != nullptr)
        {
            RemoveAll();
            ::operator delete(m_buckets);
            m_buckets = nullptr;
            m_bucketCount = 0;
        }
    }

    int32_t m_count = 0;
    int32_t m_bucketCount = 0;
    void* m_nodePool = nullptr; // never set: nodes are allocated one by one
    VnMapNodeBase** m_buckets = nullptr;
};

namespace vn_map
{
template <class KARG>
uint32_t ValueHash(KARG key)
{
    using Plain = std::remove_cv_t<std::remove_reference_t<KARG>>;
    if constexpr (std::is_pointer_v<Plain>)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    else
        return static_cast<uint32_t>(key);
}

// h * 65599 + lower(c) over the text; a null text hashes to 0.
uint32_t StringHash(const wchar_t* key);
} // namespace vn_map

// The generic map: the key argument's value is its hash, equality is
// equality of the key arguments.
template <class K, class KARG, class V, class VARG, class NODE = VnMapNode<K, V>>
class VnMap : public VnMapBase
{
public:
    using Node = NODE;

    VnMap() = default;
    ~VnMap() override { FreeBuckets(); }

    // The node whose key equals `key`, or null.
    Node* Lookup(KARG key) const
    {
        if (m_bucketCount <= 0)
            return nullptr;
        for (VnMapNodeBase* n = m_buckets[Hash(key) % static_cast<uint32_t>(m_bucketCount)]; n != nullptr; n = n->next)
            if (Equal(static_cast<Node*>(n)->key, key))
                return static_cast<Node*>(n);
        return nullptr;
    }
    // The value for `key` into `value`; false when absent.
    bool Lookup(KARG key, V& value) const
    {
        Node* node = Lookup(key);
        if (node == nullptr)
            return false;
        value = node->value;
        return true;
    }
    bool Contains(KARG key) const { return Lookup(key) != nullptr; }

    // The node for `key`, added with an empty value when absent.
    Node* GetOrAdd(KARG key, bool& added)
    {
        added = false;
        if (Node* hit = Lookup(key))
            return hit;
        if (m_bucketCount <= 0 || m_count + 1 > m_bucketCount * 2 + 2)
            InitHashTable(m_count + 1);
        Node* node = NewNode(key);
        const uint32_t bucket = Hash(key) % static_cast<uint32_t>(m_bucketCount);
        node->next = m_buckets[bucket];
        m_buckets[bucket] = node;
        ++m_count;
        added = true;
        return node;
    }
    Node* GetOrAdd(KARG key)
    {
        bool added;
        return GetOrAdd(key, added);
    }

    Node* SetAt(KARG key, VARG value)
    {
        Node* node = GetOrAdd(key);
        node->value = value;
        return node;
    }

    // Unlinks and destroys the matching node; false when absent.
    bool RemoveKey(KARG key)
    {
        if (m_bucketCount <= 0)
            return false;
        VnMapNodeBase** link = &m_buckets[Hash(key) % static_cast<uint32_t>(m_bucketCount)];
        for (VnMapNodeBase* n = *link; n != nullptr; link = &n->next, n = n->next)
            if (Equal(static_cast<Node*>(n)->key, key))
            {
                *link = n->next;
                FreeNode(n);
                --m_count;
                return true;
            }
        return false;
    }

    // Iteration: for (auto pos = map.GetStartPosition(); pos.IsValid();) { Node* n = map.GetNext(pos); }
    Node* GetNext(VnMapPosition& position) const { return static_cast<Node*>(GetNextNode(position)); }

protected:
    virtual uint32_t Hash(KARG key) const { return vn_map::ValueHash<KARG>(key); }
    virtual bool Equal(KARG a, KARG b) const { return a == b; }
    virtual Node* NewNode(KARG key)
    {
        Node* node = new Node();
        node->key = key;
        return node;
    }

    int BucketOf(const VnMapNodeBase* node) const override
    {
        return static_cast<int>(Hash(static_cast<const Node*>(node)->key) % static_cast<uint32_t>(m_bucketCount));
    }
    int NodeSize() const override { return static_cast<int>(sizeof(Node)); }
    void DestroyNode(VnMapNodeBase* node, bool free) override
    {
        if (free)
            delete static_cast<Node*>(node);
    }
};

// Keys are VnString, hashed and compared without regard to case.
template <class V, class VARG = const V&, class NODE = VnMapNode<VnString, V>>
class VnStringMap : public VnMap<VnString, const wchar_t*, V, VARG, NODE>
{
public:
    VnStringMap() = default;
    ~VnStringMap() override { this->FreeBuckets(); }

protected:
    uint32_t Hash(const wchar_t* key) const override { return vn_map::StringHash(key); }
    bool Equal(const wchar_t* a, const wchar_t* b) const override { return VnString::CompareNoCase(a, b) == 0; }
    NODE* NewNode(const wchar_t* key) override
    {
        NODE* node = new NODE();
        node->key.SetFromWide(key, false);
        return node;
    }
};

// A set of strings without regard to case; nodes hold only the key.
class VnStringUniqueList : public VnStringMap<int, int, VnMapKeyNode<VnString>>
{
public:
    VnStringUniqueList() = default;
    ~VnStringUniqueList() override { FreeBuckets(); }

    // Adds `text` unless present in any letter case; true when added.
    bool Add(const wchar_t* text)
    {
        bool added;
        GetOrAdd(text, added);
        return added;
    }
};
