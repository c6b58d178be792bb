/*
 * Runs the player as a child process, talks to it over its named pipe and its shared-memory ring,
 * and reads back the log and WAV files it leaves on disk. PlayerProcess keeps the log and the WAV
 * folder in its own scratch folder, so both vanish with the object. The message builders return
 * plain byte strings that PipeClient sends unchanged, and ParseReply splits the text that comes
 * back. ChannelSender bypasses the pipe and writes records straight into the mapped ring; its Open
 * must succeed before its other methods are used, because they dereference the mapped view
 * unchecked.
 */
#include "tests/player_standin/PlayerHarness.h"

#include "player/PlayerContract.h"

#include <atomic>
#include <cstring>

namespace standin
{
namespace
{
// The read index sits at byte 4 of the mapped block and the write index at byte 8, so the ring's
// data starts right behind them.
constexpr size_t kRingOffset = 12;
constexpr uint32_t kRing = player_contract::kPostStringRingSize;

// Works depth first, because RemoveDirectoryW only removes an empty folder. Errors are ignored: a
// file that is still held open stays behind together with the folders above it.
void DeleteTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE)
    {
        do
        {
            std::wstring name = found.cFileName;
            // Without this skip the recursion would enter the same folder again and then its
            // parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        // The search handle keeps the folder in use, so it has to be closed before the folder can
        // be removed.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// An empty argument becomes a pair of quotes; unquoted it would vanish from the command line and
// shift the arguments after it.
std::wstring Quote(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    return L"\"" + argument + L"\"";
}

// Appends the low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
void Put32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// Copies instead of casting the pointer, since chunk fields need not be aligned. The host order on
// Windows is little-endian, which matches Put32.
uint32_t Get32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}
} // namespace

// The first conversion call only measures and the second fills the string. Lengths are passed
// explicitly, so no terminator is counted; empty text returns early because the API treats a zero
// length as an error.
std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr,
                        nullptr);
    return out;
}

std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
    return out;
}

ScratchFolder::ScratchFolder()
{
    // The counter separates folders within one process, the process id separates processes running
    // side by side, and the tick count separates this run from leftovers of an earlier process
    // with the same id.
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, length);
    // GetTempPathW ends its result with a backslash; dropping it avoids a doubled one in the
    // joined path.
    if (!base.empty() && base.back() == L'\\')
        base.pop_back();
    path_ = base + L"\\refplayer-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
            L"-" + std::to_wstring(GetTickCount());
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() { DeleteTree(path_); }

