#pragma once
// Logger of the tools-module stand-in: one line per write, appended to a file.
#include <string>

#include "foundation/ToolsInterface.h"

namespace vntools
{
// The log file: the path in the environment variable VN_TOOLS_LOG, otherwise
// "VnTools.log" beside this DLL. Read on every write, so a test can point the
// log elsewhere at any time.
std::wstring LogFilePath();

class ToolsLogger final : public IVnLogger
{
public:
    void WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern,
                        const FormatArg* args, int count) override;
    void WriteNarrow(int level, const wchar_t* name, const char* pattern, const FormatArg* args,
                     int count) override;

    // Writes one already formatted line.
    void WriteLine(int level, const wchar_t* category, const std::wstring& text);
};

ToolsLogger& Logger();
} // namespace vntools
