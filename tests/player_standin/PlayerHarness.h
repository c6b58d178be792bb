#pragma once
// Test-side peers of the reference player: a scratch folder, the player as a
// process, a plain Win32 pipe client, the messages a driver sends, and
// readers for the player's replies, log and WAV files.
#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin
{
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

std::wstring PlayerExecutable();
bool FileExists(const std::wstring& path);

// The reference player started as a process; ended by its own handle.
class PlayerProcess
{
public:
    PlayerProcess();
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // Starts the player with --log and --wav-dir in a fresh scratch folder
    // plus `extra`, and waits for `readyLine` in its log ("" = do not wait).
    bool Start(const std::vector<std::wstring>& extra = {}, const std::string& readyLine = "pipe: listening");
    // Starts with exactly this argument text after the program name.
    bool StartRaw(const std::wstring& arguments);
    void Terminate();
    // Waits for the process to end; false on time-out.
    bool WaitExit(DWORD timeoutMs, DWORD& exitCode);
    bool Running() const;
    DWORD Pid() const { return pid_; }
    HANDLE Handle() const { return process_; }

    const std::wstring& LogPath() const { return logPath_; }
    const std::wstring& WavDir() const { return wavDir_; }
    std::wstring WavPath(int client, int capture) const;
    const ScratchFolder& Scratch() const { return scratch_; }

    std::string Log() const;
    // Waits until the log has a line containing `text` (at least `count` of them).
    bool WaitForLog(const std::string& text, DWORD timeoutMs = 5000, int count = 1) const;
    int CountLog(const std::string& text) const;

private:
    ScratchFolder scratch_;
    std::wstring logPath_;
    std::wstring wavDir_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

HWND FindPlayerWindow();

// Messages exactly as a driver writes them.
std::string Header(const char tag[4], int64_t payloadLength);
std::string StartMessage(uint32_t version = 2, uint8_t flag = 0);
std::string FormatMessage(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t reserved = 0);
std::string DataMessage(const std::vector<uint32_t>& words);
std::string StopMessage();
// `frames` frames of `channels` distinct sample words, different for each `seed`.
std::vector<uint32_t> Pattern(uint32_t frames, uint32_t channels, uint32_t seed);

// The client end of the audio pipe, plain Win32 with overlapped I/O.
class PipeClient
{
public:
    PipeClient() = default;
    ~PipeClient() { Close(); }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Opens the pipe (retrying while it is missing or busy) and switches it to
    // message reads; `lastError` receives the reason of a failure.
    bool Connect(DWORD timeoutMs = 5000, bool messageMode = true, DWORD* lastError = nullptr);
    void Close();
    bool Send(const std::string& bytes);
    // Reads one message of at most `limit` bytes; a longer one fails with
    // ERROR_MORE_DATA in `lastError` and the bytes read so far in `reply`.
    bool Receive(std::string& reply, DWORD timeoutMs = 5000, DWORD limit = 16384, DWORD* lastError = nullptr);
    // Reads one whole message however long.
    bool ReceiveWhole(std::string& reply, DWORD timeoutMs = 5000);
    // Send, then the "Result" of the reply (-1 when there is no reply or no Result).
    int Exchange(const std::string& bytes, DWORD timeoutMs = 5000);
    HANDLE Get() const { return pipe_; }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// The items of a reply in the exact VNIPC form, or nothing when the reply
// has another form.
std::optional<std::map<std::string, std::string>> ParseReply(const std::string& reply);

struct WavFile
{
    uint32_t riffSize = 0;
    uint64_t fileSize = 0;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    bool hasFact = false;
    uint32_t factFrames = 0;
    std::vector<uint32_t> samples;
};
// Reads a RIFF WAVE file chunk by chunk; `why` says what is wrong otherwise.
bool ReadWav(const std::wstring& path, WavFile& wav, std::string& why);

// The command channel from a sender's side.
class ChannelSender
{
public:
    ChannelSender();
    ~ChannelSender();
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;
    bool Open();
    uint8_t* Block() const { return view_; }
    bool Lock();
    void Unlock();
    int32_t ReadIndex() const;
    int32_t WriteIndex() const;
    void SetIndexes(int32_t read, int32_t write);
    // Writes a record byte by byte at the write index (under the post lock),
    // as a sender does; false when it does not fit.
    bool WriteRecord(uint32_t carrier, const std::wstring& text, uint32_t sender = 0x00120034,
                     uint32_t token = 0x5EED);
    // Writes raw bytes into the ring at the write index and advances it.
    void WriteRaw(const std::vector<uint8_t>& bytes);

private:
    HANDLE mapping_ = nullptr;
    HANDLE lock_ = nullptr;
    uint8_t* view_ = nullptr;
};
} // namespace standin