// Expects the player next to the running test executable; the + 1 keeps the backslash in front of
// the appended name.
std::wstring PlayerExecutable()
{
    wchar_t module[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + player_contract::kExecutableName;
}

// A folder of that name counts as not existing.
bool FileExists(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Both paths are built from scratch_, so scratch_ must stay declared ahead of them in the class:
// members are initialised in declaration order.
PlayerProcess::PlayerProcess()
    : logPath_(scratch_.File(L"player.log")), wavDir_(scratch_.File(L"wav"))
{
}

// The destructor body runs before the members are destroyed, so the player is ended and its files
// released before scratch_ deletes the folder.
PlayerProcess::~PlayerProcess() { Terminate(); }

// The scratch folder belongs to the object, so a second Start uses the same log and WAV paths.
// When the ready line does not appear within 10 seconds the result is false, but the process keeps
// running and its log can still be read.
bool PlayerProcess::Start(const std::vector<std::wstring>& extra, const std::string& readyLine)
{
    std::wstring arguments = L"--log " + Quote(logPath_) + L" --wav-dir " + Quote(wavDir_);
    for (const std::wstring& argument : extra)
        arguments += L" " + Quote(argument);
    if (!StartRaw(arguments))
        return false;
    return readyLine.empty() || WaitForLog(readyLine, 10000);
}

bool PlayerProcess::StartRaw(const std::wstring& arguments)
{
    // Only one process handle is kept, so an earlier player is ended and its handle closed before
    // process_ is overwritten.
    Terminate();
    std::wstring executable = PlayerExecutable();
    // CreateProcessW may modify the command line in place, so it needs a writable string of its
    // own. The program name comes first, as argument zero.
    std::wstring commandLine = Quote(executable) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No standard handles: the player's log mirror must not reach the test's output.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    return true;
}

// Can be called repeatedly, also when nothing was started. Afterwards WaitExit and Running return
// false, while Pid still gives the old id.
void PlayerProcess::Terminate()
{
    if (process_ == nullptr)
        return;
    // A player that has already exited is left alone. TerminateProcess returns before the process
    // is gone, hence the second wait, which lets its files be released.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
    process_ = nullptr;
}

// The handle stays open, so the exit code can be asked for again until Terminate is called. On a
// time-out exitCode is left unchanged.
bool PlayerProcess::WaitExit(DWORD timeoutMs, DWORD& exitCode)
{
    if (process_ == nullptr || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(process_, &exitCode) != FALSE;
}

// Tests the handle rather than the exit code, because a process may itself exit with the value
// that stands for still active.
bool PlayerProcess::Running() const
{
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::wstring PlayerProcess::WavPath(int client, int capture) const
{
    return wavDir_ + L"\\stream-" + std::to_wstring(client) + L"-" + std::to_wstring(capture) + L".wav";
}

std::string PlayerProcess::Log() const
{
    // The player may still have the log open for writing; without the share flags this open would
    // fail. A log that does not exist yet reads as empty text, which lets WaitForLog poll from the
    // very start.
    HANDLE file = CreateFileW(logPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// Counts occurrences that do not overlap, not lines: a line holding the text twice counts as two.
// The text must not be empty, because the search moves on by its length.
int PlayerProcess::CountLog(const std::string& text) const
{
    std::string log = Log();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

// Looks at the log before the deadline, so a time-out of 0 still makes one check. Each round reads
// the whole file again.
bool PlayerProcess::WaitForLog(const std::string& text, DWORD timeoutMs, int count) const
{
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        if (CountLog(text) >= count)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(10);
    }
}

// Matches on the window class alone, so the window found may belong to a player other than the one
// a PlayerProcess started.
HWND FindPlayerWindow() { return FindWindowW(player_contract::kMainWindowClass, nullptr); }

// Builds 16 bytes: the tag, a zero word and the 64-bit payload length, low half first. The length
// is not tied to any payload, so a caller can announce a wrong one; -1 gives eight FF bytes.
std::string Header(const char tag[4], int64_t payloadLength)
{
    std::string out(tag, 4);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(payloadLength));
    Put32(out, static_cast<uint32_t>(static_cast<uint64_t>(payloadLength) >> 32));
    return out;
}

// The payload of 8 is the version word, the flag byte and three zero bytes of padding, 24 bytes
// with the header.
std::string StartMessage(uint32_t version, uint8_t flag)
{
    std::string out = Header("strt", 8);
    Put32(out, version);
    out.push_back(static_cast<char>(flag));
    out.append(3, '\0');
    return out;
}

std::string FormatMessage(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t reserved)
{
    std::string out = Header("fmt1", 16);
    Put32(out, rate);
    Put32(out, bits);
    Put32(out, channels);
    Put32(out, reserved);
    return out;
}

// Three words give a payload length of 12 and a message of 28 bytes.
std::string DataMessage(const std::vector<uint32_t>& words)
{
    std::string out = Header("data", static_cast<int64_t>(words.size() * 4));
    for (uint32_t word : words)
        Put32(out, word);
    return out;
}

std::string StopMessage() { return Header("stop", 0); }

// The result depends only on the arguments, so a test can rebuild the expected words later instead
// of keeping them.
std::vector<uint32_t> Pattern(uint32_t frames, uint32_t channels, uint32_t seed)
{
    // Sample words a float path could change: NaN payloads, negative zero,
    // denormals, infinities, besides ordinary values distinct per position.
    static const uint32_t kSpecial[] = {0x7FC00001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u,
                                        0x7F800000u, 0xFF800000u, 0x7F800001u, 0x807FFFFFu};
    std::vector<uint32_t> words(static_cast<size_t>(frames) * channels);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < words.size(); ++i)
    {
        state = state * 1664525u + 1013904223u;
        // Positions 3, 20, 37 and so on take a special word; with seed 0 these are entries 0, 1
        // and 2 of the table, and another seed shifts the starting entry.
        words[i] = (i % 17 == 3) ? kSpecial[(i / 17 + seed) % 8] : state;
    }
    return words;
}

bool PipeClient::Connect(DWORD timeoutMs, bool messageMode, DWORD* lastError)
{
    Close();
    std::wstring name = std::wstring(L"\\\\.\\pipe\\") + player_contract::kAudioInputServerName;
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        // Overlapped mode is what allows Send and Receive to give up after a time-out.
        pipe_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE)
            break;
        // The error of a failed attempt is stored even if a later attempt succeeds, so lastError
        // means something only when Connect returns false.
        DWORD error = GetLastError();
        if (lastError != nullptr)
            *lastError = error;
        // Only a missing or busy pipe is worth another try; other errors end the loop at once.
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) || GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
    // A client handle starts in byte-read mode, where message boundaries are lost and
    // ERROR_MORE_DATA is not reported.
    if (messageMode)
    {
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr))
        {
            // The error is fetched before Close, whose own calls could replace it.
            if (lastError != nullptr)
                *lastError = GetLastError();
            Close();
            return false;
        }
    }
    return true;
}

