/*
 * Sends text through a ring buffer in named shared memory, then notifies a window with a posted
 * message. Post checks the block, takes the post lock, writes a header and payload at the write
 * index, releases the lock and posts. Text that is too long, or does not fit the free space, goes
 * to a temporary file whose path becomes the payload. The indexes and the magic are read and
 * written here only under that lock.
 */
#include "player/PostString.h"

#include <cstring>

#include "foundation/LoadedTools.h"
#include "foundation/VnClock.h"
#include "foundation/VnFileSystem.h"
#include "foundation/VnLog.h"
#include "foundation/ToolsInterface.h"

namespace
{
constexpr wchar_t kPostCategory[] = L"CPostString::Post";

IVnNamedLocks* NamedLocks()
{
    IVnTools* tools = VnLoadedTools();
    return tools != nullptr ? tools->GetNamedLocks() : nullptr;
}

// Appends the little-endian bytes of a value to the record being built.
void PutUint32(uint8_t*& out, uint32_t value)
{
    // Lowest byte first: 0x87D0 is stored as D0 87 00 00.
    for (int i = 0; i < 4; ++i)
        *out++ = static_cast<uint8_t>(value >> (8 * i));
}
} // namespace

CPostString::CPostString(const VnString& channelName, bool initialize)
    : lockName_(VnString::Concat(VnString(player_contract::kPostLockPrefix), channelName)),
      block_(channelName, player_contract::kPostStringBlockSize)
{
    if (initialize)
        InitializeBlock();
}

bool CPostString::AcquirePostLock()
{
    IVnNamedLocks* locks = NamedLocks();
    return locks != nullptr && locks->Acquire(lockName_.c_str(), -1, 1);
}

void CPostString::ReleasePostLock()
{
    if (IVnNamedLocks* locks = NamedLocks())
        locks->Release(lockName_.c_str());
}

void CPostString::InitializeBlock()
{
    if (!AcquirePostLock())
        return;
    if (PostStringBlock* block = GetBlock())
    {
        block->readIndex = 0;
        block->writeIndex = 0;
        std::memcpy(block->magic, player_contract::kPostStringMagic, sizeof block->magic);
        // Stays false when the lock or the view is unavailable; IsBlockValid then goes by the
        // magic.
        createdHere_ = true;
    }
    ReleasePostLock();
}

// Takes and releases the post lock itself, so Post calls it before its own acquire.
bool CPostString::IsBlockValid()
{
    if (createdHere_)
        return true;
    if (!AcquirePostLock())
        return false;
    const PostStringBlock* block = GetBlock();
    const bool valid = block != nullptr && std::memcmp(block->magic, player_contract::kPostStringMagic,
                                                       sizeof block->magic) == 0;
    ReleasePostLock();
    return valid;
}

bool CPostString::Post(HWND target, const VnString& text)
{
    VnTimedLog scope("CPostString::Post");
    LogMessage(kPostCategory, L"Sending <%s>, type %d to %lx",
               {text, player_contract::kPostStringMessage, static_cast<const void*>(target)});
    if (target == nullptr || !IsBlockValid())
        return false;
    if (!AcquirePostLock())
        return false;
    PostStringBlock* block = GetBlock();
    if (block == nullptr)
    {
        ReleasePostLock();
        return false;
    }

    // Process 0x1234 and thread 0x5678 give 0x00780034. Sender and token go into both the record
    // header and the message parameters, so a message can be matched to its record.
    const uint32_t sender = post_string::SenderValue(GetCurrentProcessId(), GetCurrentThreadId());
    const uint32_t token = static_cast<uint32_t>(GetTimeMilliseconds()) ^
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));

    // Indexes that lie outside the ring come from a broken peer: nothing is
    // written through them.
    const int freeSpace = post_string::FreeSpace(block->readIndex, block->writeIndex);
    // Equal indexes mean an empty ring with 16383 free bytes; read 10 and write 9 mean a full one
    // with 0.
    uint32_t carrier = post_string::kCarrierInline;
    VnString payload = text;
    if (freeSpace < 0)
    {
        ReleasePostLock();
        return false;
    }
    // 128 characters take 20 + 256 + 2 = 278 bytes. A shorter text also goes to a file when the
    // ring is too full for it, since a path may need less room. The path's record is checked
    // against the same free space before the file is written.
    if (text.GetLength() > post_string::kMaxInlineCharacters ||
        freeSpace < post_string::RecordSize(text.GetLength()))
    {
        LogMessage(kPostCategory, L"Using file to send string");
        payload = GetTempFileName(VnString(), player_contract::kPostFilePrefix,
                                  player_contract::kPostFileExtension);
        // A record whose file does not hold the text would deliver nothing.
        if (payload.IsEmpty() || freeSpace < post_string::RecordSize(payload.GetLength()) ||
            !text.WriteTextFile(payload.c_str()))
        {
            ReleasePostLock();
            return false;
        }
        carrier = post_string::kCarrierFile;
    }

    const int characters = payload.GetLength();
    const int recordSize = post_string::RecordSize(characters);
    uint8_t header[sizeof(PostStringRecordHeader)];
    uint8_t* out = header;
    PutUint32(out, carrier);
    PutUint32(out, player_contract::kPostStringMessage);
    PutUint32(out, sender);
    PutUint32(out, token);
    PutUint32(out, static_cast<uint32_t>(2 * characters + 2));

    // One byte at a time, each advancing the write index around the ring.
    int32_t write = block->writeIndex;
    const wchar_t* units = payload.c_str();
    for (int i = 0; i < recordSize; ++i)
    {
        uint8_t byte;
        if (i < static_cast<int>(sizeof header))
            byte = header[i];
        else
        {
            // For the text "A", i = 20 and 21 give 0x41 and 0x00; i = 22 and 23 reach unit 1, past
            // the text, and give the two zero bytes of the terminator.
            const int unitIndex = (i - static_cast<int>(sizeof header)) / 2;
            const uint16_t unit = unitIndex < characters ? static_cast<uint16_t>(units[unitIndex]) : 0;
            byte = static_cast<uint8_t>(((i - static_cast<int>(sizeof header)) % 2) == 0 ? unit : unit >> 8);
        }
        block->ring[write] = byte;
        write = (write + 1) % post_string::kRingSize;
        block->writeIndex = write;
    }
    // The lock has to cover the whole record, since the write index already moves after its first
    // byte.
    ReleasePostLock();

    LogMessage(kPostCategory, L"Actual message, type %d, WParam %x, LParam %x, Window %lx",
               {player_contract::kPostStringMessage, sender, token, static_cast<const void*>(target)});
    return PostMessageW(target, player_contract::kPostStringMessage, sender, token) != FALSE;
}
