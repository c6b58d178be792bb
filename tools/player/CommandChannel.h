#pragma once
#include "tools/player/UniqueHandle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace refplayer
{
class PlayerLog;

// The player's end of the command channel: named shared memory
//   0 "VNPS"   4 s32 read index (advanced here)   8 s32 write index (senders)
//   12 ring of 16384 bytes
// holding records
//   0 u32 carrier (0 text, 1 path of a "pmd" file with UTF-8 text)
//   4 u32 message type 0x87D0   8 u32 sender   12 u32 token
//   16 u32 byte count of the UTF-16 text with its terminator   20 text
// written byte by byte, wrapping at the ring's end. The block and the
// indexes are touched only under the post lock (a named mutex).
class CommandChannel
{
public:
    explicit CommandChannel(PlayerLog& log) : log_(log) {}
    ~CommandChannel();
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // Creates (or opens) the block and initialises it: magic, both indexes 0.
    bool Create();
    const std::wstring& Name() const { return name_; }
    // Takes every waiting record out of the ring and returns the command
    // lines in order. False when the post lock could not be taken in time
    // (the records stay for the next call).
    bool ReadAll(std::vector<std::wstring>& commands);

private:
    struct Record
    {
        uint32_t carrier;
        uint32_t sender;
        uint32_t token;
        std::wstring text;
    };
    bool Lock();
    void Unlock();
    void InitializeLocked();
    void CopyFromRing(uint32_t offset, void* into, uint32_t count) const;
    bool ReadCommandFile(const std::wstring& path, std::wstring& text);

    PlayerLog& log_;
    std::wstring name_;
    UniqueHandle mapping_;
    UniqueHandle lock_;
    uint8_t* view_ = nullptr;
};
} // namespace refplayer
