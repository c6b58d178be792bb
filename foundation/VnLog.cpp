#include "foundation/VnLog.h"

#include <cassert>

#include "foundation/LoadedTools.h"
#include "player/ToolsInterface.h"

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
        if (index == kLogArgumentCount)
            break;
        records[index++] = arg;
    }
    logger->WriteFormatted(kLogLevel, category, pattern, records, kLogArgumentCount);
}