void PipeClient::Close()
{
    if (pipe_ != INVALID_HANDLE_VALUE)
        CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

// True only when every byte was written. A write that is still pending counts as started, not as
// failed.
bool PipeClient::Send(const std::string& bytes)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) ||
              GetLastError() == ERROR_IO_PENDING;
    if (ok)
    {
        // After 10 seconds the write is cancelled, but the result is still waited for: the
        // OVERLAPPED lives on this stack frame and must not be left while the system may use it.
        if (WaitForSingleObject(overlapped.hEvent, 10000) != WAIT_OBJECT_0)
            CancelIoEx(pipe_, &overlapped);
        ok = GetOverlappedResult(pipe_, &overlapped, &written, TRUE) && written == bytes.size();
    }
    CloseHandle(overlapped.hEvent);
    return ok;
}

// With a limit of 16384, a message of 20000 bytes first gives false, ERROR_MORE_DATA and 16384
// bytes; the next call returns the other 3616 and true.
bool PipeClient::Receive(std::string& reply, DWORD timeoutMs, DWORD limit, DWORD* lastError)
{
    reply.assign(limit, '\0');
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    DWORD error = 0;
    bool ok = ReadFile(pipe_, reply.data(), limit, nullptr, &overlapped) != FALSE;
    if (!ok)
        error = GetLastError();
    if (ok || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)
    {
        if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        {
            // Cancelling is only a request, so the code waits for the read to finish before the
            // buffer and the OVERLAPPED go away. Whatever arrived meanwhile is dropped and the
            // call reports a time-out.
            CancelIoEx(pipe_, &overlapped);
            GetOverlappedResult(pipe_, &overlapped, &got, TRUE);
            ok = false;
            error = WAIT_TIMEOUT;
            got = 0;
        }
        else
        {
            ok = GetOverlappedResult(pipe_, &overlapped, &got, TRUE) != FALSE;
            error = ok ? 0 : GetLastError();
            // On ERROR_MORE_DATA the byte count is kept, since ReceiveWhole joins these parts.
            if (!ok && error != ERROR_MORE_DATA)
                got = 0;
        }
    }
    CloseHandle(overlapped.hEvent);
    reply.resize(got);
    if (lastError != nullptr)
        *lastError = error;
    return ok;
}

// The time-out applies to each part, not to the whole message. After a failure reply holds the
// parts read so far.
bool PipeClient::ReceiveWhole(std::string& reply, DWORD timeoutMs)
{
    reply.clear();
    for (;;)
    {
        std::string part;
        DWORD error = 0;
        bool ok = Receive(part, timeoutMs, 16384, &error);
        reply += part;
        if (ok)
            return true;
        if (error != ERROR_MORE_DATA)
            return false;
    }
}

