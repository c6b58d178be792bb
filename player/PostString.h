#pragma once
// The sending end of the player's command channel: a record written into a
// ring in named shared memory (or a temporary file named by the record), then
// a private message posted to the player's main window.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "foundation/VnString.h"
#include "foundation/VnSharedMemory.h"
#include "player/PlayerContract.h"

// The shared block, as every process of the channel maps it.
struct PostStringBlock
{
    char magic[4];      // "VNPS" once the player has set the block up (no terminator)
    int32_t readIndex;  // advanced by the reader
    int32_t writeIndex; // advanced by the writer
    uint8_t ring[player_contract::kPostStringRingSize];
};

static_assert(sizeof(PostStringBlock) == player_contract::kPostStringBlockSize, "16396-byte block");
static_assert(offsetof(PostStringBlock, magic) == 0);
static_assert(offsetof(PostStringBlock, readIndex) == 4);
static_assert(offsetof(PostStringBlock, writeIndex) == 8);
static_assert(offsetof(PostStringBlock, ring) == 12);

// The fixed part of one record, little-endian; the text (UTF-16 with its
// terminating zero unit) follows at offset 20. In the ring a record may wrap
// past the end back to offset 0.
struct PostStringRecordHeader
{
    uint32_t carrier;     // kCarrierInline: the text follows; kCarrierFile: a file path follows
    uint32_t messageType; // player_contract::kPostStringMessage
    uint32_t sender;      // low byte of the process id in bits 0-7, of the thread id in bits 16-23
    uint32_t token;       // steady milliseconds XOR a value unique to the sending object
    uint32_t byteCount;   // bytes of the text that follows, its zero unit included
};

static_assert(sizeof(PostStringRecordHeader) == 20, "the text starts at offset 20");
static_assert(offsetof(PostStringRecordHeader, carrier) == 0);
static_assert(offsetof(PostStringRecordHeader, messageType) == 4);
static_assert(offsetof(PostStringRecordHeader, sender) == 8);
static_assert(offsetof(PostStringRecordHeader, token) == 12);
static_assert(offsetof(PostStringRecordHeader, byteCount) == 16);

namespace post_string
{
inline constexpr uint32_t kCarrierInline = 0;
inline constexpr uint32_t kCarrierFile = 1;
// Longer texts always travel through a temporary file.
inline constexpr int kMaxInlineCharacters = 128;
inline constexpr int kRingSize = static_cast<int>(player_contract::kPostStringRingSize);

// Bytes a record of `characters` UTF-16 units takes in the ring.
constexpr int RecordSize(int characters)
{
    return static_cast<int>(sizeof(PostStringRecordHeader)) + 2 * characters + 2;
}

// Free bytes of the ring: (read - write - 1) modulo the ring size, so at most
// 16383 bytes are ever in use. Indexes outside the ring give -1.
constexpr int FreeSpace(int32_t readIndex, int32_t writeIndex)
{
    if (readIndex < 0 || readIndex >= kRingSize || writeIndex < 0 || writeIndex >= kRingSize)
        return -1;
    return ((readIndex - writeIndex - 1) % kRingSize + kRingSize) % kRingSize;
}

constexpr uint32_t SenderValue(uint32_t processId, uint32_t threadId)
{
    return (processId & 0xFFu) | ((threadId & 0xFFu) << 16);
}
} // namespace post_string

class CPostString
{
public:
    // Opens (or creates) the block named `channelName`; with `initialize`, sets
    // it up as the channel's owner does (InitializeBlock).
    CPostString(const VnString& channelName, bool initialize);
    CPostString(const CPostString&) = delete;
    CPostString& operator=(const CPostString&) = delete;

    // Writes the text as one record and posts the notification to `target`.
    // True when the message was posted.
    bool Post(HWND target, const VnString& text);
    // True when this object set the block up, or when it begins with "VNPS".
    bool IsBlockValid();
    // Under the post lock: both indexes 0 and the magic written.
    void InitializeBlock();

    const VnString& GetLockName() const { return lockName_; }
    // The mapped block, or null.
    PostStringBlock* GetBlock() const { return static_cast<PostStringBlock*>(block_.GetView()); }

private:
    bool AcquirePostLock();
    void ReleasePostLock();

    VnString lockName_;
    VnSharedMemory block_;
    bool createdHere_ = false;
};
