#pragma once
// A growable byte block: pipe messages and channel buffers.
#include <cstdint>

class VnBuffer
{
public:
    VnBuffer() = default;
    ~VnBuffer() { Free(); }
    VnBuffer(const VnBuffer&) = delete;
    VnBuffer& operator=(const VnBuffer&) = delete;
    VnBuffer(VnBuffer&& other) noexcept;
    VnBuffer& operator=(VnBuffer&& other) noexcept;

    // Room for `count` more bytes after the current size (count < 0 counts
    // as 0); returns a pointer to them. A block too small is reallocated to
    // max(size + count, capacity + growBy) bytes. `zeroFill` clears the
    // returned bytes; `commit` adds `count` to the size.
    uint8_t* Reserve(int count, bool zeroFill = false, int growBy = 0, bool commit = true);
    // Reserve's arguments by name, for call sites.
    static constexpr bool kZeroFill = true;
    static constexpr bool kLeaveBytes = false;
    static constexpr int kGrowToFit = 0;
    static constexpr bool kCommit = true;
    static constexpr bool kRoomOnly = false;
    // Frees the block; size and capacity become 0.
    void Free();

    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    int Size() const { return size; }
    int Capacity() const { return capacity; }
    bool IsEmpty() const { return size == 0; }
    // Sets the bytes in use; growing beyond the capacity reallocates and
    // zero-fills the new bytes. A negative size counts as 0.
    void SetSize(int newSize);
    // Appends `count` bytes.
    void Append(const void* bytes, int count);

private:
    uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t capacity = 0;
};