// The time-out covers only the reply, as Send has its own limit. A reply longer than Receive's
// default limit also gives -1.
int PipeClient::Exchange(const std::string& bytes, DWORD timeoutMs)
{
    std::string reply;
    if (!Send(bytes) || !Receive(reply, timeoutMs))
        return -1;
    auto items = ParseReply(reply);
    if (!items || items->count("Result") == 0)
        return -1;
    return std::stoi(items->at("Result"));
}

// Values are returned as they stand, without decoding escapes. A repeated name keeps its last
// value, and a reply without items gives an empty map rather than nothing.
std::optional<std::map<std::string, std::string>> ParseReply(const std::string& reply)
{
    const std::string head = "<VNIPC version=\"1.0\">\r\n";
    const std::string tail = "</VNIPC>";
    // The size check comes first, so that head and tail cannot share bytes and the subtraction
    // cannot wrap.
    if (reply.size() < head.size() + tail.size() || reply.compare(0, head.size(), head) != 0 ||
        reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::map<std::string, std::string> items;
    size_t at = head.size();
    const size_t end = reply.size() - tail.size();
    const std::string itemHead = "<Item Name=\"";
    while (at < end)
    {
        if (reply.compare(at, itemHead.size(), itemHead) != 0)
            return std::nullopt;
        size_t nameEnd = reply.find("\">", at + itemHead.size());
        size_t valueEnd = reply.find("</Item>\r\n", at);
        // A name that ends only after the value's end belongs to a later item, so the current one
        // is malformed.
        if (nameEnd == std::string::npos || valueEnd == std::string::npos || valueEnd > end || nameEnd > valueEnd)
            return std::nullopt;
        std::string name = reply.substr(at + itemHead.size(), nameEnd - at - itemHead.size());
        items[name] = reply.substr(nameEnd + 2, valueEnd - nameEnd - 2);
        // Nine is the length of the closing item tag plus its line break.
        at = valueEnd + 9;
    }
    return items;
}

// If the file cannot be opened, wav keeps its old content; after later failures it holds whatever
// was read up to that point.
bool ReadWav(const std::wstring& path, WavFile& wav, std::string& why)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        why = "cannot open " + Narrow(path);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    wav = WavFile{};
    wav.fileSize = bytes.size();
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4))
    {
        why = "no RIFF WAVE header";
        return false;
    }
    wav.riffSize = Get32(bytes.data() + 4);
    // The RIFF size leaves out the first 8 bytes, so a file of 100 bytes must state 92. The sum is
    // made in 64 bits so that a huge size cannot wrap around and match.
    if (static_cast<uint64_t>(wav.riffSize) + 8 != bytes.size())
    {
        why = "RIFF size " + std::to_string(wav.riffSize) + " for a file of " + std::to_string(bytes.size());
        return false;
    }
    bool hasFormat = false;
    bool hasData = false;
    size_t at = 12;
    while (at + 8 <= bytes.size())
    {
        uint32_t size = Get32(bytes.data() + at + 4);
        const uint8_t* body = bytes.data() + at + 8;
        // Checked before any field of the chunk is read, so the copies below stay inside the
        // buffer.
        if (at + 8 + static_cast<uint64_t>(size) > bytes.size())
        {
            why = "chunk runs past the end";
            return false;
        }
        // A format chunk shorter than 16 bytes is passed over and ends up reported as missing.
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16)
        {
            hasFormat = true;
            std::memcpy(&wav.formatTag, body, 2);
            std::memcpy(&wav.channels, body + 2, 2);
            std::memcpy(&wav.sampleRate, body + 4, 4);
            std::memcpy(&wav.byteRate, body + 8, 4);
            std::memcpy(&wav.blockAlign, body + 12, 2);
            std::memcpy(&wav.bitsPerSample, body + 14, 2);
        }
        else if (std::memcmp(bytes.data() + at, "fact", 4) == 0 && size >= 4)
        {
            wav.hasFact = true;
            wav.factFrames = Get32(body);
        }
        else if (std::memcmp(bytes.data() + at, "data", 4) == 0)
        {
            hasData = true;
            // Samples are taken as 32-bit words whatever the format chunk says; a remainder is
            // dropped, so 10 bytes give two words.
            wav.samples.resize(size / 4);
            std::memcpy(wav.samples.data(), body, wav.samples.size() * 4);
        }
        // Chunks are padded to an even length that their size does not include: a size of 5 moves
        // on by 14.
        at += 8 + size + (size & 1);
    }
    if (!hasFormat || !hasData)
    {
        why = "fmt or data chunk missing";
        return false;
    }
    return true;
}

