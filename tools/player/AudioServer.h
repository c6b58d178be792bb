#pragma once
#include "tools/player/PlayerOptions.h"
#include "tools/player/StreamSession.h"
#include "tools/player/UniqueHandle.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace refplayer
{
class PlayerLog;
class QuitSignal;

// The audio input server: keeps one pipe instance waiting at all times and
// hands every connected instance to a session of its own, so several
// drivers can stream at once.
class AudioServer
{
public:
    AudioServer(const PlayerOptions& options, const std::wstring& wavDir, PlayerLog& log, QuitSignal& quit);
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    bool Start();
    // Ends the listener and every session; their capture files are finalised.
    void Stop();
    // Finalises the capture files of all running streams; returns how many were closed.
    int StopCaptures();
    // Returns once every session has handled what its client wrote before
    // the call (each within a bounded wait).
    void CatchUp();

private:
    void Listen();
    HANDLE CreateInstance();
    void StartSession(UniqueHandle pipe);
    bool WaitStop(DWORD ms) const;

    std::wstring pipeName_;
    PlayerLog& log_;
    UniqueHandle stopEvent_;
    std::atomic<uint32_t> acceptedBlocks_{0};
    std::array<std::atomic<bool>, kReplyKindCount> unansweredOnce_{};
    SessionContext context_;
    std::thread listener_;
    std::mutex sessionsMutex_;
    std::vector<std::unique_ptr<StreamSession>> sessions_;
    int nextClientId_ = 1;
};
} // namespace refplayer
