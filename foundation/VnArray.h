#pragma once
// The array family. Storage is one heap block; elements are relocated byte
// for byte when it grows (every element type of the system tolerates that:
// numbers, pointers and VnString, which is one pointer). Growth is in large
// steps (4, 64, 256, 1024, 4096, 16384, 65536, then +65536) or by a fixed
// `growBy`. Indexes of element access are not validated.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

class VnArrayBase
{
protected:
    VnArrayBase() = default;
    ~VnArrayBase() = default;
};

namespace vn_array
{
inline constexpr int kAutoGrow = -1;

// The capacity for `needed` elements under the growth rule (in 64 bits: a
// large step can carry it past the 32-bit range).
inline int64_t NewCapacity(int needed, int growBy)
{
    if (growBy > 0)
        return static_cast<int64_t>(growBy) * (needed / growBy + 1);
    static constexpr int kSteps[] = {4, 64, 256, 1024, 4096, 16384, 65536};
    for (int step : kSteps)
        if (step >= needed)
            return step;
    return needed + 65536;
}
} // namespace vn_array

template <class T, class ARG = const T&>
class VnCoreArray : public VnArrayBase
{
public:
    VnCoreArray() = default;
    virtual ~VnCoreArray() { FreeStorage(true); }
    VnCoreArray(const VnCoreArray&) = delete;
    VnCoreArray& operator=(const VnCoreArray&) = delete;
    VnCoreArray(VnCoreArray&& other) noexcept { TakeFrom(other); }
    VnCoreArray& operator=(VnCoreArray&& other) noexcept
    {
        if (this != &other)
        {
            RemoveAll();
            TakeFrom(other);
        }
        return *this;
    }

    // Stores `value` at `index`; with `destroyOld` the old element is first
    // handed to DestroyElement.
    virtual void SetAt(int index, ARG value, bool destroyOld = true)
    {
        if (destroyOld)
            DestroyElement(index);
        m_data[index] = value;
    }
    // Nothing for plain arrays; owning arrays delete the object.
    virtual void DestroyElement(int index) {}

    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    int GetCapacity() const { return m_capacity; }
    int GetGrowBy() const { return m_growBy; }
    // A step > 0, or -1 for the automatic steps.
    void SetGrowBy(int growBy) { m_growBy = growBy > 0 ? growBy : vn_array::kAutoGrow; }

    T& GetAt(int index) { return m_data[index]; }
    const T& GetAt(int index) const { return m_data[index]; }
    T& operator[](int index) { return m_data[index]; }
    const T& operator[](int index) const { return m_data[index]; }
    T* GetData() { return m_data; }
    const T* GetData() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

    // Appends; returns the new element's index. The new slot starts as a
    // default element and is then assigned through SetAt.
    int Add(ARG value)
    {
        T* old = nullptr;
        if (m_count + 1 > m_capacity)
            old = Regrow(m_count + 1);
        ::new (static_cast<void*>(m_data + m_count)) T();
        ++m_count;
        // `value` may live in the old block: it is freed only after the copy.
        SetAt(m_count - 1, value, false);
        ::operator delete(old);
        return m_count - 1;
    }

    // Appends all elements of `other`, growing once to the total.
    void Append(const VnCoreArray& other)
    {
        const int extra = other.m_count;
        if (extra <= 0)
            return;
        T* old = nullptr;
        if (m_count + extra > m_capacity)
            old = Regrow(m_count + extra);
        const T* source = (&other == this) ? m_data : other.m_data;
        for (int i = 0; i < extra; ++i)
        {
            ::new (static_cast<void*>(m_data + m_count)) T();
            ++m_count;
            SetAt(m_count - 1, source[i], false);
        }
        ::operator delete(old);
    }

    // Removes `count` elements at `index`; invalid requests are ignored and
    // the count is cut to the elements present. Following elements move down
    // and the freed slots are zero-filled. Owned objects are not deleted.
    void RemoveAt(int index, int count = 1)
    {
        if (index < 0 || count <= 0 || index >= m_count)
            return;
        if (count > m_count - index)
            count = m_count - index;
        for (int i = index; i < index + count; ++i)
            m_data[i].~T();
        std::memmove(static_cast<void*>(m_data + index), static_cast<const void*>(m_data + index + count),
                     sizeof(T) * static_cast<size_t>(m_count - index - count));
        m_count -= count;
        std::memset(static_cast<void*>(m_data + m_count), 0,
                    sizeof(T) * static_cast<size_t>(m_capacity - m_count));
    }

