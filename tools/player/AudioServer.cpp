#include "tools/player/AudioServer.h"

#include "player/PlayerContract.h"
#include "tools/player/PlayerLog.h"
#include "tools/player/PlayerText.h"
#include "tools/player/QuitSignal.h"


namespace refplayer
{
namespace
{
constexpr DWORD kRetryMs = 100;

int64_t TicksPerSecond()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Falls back to 1 so that the result can serve as a divisor.
    return frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}

// The pattern's "%s" takes the server name (the system's own formatter fills
// it the same way).
std::wstring PipeName()
{
    std::wstring name = player_contract::kPipeNamePattern;
    size_t at = name.find(L"%s");
    if (at != std::wstring::npos)
        name.replace(at, 2, player_contract::kAudioInputServerName);
    return name;
}
} // namespace

AudioServer::AudioServer(const PlayerOptions& options, const std::wstring& wavDir, PlayerLog& log, QuitSignal& quit)
    : pipeName_(PipeName()), log_(log), stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      context_{options, wavDir, log, quit, stopEvent_.Get(), acceptedBlocks_, unansweredOnce_, TicksPerSecond()}
{
}

AudioServer::~AudioServer() { Stop(); }

bool AudioServer::Start()
{
    if (!stopEvent_.Valid())
        return false;
    listener_ = std::thread(&AudioServer::Listen, this);
    return true;
}

void AudioServer::Stop()
{
    if (stopEvent_.Valid())
        SetEvent(stopEvent_.Get());
    // The listener goes first: once it is joined, no StartSession can add a session behind the
    // loop below. A second call, such as the destructor's after an explicit Stop, finds nothing
    // left to join.
    if (listener_.joinable())
        listener_.join();
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto& session : sessions_)
        session->Join();
    sessions_.clear();
}

int AudioServer::StopCaptures()
{
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    int closed = 0;
    for (auto& session : sessions_)
        closed += session->StopCapture() ? 1 : 0;
    return closed;
}

void AudioServer::CatchUp()
{
    // A session busy with a reply it holds back (a late or delayed one)
    // gets a bounded wait.
    constexpr DWORD kCatchUpLimitMs = 1000;
    // The lock is held for the whole round and the limits add up: three sessions that use their
    // full wait take about 3 seconds, during which StartSession has to wait.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto& session : sessions_)
        session->CatchUp(kCatchUpLimitMs);
}

bool AudioServer::WaitStop(DWORD ms) const { return WaitForSingleObject(stopEvent_.Get(), ms) == WAIT_OBJECT_0; }

HANDLE AudioServer::CreateInstance()
{
    DWORD type = context_.options.bytePipe ? (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE)
                                           : (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    // Overlapped mode lets Listen wait for a client and for the stop event at the same time.
    return CreateNamedPipeW(pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
                            context_.options.pipeBufferBytes, context_.options.pipeBufferBytes, 0, nullptr);
}

void AudioServer::StartSession(UniqueHandle pipe)
{
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Ended sessions are cleared out here, when the next client connects, so until then they stay
    // in the list.
    for (auto it = sessions_.begin(); it != sessions_.end();)
    {
        if ((*it)->Finished())
        {
            (*it)->Join();
            it = sessions_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    sessions_.push_back(std::make_unique<StreamSession>(context_, nextClientId_++, std::move(pipe)));
    sessions_.back()->Start();
}

void AudioServer::Listen()
{
    if (context_.options.pipeDelayMs > 0 && WaitStop(context_.options.pipeDelayMs))
        return;
    UniqueHandle instance(CreateInstance());
    bool reported = false;
    while (!instance.Valid())
    {
        if (!reported)
            log_.Write("pipe: error: cannot create %s (error %lu), retrying", ToUtf8(pipeName_).c_str(),
                       GetLastError());
        reported = true;
        if (WaitStop(kRetryMs))
            return;
        instance.Reset(CreateInstance());
    }
    log_.Write("pipe: listening name=%s type=%s", ToUtf8(pipeName_).c_str(),
               context_.options.bytePipe ? "byte" : "message");

    UniqueHandle connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connectEvent.Get();
        bool connected = false;
        if (ConnectNamedPipe(instance.Get(), &overlapped))
        {
            connected = true;
        }
        else
        {
            DWORD error = GetLastError();
            // The client connected between the creation of the instance and this call. That is a
            // success, and no pending request is left to wait for.
            if (error == ERROR_PIPE_CONNECTED)
            {
                connected = true;
            }
            else if (error == ERROR_IO_PENDING)
            {
                HANDLE waits[2] = {connectEvent.Get(), stopEvent_.Get()};
                DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                DWORD bytes = 0;
                if (wait != WAIT_OBJECT_0)
                {
                    // The system may write to overlapped, a local variable, until the request has
                    // ended, so the cancelled request is waited for before returning.
                    CancelIoEx(instance.Get(), &overlapped);
                    GetOverlappedResult(instance.Get(), &overlapped, &bytes, TRUE);
                    return;
                }
                connected = GetOverlappedResult(instance.Get(), &overlapped, &bytes, FALSE) != FALSE;
            }
            else if (error != ERROR_NO_DATA)
            {
                // Unexpected: start over with a fresh instance, without spinning.
                log_.Write("pipe: error: connect failed (error %lu)", error);
                if (WaitStop(kRetryMs))
                    return;
                instance.Reset(CreateInstance());
                continue;
            }
        }
        if (!connected)
        {
            // The client came and went before it was served.
            DisconnectNamedPipe(instance.Get());
            if (WaitStop(0))
                return;
            continue;
        }
        // Created before the connected instance is handed over, so that a client arriving
        // meanwhile finds one to connect to. If this fails, the connected client is still served
        // and the loop below retries every 100 ms.
        UniqueHandle next(CreateInstance());
        StartSession(std::move(instance));
        instance = std::move(next);
        while (!instance.Valid())
        {
            if (WaitStop(kRetryMs))
                return;
            instance.Reset(CreateInstance());
        }
    }
}
} // namespace refplayer
