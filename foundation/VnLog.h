#pragma once
// The log routine. Every log line of the system goes to the tools module's
// logger and nowhere else; while the module is not loaded (always so inside
// an ASIO host) nothing is written.
#include <cstdint>
#include <initializer_list>

#include "foundation/FormatArg.h"
#include "foundation/VnString.h"
#include "foundation/VnTimer.h"

// The logger always receives this many argument records; unused ones have type 0.
inline constexpr int kLogArgumentCount = 20;

// Level of every line the system writes.
inline constexpr int kLogLevel = 1;

// Writes one line under `category` (the class-and-operation text, e.g.
// "VnThread::Stop"); `pattern` is filled from `args` by the logger. At most
// kLogArgumentCount arguments are passed on.
void LogMessage(const wchar_t* category, const wchar_t* pattern, std::initializer_list<FormatArg> args = {});

// A timed scope: "Start" when it begins, "Finish (%d ms)" or, once a result
// was set, "Finish (result: %d) (%d ms)" when it ends, both under its name
// through the logger's narrow write. Nothing is written without a logger.
class VnTimedLog
{
public:
    // Result value that means "no result was set".
    static constexpr int32_t kNoResult = static_cast<int32_t>(0x8A33F231u);

    // `name` is a byte-string literal (read as Latin-1), e.g. "RunProgram".
    explicit VnTimedLog(const char* name);
    ~VnTimedLog();

    VnTimedLog(const VnTimedLog&) = delete;
    VnTimedLog& operator=(const VnTimedLog&) = delete;

    void SetResult(int32_t value) { result_ = value; }

private:
    int32_t level_ = kLogLevel;
    VnString name_;
    uint8_t active_ = 1;
    VnTimer timer_;
    int32_t result_ = kNoResult;
};