ChannelSender::ChannelSender() = default;

// Each member is tested because Open may have stopped halfway; it leaves what it did obtain for
// this destructor.
ChannelSender::~ChannelSender()
{
    if (view_ != nullptr)
        UnmapViewOfFile(view_);
    if (mapping_ != nullptr)
        CloseHandle(mapping_);
    if (lock_ != nullptr)
        CloseHandle(lock_);
}

// Opens only a mapping that already exists, so it fails until the channel has been created. The
// mutex, in contrast, is created if it is missing, and is not owned yet.
bool ChannelSender::Open()
{
    std::wstring name = std::wstring(player_contract::kCommandChannelBaseName) + player_contract::kCommandChannelSuffix;
    mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping_ == nullptr)
        return false;
    view_ = static_cast<uint8_t*>(
        MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, player_contract::kPostStringBlockSize));
    lock_ = CreateMutexW(nullptr, FALSE, (std::wstring(player_contract::kPostLockPrefix) + name).c_str());
    return view_ != nullptr && lock_ != nullptr;
}

// A mutex belongs to the thread that took it, so Unlock must be called on the same thread.
bool ChannelSender::Lock() { return WaitForSingleObject(lock_, 5000) == WAIT_OBJECT_0; }
void ChannelSender::Unlock() { ReleaseMutex(lock_); }
int32_t ChannelSender::ReadIndex() const { return static_cast<int32_t>(Get32(view_ + 4)); }
int32_t ChannelSender::WriteIndex() const { return static_cast<int32_t>(Get32(view_ + 8)); }

// Stores the values unchecked and without taking the lock. WriteRaw uses the write index as an
// offset, so it must lie between 0 and kRing - 1.
void ChannelSender::SetIndexes(int32_t read, int32_t write)
{
    std::memcpy(view_ + 4, &read, 4);
    std::memcpy(view_ + 8, &write, 4);
}

// Neither locks nor checks for room; WriteRecord does both first. Four bytes written from kRing -
// 2 land at kRing - 2, kRing - 1, 0 and 1, leaving the index at 2. The index moves once, after the
// last byte, so it does not point past a half-written record.
void ChannelSender::WriteRaw(const std::vector<uint8_t>& bytes)
{
    uint32_t write = static_cast<uint32_t>(WriteIndex());
    for (uint8_t byte : bytes)
    {
        view_[kRingOffset + write] = byte;
        write = (write + 1) % kRing;
    }
    int32_t index = static_cast<int32_t>(write);
    std::memcpy(view_ + 8, &index, 4);
}

// A record is five 32-bit words followed by the UTF-16 text and its terminator. It is assembled
// before locking to keep the lock short, and nothing is written when it does not fit.
bool ChannelSender::WriteRecord(uint32_t carrier, const std::wstring& text, uint32_t sender, uint32_t token)
{
    std::vector<uint8_t> record;
    auto put = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            record.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(carrier);
    put(player_contract::kPostStringMessage);
    put(sender);
    put(token);
    // The length is in bytes and includes the two-byte terminator: "ab" gives 6, and the whole
    // record takes 26.
    put(static_cast<uint32_t>(text.size() * 2 + 2));
    for (wchar_t c : text)
    {
        record.push_back(static_cast<uint8_t>(c));
        record.push_back(static_cast<uint8_t>(c >> 8));
    }
    record.push_back(0);
    record.push_back(0);
    if (!Lock())
        return false;
    // One byte stays unused so that equal indexes can only mean an empty ring, with kRing - 1
    // bytes free. Read 10 and write 4 leave 5. The unsigned wrap-around gives the right remainder
    // only while kRing is a power of two.
    uint32_t free = (static_cast<uint32_t>(ReadIndex()) - static_cast<uint32_t>(WriteIndex()) - 1) % kRing;
    bool fits = record.size() <= free;
    if (fits)
        WriteRaw(record);
    Unlock();
    return fits;
}
} // namespace standin
