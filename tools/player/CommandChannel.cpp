/*
 * Receives command lines that other processes leave in a ring in shared memory. Create makes the
 * named mutex and the block and resets the ring; after that, ReadAll is called repeatedly to empty
 * it. ReadAll copies the records out under the mutex, releases it, and only then turns them into
 * command lines: carrier 0 holds the text itself, carrier 1 a path that ReadCommandFile reads and
 * deletes. Contents of the block are checked before use, since other processes write them.
 */
#include "tools/player/CommandChannel.h"

#include "player/PlayerContract.h"
#include "tools/player/PlayerLog.h"
#include "tools/player/PlayerText.h"

#include <cstring>

namespace refplayer
{
namespace
{
constexpr uint32_t kReadIndexOffset = 4;
constexpr uint32_t kWriteIndexOffset = 8;
constexpr uint32_t kRingOffset = 12;
constexpr uint32_t kRecordHeaderBytes = 20;
// Has to be a power of two, because offsets wrap by masking with kRing - 1 (16383 for the ring of
// 16384 bytes).
constexpr uint32_t kRing = player_contract::kPostStringRingSize;
constexpr DWORD kLockWaitMs = 2000;
// A command file larger than this is not read (a command line is short).
constexpr LONGLONG kMaxCommandFileBytes = 1024 * 1024;
static_assert(kRingOffset + kRing == player_contract::kPostStringBlockSize, "block layout");

uint32_t Get32(const uint8_t* at)
{
    // Copied rather than read through a pointer cast, since the address may be unaligned: a record
    // with 2 bytes of text is 22 bytes long, so the next one starts off a 4-byte boundary.
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

void Put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

std::wstring FileNameOf(const std::wstring& path)
{
    // A path without a separator is returned whole; one that ends in a separator gives an empty
    // name.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}
} // namespace

CommandChannel::~CommandChannel()
{
    if (view_ != nullptr)
        UnmapViewOfFile(view_);
}

bool CommandChannel::Create()
{
    name_ = std::wstring(player_contract::kCommandChannelBaseName) + player_contract::kCommandChannelSuffix;
    std::wstring lockName = std::wstring(player_contract::kPostLockPrefix) + name_;
    lock_.Reset(CreateMutexW(nullptr, FALSE, lockName.c_str()));
    if (!lock_.Valid())
    {
        log_.Write("channel: error: cannot create the post lock (error %lu)", GetLastError());
        return false;
    }
    mapping_.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      player_contract::kPostStringBlockSize, name_.c_str()));
    if (!mapping_.Valid())
    {
        log_.Write("channel: error: cannot create the block (error %lu)", GetLastError());
        return false;
    }
    // A block somebody else created smaller than ours cannot be mapped at our size.
    view_ = static_cast<uint8_t*>(
        MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, player_contract::kPostStringBlockSize));
    if (view_ == nullptr)
    {
        log_.Write("channel: error: cannot map the block (error %lu)", GetLastError());
        mapping_.Reset();
        return false;
    }
    if (!Lock())
    {
        log_.Write("channel: error: post lock not obtained");
        return false;
    }
    // This also happens when the block already existed, so records still waiting in it are
    // dropped.
    InitializeLocked();
    Unlock();
    log_.Write("channel: ready name=%s", ToUtf8(name_).c_str());
    return true;
}

