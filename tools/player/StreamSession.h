#pragma once
#include "tools/player/IpcReply.h"
#include "tools/player/PlaybackClock.h"
#include "tools/player/PlayerOptions.h"
#include "tools/player/UniqueHandle.h"
#include "tools/player/WavWriter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace refplayer
{
class PlayerLog;
class QuitSignal;

// What every client session shares with the server.
struct SessionContext
{
    const PlayerOptions& options;
    std::wstring wavDir; // no trailing separator; empty when no WAV files are written
    PlayerLog& log;
    QuitSignal& quit;
    HANDLE stopEvent;                     // set when the player shuts down
    std::atomic<uint32_t>& acceptedBlocks; // data blocks taken from all clients
    // Per reply kind: whether a --no-reply-once fault has been spent.
    std::array<std::atomic<bool>, kReplyKindCount>& unansweredOnce;
    int64_t ticksPerSecond;
};

// One connected driver: reads its messages in order on its own thread, keeps
// its stream format, playback clock and capture file, and answers.
class StreamSession
{
public:
    StreamSession(const SessionContext& context, int clientId, UniqueHandle pipe);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    void Start();
    void Join();
    bool Finished() const { return finished_.load(); }
    // Finalises the running capture file, if any (called from another
    // thread); later data of the same format goes into a new file.
    bool StopCapture();
    // Returns once every message the client wrote before the call has been
    // handled, or after `limitMs` (called from another thread): a command
    // line the client sent after a pipe message is then logged after it.
    void CatchUp(DWORD limitMs);

private:
    enum class Io
    {
        Done,
        MoreData,
        Failed,
        Stopped,
        Retry, // a read given up for a catch-up with nothing read: start it again
    };
    using Items = std::vector<std::pair<std::string, std::string>>;

    void Run();
    Io Finish(BOOL started, OVERLAPPED& overlapped, DWORD& bytes, DWORD limitMs, bool read);
    // Answers a catch-up request unless a message still waits in the pipe.
    void AcknowledgeCatchUpIfIdle();
    // Reads one message into message_; false when the connection is over.
    bool ReadMessage(size_t& size, bool& tooLong);
    bool ReadExact(uint8_t* into, size_t count);
    bool WriteReply(const std::string& bytes);
    bool WaitUntil(int64_t tick);
    // Sends a reply to a message of `kind` (or of no known kind), honouring
    // the misbehaving modes; false when the connection is over.
    bool Reply(std::optional<ReplyKind> kind, const Items& items, int64_t arrival, int64_t due);
    bool Error(std::optional<ReplyKind> kind, int64_t arrival, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Handles one message; false ends the session.
    bool Handle(const uint8_t* message, size_t size, int64_t arrival);
    bool HandleStart(const uint8_t* payload, int64_t arrival);
    bool HandleFormat(const uint8_t* payload, int64_t arrival);
    bool HandleData(const uint8_t* payload, size_t bytes, int64_t arrival);

    void OpenCaptureLocked();
    bool CloseCaptureLocked();
    static int64_t Now();

    const SessionContext& context_;
    const int clientId_;
    UniqueHandle pipe_;
    UniqueHandle ioEvent_;
    UniqueHandle catchUpRequest_; // manual reset, set by CatchUp
    UniqueHandle catchUpDone_;    // manual reset, set by the session
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::vector<uint8_t> message_;
    std::vector<uint8_t> scratch_;
    int errorsLogged_ = 0;

    // Conversation state (session thread only).
    bool started_ = false;
    uint32_t sampleRate_ = 0;
    uint32_t channels_ = 0;
    std::optional<PlaybackClock> clock_;
    uint64_t totalBlocks_ = 0;
    int formatsSeen_ = 0;
    bool stopReading_ = false;

    // Capture state, shared with StopCapture.
    std::mutex captureMutex_;
    bool hasFormat_ = false;
    bool reopenOnData_ = false;
    int captureNumber_ = 0;
    uint64_t captureBlocks_ = 0;
    bool captureFull_ = false;
    std::wstring capturePath_;
    WavWriter wav_;
};
} // namespace refplayer