    // DestroyElement for every element, then the storage is freed.
    void RemoveAll()
    {
        for (int i = 0; i < m_count; ++i)
            DestroyElement(i);
        FreeStorage(true);
    }

protected:
    // Grows to room for `needed`; returns the old block, which the caller frees.
    T* Regrow(int needed)
    {
        // The block's byte count must fit a signed 32-bit size.
        constexpr int64_t kMaxElements = 0x7FFFFFFF / static_cast<int64_t>(sizeof(T));
        if (needed < 0 || needed > kMaxElements - 65536)
            throw std::bad_alloc();
        const int64_t grown = vn_array::NewCapacity(needed, m_growBy);
        if (grown > kMaxElements)
            throw std::bad_alloc();
        const int capacity = static_cast<int>(grown);
        T* block = static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(capacity)));
        if (m_count > 0)
            std::memcpy(static_cast<void*>(block), static_cast<const void*>(m_data),
                        sizeof(T) * static_cast<size_t>(m_count));
        T* old = m_data;
        m_data = block;
        m_capacity = capacity;
        return old;
    }

    void FreeStorage(bool destroyElements)
    {
        if (destroyElements && !std::is_trivially_destructible_v<T>)
            for (int i = 0; i < m_count; ++i)
                m_data[i].~T();
        ::operator delete(m_data);
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    void TakeFrom(VnCoreArray& other)
    {
        m_count = other.m_count;
        m_capacity = other.m_capacity;
        m_growBy = other.m_growBy;
        m_data = other.m_data;
        other.m_count = 0;
        other.m_capacity = 0;
        other.m_data = nullptr;
    }

    int32_t m_count = 0;
    int32_t m_capacity = 0;
    int32_t m_growBy = vn_array::kAutoGrow;
    T* m_data = nullptr;
};

template <class T, class ARG = const T&>
class VnArray : public VnCoreArray<T, ARG>
{
public:
    VnArray() = default;
    ~VnArray() override { this->RemoveAll(); }
    VnArray(VnArray&&) noexcept = default;
    VnArray& operator=(VnArray&&) noexcept = default;

    // Index of the first element equal to `value`, or -1.
    int IndexOf(ARG value) const
    {
        for (int i = 0; i < this->m_count; ++i)
            if (this->m_data[i] == value)
                return i;
        return -1;
    }
    bool Contains(ARG value) const { return IndexOf(value) >= 0; }

    // Inserts before `index` (clamped to 0 .. count).
    void InsertAt(int index, ARG value)
    {
        if (index < 0)
            index = 0;
        if (index >= this->m_count)
        {
            this->Add(value);
            return;
        }
        T copy(value); // `value` may be an element of this array
        T* old = nullptr;
        if (this->m_count + 1 > this->m_capacity)
            old = this->Regrow(this->m_count + 1);
        std::memmove(static_cast<void*>(this->m_data + index + 1), static_cast<const void*>(this->m_data + index),
                     sizeof(T) * static_cast<size_t>(this->m_count - index));
        ::new (static_cast<void*>(this->m_data + index)) T();
        ++this->m_count;
        this->SetAt(index, copy, false);
        ::operator delete(old);
    }

    T& GetLast() { return this->m_data[this->m_count - 1]; }
    const T& GetLast() const { return this->m_data[this->m_count - 1]; }
};

// Numbers and raw pointers: storage is freed without per-element calls.
template <class T>
class VnNumberArray : public VnArray<T, T>
{
    static_assert(std::is_trivially_copyable_v<T>, "numbers and raw pointers only");

public:
    VnNumberArray() = default;
    ~VnNumberArray() override { this->FreeStorage(false); }
    VnNumberArray(VnNumberArray&&) noexcept = default;
    VnNumberArray& operator=(VnNumberArray&&) noexcept = default;
};

// Pointers the array does not own.
template <class T>
class VnPointerArray : public VnNumberArray<T*>
{
public:
    VnPointerArray() = default;
    VnPointerArray(VnPointerArray&&) noexcept = default;
    VnPointerArray& operator=(VnPointerArray&&) noexcept = default;
};

// Owns the objects its pointers designate while `ownsItems` is set:
// destroying an element (SetAt over it, RemoveAll, the destructor) deletes
// it. RemoveAt only takes pointers out.
template <class T>
class VnOwnedPtrArray : public VnCoreArray<T*, T*>
{
public:
    VnOwnedPtrArray() = default;
    ~VnOwnedPtrArray() override { this->RemoveAll(); }
    VnOwnedPtrArray(VnOwnedPtrArray&& other) noexcept
        : VnCoreArray<T*, T*>(std::move(other)), m_ownsItems(other.m_ownsItems)
    {
    }
    VnOwnedPtrArray& operator=(VnOwnedPtrArray&& other) noexcept
    {
        VnCoreArray<T*, T*>::operator=(std::move(other));
        m_ownsItems = other.m_ownsItems;
        return *this;
    }

    void DestroyElement(int index) override
    {
        if (index >= 0 && index < this->m_count && m_ownsItems && this->m_data[index] != nullptr)
        {
            delete this->m_data[index];
            this->m_data[index] = nullptr;
        }
    }

    // Deletes the object at `index` (when owned) and removes its slot.
    void DeleteAt(int index)
    {
        DestroyElement(index);
        this->RemoveAt(index, 1);
    }

    bool GetOwnsItems() const { return m_ownsItems; }
    void SetOwnsItems(bool owns) { m_ownsItems = owns; }

private:
    bool m_ownsItems = true;
};
