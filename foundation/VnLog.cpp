/*
 * Sends single lines and timed scopes to the tools module's logger. LoadedLogger fetches the
 * logger anew for each write, so a scope that began without one can still write its finish line if
 * the module has been loaded since. Arguments travel in fixed arrays whose unused records keep
 * their default state.
 */
#include "foundation/VnLog.h"

#include <cassert>

#include "foundation/LoadedTools.h"
#include "foundation/VnStringManager.h"
#include "foundation/ToolsInterface.h"

namespace
{
IVnLogger* LoadedLogger()
{
    IVnTools* tools = VnLoadedTools();
    return tools != nullptr ? tools->GetLogger() : nullptr;
}
} // namespace

void LogMessage(const wchar_t* category, const wchar_t* pattern, std::initializer_list<FormatArg> args)
{
    assert(args.size() <= static_cast<size_t>(kLogArgumentCount));
    IVnLogger* logger = LoadedLogger();
    if (logger == nullptr)
        return;
    FormatArg records[kLogArgumentCount];
    int index = 0;
    for (const FormatArg& arg : args)
    {
        // Where assert is compiled out, a 21st argument is dropped here instead of overrunning the
        // array.
        if (index == kLogArgumentCount)
            break;
        records[index++] = arg;
    }
    logger->WriteFormatted(kLogLevel, category, pattern, records, kLogArgumentCount);
}

namespace
{
// The narrow write of the scope lines always carries this many records.
constexpr int kTimedLogArgumentCount = 4;
} // namespace

VnTimedLog::VnTimedLog(const char* name) : name_(VnString::Adopt(GetStringManager()->FromLatin1(name)))
{
    timer_.Start();
    if (IVnLogger* logger = LoadedLogger())
        logger->WriteNarrow(level_, name_.c_str(), "Start", nullptr, 0);
}

VnTimedLog::~VnTimedLog()
{
    if (active_ == 0)
        return;
    // Read before the logger is fetched, so the fetch does not count.
    const int elapsedMs = static_cast<int>(timer_.ElapsedMs(false));
    IVnLogger* logger = LoadedLogger();
    if (logger == nullptr)
        return;
    FormatArg records[kTimedLogArgumentCount];
    // A result equal to kNoResult is written as if none was set; a result of 3 after 12 ms gives
    // "Finish (result: 3) (12 ms)".
    if (result_ == kNoResult)
    {
        records[0] = FormatArg::Int(elapsedMs);
        logger->WriteNarrow(level_, name_.c_str(), "Finish (%d ms)", records, kTimedLogArgumentCount);
    }
    else
    {
        records[0] = FormatArg::Int(result_);
        records[1] = FormatArg::Int(elapsedMs);
        logger->WriteNarrow(level_, name_.c_str(), "Finish (result: %d) (%d ms)", records, kTimedLogArgumentCount);
    }
}
