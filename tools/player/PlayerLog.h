#pragma once
#include "tools/player/UniqueHandle.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace refplayer
{
// The player's event log: one line per event, "<seconds since start> <event>",
// written whole with one write so that tests can read the file while the
// player runs. Every line also goes to standard output when there is one.
class PlayerLog
{
public:
    PlayerLog();
    // Starts a fresh log file (an earlier one is replaced).
    bool Open(const std::wstring& path);
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex mutex_;
    UniqueHandle file_;
    HANDLE stdout_ = nullptr;
    int64_t startTicks_ = 0;
    int64_t frequency_ = 1;
};
} // namespace refplayer
