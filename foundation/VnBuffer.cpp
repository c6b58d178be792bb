/*
 * Keeps one heap block that grows on demand, tracking the bytes in use apart from the bytes
 * allocated. Reserve is the single place that allocates; Append and a SetSize beyond the capacity
 * go through it. Growth may move the block, so a pointer obtained earlier holds only until the
 * next call that reallocates.
 */
#include "foundation/VnBuffer.h"

#include <cstddef>
#include <cstring>
#include <new>

VnBuffer::VnBuffer(VnBuffer&& other) noexcept : data(other.data), size(other.size), capacity(other.capacity)
{
    // Emptying the source leaves one owner, so its destructor frees nothing.
    other.data = nullptr;
    other.size = 0;
    other.capacity = 0;
}

VnBuffer& VnBuffer::operator=(VnBuffer&& other) noexcept
{
    if (this != &other)
    {
        Free();
        data = other.data;
        size = other.size;
        capacity = other.capacity;
        other.data = nullptr;
        other.size = 0;
        other.capacity = 0;
    }
    return *this;
}

uint8_t* VnBuffer::Reserve(int count, bool zeroFill, int growBy, bool commit)
{
    if (count < 0)
        count = 0;
    if (growBy < 0)
        growBy = 0;
    // Compared by subtraction because size + count could itself overflow an int.
    if (count > 0x7FFFFFFF - size)
        throw std::bad_alloc();
    const int needed = size + count;
    if (needed > capacity || data == nullptr)
    {
        // With size 10, capacity 16, count 8 and growBy 32, needed is 18 and the new block has 48
        // bytes; with growBy 0 it has exactly 18.
        int grown = capacity > 0x7FFFFFFF - growBy ? 0x7FFFFFFF : capacity + growBy;
        if (grown < needed)
            grown = needed;
        if (grown < 1)
            grown = 1; // an empty reservation still yields a valid pointer
        // Allocated before the old block is released: if new throws, the buffer still holds its
        // old contents.
        uint8_t* block = static_cast<uint8_t*>(::operator new(static_cast<size_t>(grown)));
        if (size > 0)
            std::memcpy(block, data, static_cast<size_t>(size));
        ::operator delete(data);
        data = block;
        capacity = grown;
    }
    uint8_t* result = data + size;
    if (zeroFill && count > 0)
        std::memset(result, 0, static_cast<size_t>(count));
    if (commit)
        size += count;
    return result;
}

void VnBuffer::Free()
{
    ::operator delete(data);
    data = nullptr;
    size = 0;
    capacity = 0;
}

void VnBuffer::SetSize(int newSize)
{
    if (newSize < 0)
        newSize = 0;
    if (newSize > capacity)
    {
        Reserve(newSize - size, true, 0, true);
        return;
    }
    if (newSize > size)
        std::memset(data + size, 0, static_cast<size_t>(newSize - size));
    size = newSize;
}

void VnBuffer::Append(const void* bytes, int count)
{
    if (count <= 0 || bytes == nullptr)
        return;
    // The bytes may lie in this buffer, which may move.
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    const bool inside = data != nullptr && source >= data && source < data + capacity;
    const ptrdiff_t offset = inside ? source - data : 0;
    uint8_t* target = Reserve(count, false, 0, true);
    std::memmove(target, inside ? data + offset : source, static_cast<size_t>(count));
}
