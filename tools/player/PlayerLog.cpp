/*
 * Stamps each formatted event with the time since the log object was built and sends it, as one
 * buffer, to the log file and to standard output. The constructor fixes the time origin and the
 * output handle. Opening the file may come later or fail, and lines written meanwhile skip it. One
 * mutex guards the file handle and keeps the two writes of a line together when several threads
 * log.
 */
#include "tools/player/PlayerLog.h"

#include <cstdarg>
#include <cstdio>

namespace refplayer
{
PlayerLog::PlayerLog()
{
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    frequency_ = value.QuadPart > 0 ? value.QuadPart : 1;
    QueryPerformanceCounter(&value);
    startTicks_ = value.QuadPart;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    stdout_ = (out == INVALID_HANDLE_VALUE) ? nullptr : out;
}

bool PlayerLog::Open(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Reset(file);
    return file_.Valid();
}

void PlayerLog::Write(const char* format, ...)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t micros = (now.QuadPart - startTicks_) * 1000000 / frequency_;
    char stamp[32];
    // The fraction is zero-padded to six digits: 2000042 microseconds print as "2.000042 ".
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld ", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));

    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = stamp;
    if (length > 0)
    {
        size_t offset = line.size();
        // One extra byte for the terminator, cut off again below.
        line.resize(offset + static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data() + offset, static_cast<size_t>(length) + 1, format, args);
        line.resize(offset + static_cast<size_t>(length));
    }
    va_end(args);
    line += "\r\n";

    std::lock_guard<std::mutex> lock(mutex_);
    DWORD written = 0;
    if (file_.Valid())
        WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (stdout_ != nullptr)
        WriteFile(stdout_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
} // namespace refplayer
