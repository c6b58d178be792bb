#pragma once
#include "tools/player/UniqueHandle.h"

#include <mutex>
#include <string>

namespace refplayer
{
// Asks the window thread to end the player; the first request decides the
// exit code and the reason that is logged.
class QuitSignal
{
public:
    QuitSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Request(int exitCode, const char* reason)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!requested_)
        {
            requested_ = true;
            exitCode_ = exitCode;
            reason_ = reason;
        }
        SetEvent(event_.Get());
    }
    HANDLE Event() const { return event_.Get(); }
    int ExitCode()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return exitCode_;
    }
    std::string Reason()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reason_;
    }

private:
    UniqueHandle event_;
    std::mutex mutex_;
    bool requested_ = false;
    int exitCode_ = 0;
    std::string reason_;
};
} // namespace refplayer