bool CommandChannel::Lock()
{
    // An abandoned lock (a sender died holding it) is ours now; the records
    // are checked anyway.
    DWORD wait = WaitForSingleObject(lock_.Get(), kLockWaitMs);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

void CommandChannel::Unlock() { ReleaseMutex(lock_.Get()); }

void CommandChannel::InitializeLocked()
{
    std::memcpy(view_, player_contract::kPostStringMagic, 4);
    Put32(view_ + kReadIndexOffset, 0);
    Put32(view_ + kWriteIndexOffset, 0);
}

void CommandChannel::CopyFromRing(uint32_t offset, void* into, uint32_t count) const
{
    uint8_t* out = static_cast<uint8_t*>(into);
    // With offset 16380 and count 20, 4 bytes come from the ring's end and 16 from its start;
    // without a wrap the second copy has length 0. The offset must be below kRing and the count no
    // larger than kRing.
    uint32_t first = count < kRing - offset ? count : kRing - offset;
    std::memcpy(out, view_ + kRingOffset + offset, first);
    std::memcpy(out + first, view_ + kRingOffset, count - first);
}

bool CommandChannel::ReadAll(std::vector<std::wstring>& commands)
{
    // Without a mapped block there is nothing to read, which is not the "try again later" that
    // false stands for.
    if (view_ == nullptr)
        return true;
    if (!Lock())
    {
        log_.Write("channel: post lock busy, reading later");
        return false;
    }
    std::vector<Record> records;
    if (std::memcmp(view_, player_contract::kPostStringMagic, 4) != 0)
    {
        log_.Write("channel: error: block lost its magic, initialised again");
        InitializeLocked();
        Unlock();
        return true;
    }
    // Each index is read once; every record is checked against what the ring holds.
    uint32_t read = Get32(view_ + kReadIndexOffset);
    uint32_t write = Get32(view_ + kWriteIndexOffset);
    if (read >= kRing || write >= kRing)
    {
        log_.Write("channel: error: indexes out of range (read %u, write %u), ring emptied", read, write);
        Put32(view_ + kReadIndexOffset, 0);
        Put32(view_ + kWriteIndexOffset, 0);
        Unlock();
        return true;
    }
    while (read != write)
    {
        // The mask gives the right distance across the ring's end too: read 16380 and write 20
        // make 24 used bytes, room for the header and 4 bytes of text. Equal indexes mean an empty
        // ring.
        uint32_t used = (write - read) & (kRing - 1);
        uint8_t header[kRecordHeaderBytes];
        bool valid = used >= kRecordHeaderBytes;
        uint32_t carrier = 0, type = 0, count = 0;
        if (valid)
        {
            CopyFromRing(read, header, kRecordHeaderBytes);
            carrier = Get32(header);
            type = Get32(header + 4);
            count = Get32(header + 16);
            // The size test above comes first, so the subtraction cannot go below zero. Limiting
            // count to the used bytes also keeps read from stepping past write, which the loop
            // needs in order to end.
            valid = carrier <= 1 && type == player_contract::kPostStringMessage && count >= 2 && count % 2 == 0 &&
                    count <= used - kRecordHeaderBytes;
        }
        if (!valid)
        {
            log_.Write("channel: error: bad record at %u (carrier %u, type 0x%X, text bytes %u), the %u bytes "
                       "in the ring are discarded",
                       read, carrier, type, count, used);
            // With a bad length the start of the next record is unknown, so everything up to write
            // is skipped. Records already collected are still handled.
            read = write;
            break;
        }
        Record record{carrier, Get32(header + 8), Get32(header + 12), {}};
        std::wstring text(count / 2, L'\0');
        CopyFromRing((read + kRecordHeaderBytes) & (kRing - 1), text.data(), count);
        // The count includes the terminator, so the text is cut at the first one; text without a
        // terminator is kept whole.
        size_t end = text.find(L'\0');
        if (end != std::wstring::npos)
            text.resize(end);
        record.text = std::move(text);
        records.push_back(std::move(record));
        // In the example above, 16380 + 20 + 4 = 16404 wraps to 20, which equals write and ends
        // the loop.
        read = (read + kRecordHeaderBytes + count) & (kRing - 1);
    }
    // Stored once for the whole batch. From here on the records are gone from the ring, so a
    // command file that fails below is not tried again.
    Put32(view_ + kReadIndexOffset, read);
    Unlock();

    // Files are read after the lock is released, so that senders do not wait for disk access.
    for (Record& record : records)
    {
        log_.Write("channel: record carrier=%u sender=0x%X token=0x%X", record.carrier, record.sender, record.token);
        if (record.carrier == 0)
        {
            commands.push_back(std::move(record.text));
            continue;
        }
        std::wstring text;
        if (ReadCommandFile(record.text, text))
            commands.push_back(std::move(text));
    }
    return true;
}

bool CommandChannel::ReadCommandFile(const std::wstring& path, std::wstring& text)
{
    // Anybody on this machine can write a record: only files named like the
    // senders' temporary command files are read and deleted, never any other path.
    std::wstring name = FileNameOf(path);
    std::wstring extension = std::wstring(L".") + player_contract::kPostFileExtension;
    if (!StartsWithIgnoreCase(name, player_contract::kPostFilePrefix) || !EndsWithIgnoreCase(name, extension))
    {
        log_.Write("pmd: refused %s (not a command file name)", EscapeForLog(path).c_str());
        return false;
    }
    // DELETE access is needed to remove the file through this handle. Without write sharing, the
    // open fails while a writer still has the file open. The reparse flag opens a link itself
    // instead of its target, so the attribute check below can refuse it.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid())
    {
        log_.Write("pmd: error: cannot open %s (error %lu)", EscapeForLog(path).c_str(), GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    {
        log_.Write("pmd: refused %s (not a plain file)", EscapeForLog(path).c_str());
        return false;
    }
    LONGLONG size = static_cast<LONGLONG>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    // A file of exactly 1048576 bytes is still read. The limit also keeps the size within a DWORD
    // for ReadFile. A larger file is not read but is deleted all the same.
    bool readable = size <= kMaxCommandFileBytes;
    std::string bytes;
    if (readable)
    {
        bytes.resize(static_cast<size_t>(size));
        DWORD got = 0;
        // An empty file counts as readable and yields an empty command line; a short read counts
        // as a failure.
        readable = size == 0 || (ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(size), &got, nullptr) &&
                                 got == static_cast<DWORD>(size));
    }
    // Deleted through the handle that was read, so it is exactly this file that goes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition))
        log_.Write("pmd: deleted %s", EscapeForLog(path).c_str());
    else
        log_.Write("pmd: error: cannot delete %s (error %lu)", EscapeForLog(path).c_str(), GetLastError());
    if (!readable)
    {
        log_.Write("pmd: error: %s is too large or unreadable (%lld bytes)", EscapeForLog(path).c_str(),
                   static_cast<long long>(size));
        return false;
    }
    // A UTF-8 byte order mark is removed before the conversion, so that it does not become the
    // first character of the command.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    text = FromUtf8(bytes);
    size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return true;
}
} // namespace refplayer
