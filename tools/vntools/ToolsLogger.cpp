/*
 * Turns each log call into one UTF-8 line and appends it to the log file. Both entry points expand
 * their pattern with FormatRecords and meet in WriteLine, which adds level, process, thread and
 * category. The file is opened and closed for every line, so no handle is held between calls.
 */
#include "tools/vntools/ToolsLogger.h"

#include <windows.h>

#include <mutex>

#include "tools/vntools/ToolsFormat.h"
#include "tools/vntools/ToolsModule.h"

namespace vntools
{
namespace
{
std::mutex g_writeLock;
}

std::wstring LogFilePath()
{
    bool present = false;
    std::wstring path = EnvironmentText(L"VN_TOOLS_LOG", &present);
    // A variable that is set but empty counts as not set.
    if (present && !path.empty())
        return path;
    return ModuleFolder() + L"VnTools.log";
}

void ToolsLogger::WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern,
                                 const FormatArg* args, int count)
{
    WriteLine(level, category, FormatRecords(pattern, args, count));
}

void ToolsLogger::WriteNarrow(int level, const wchar_t* name, const char* pattern,
                              const FormatArg* args, int count)
{
    // Only the pattern is widened; the records carry their own types and pass through unchanged.
    const std::wstring widePattern = Utf8ToWide(pattern);
    WriteLine(level, name, FormatRecords(widePattern.c_str(), args, count));
}

void ToolsLogger::WriteLine(int level, const wchar_t* category, const std::wstring& text)
{
    wchar_t prefix[64];
    swprintf(prefix, 64, L"%d [%lu:%lu] ", level, GetCurrentProcessId(), GetCurrentThreadId());
    std::wstring line = prefix;
    line += category != nullptr ? category : L"";
    line += L": ";
    line += text;
    line += L"\r\n";
    const std::string bytes = WideToUtf8(line);

    // Appending keeps lines of several processes whole: each line is one
    // write at the current end of the file.
    std::lock_guard<std::mutex> guard(g_writeLock);
    // Append access without general write access makes the system place each write at the end of
    // the file. If the open fails, the line is dropped and the caller is not told.
    HANDLE file = CreateFileW(LogFilePath().c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

ToolsLogger& Logger()
{
    static ToolsLogger logger;
    return logger;
}
} // namespace vntools
