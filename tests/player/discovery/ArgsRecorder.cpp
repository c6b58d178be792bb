// Writes what it was started with to the file named by the environment
// variable VN_ARGS_RECORD (inherited from the test that made the launch):
//
//   pid=<process id>
//   tail=<the command line after the program name, as received>
//   argc=<number of arguments after the program name>
//
// The file is written under a temporary name and then renamed, so a test that
// polls for it never reads half of it.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace
{
// The part of the command line after the program name, leading blanks dropped.
std::wstring CommandTail(const wchar_t* line)
{
    const wchar_t* p = line;
    if (*p == L'"')
    {
        ++p;
        while (*p && *p != L'"')
            ++p;
        if (*p)
            ++p;
    }
    else
    {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}
} // namespace

int main()
{
    wchar_t target[2080];
    const DWORD length = GetEnvironmentVariableW(L"VN_ARGS_RECORD", target, 2080);
    if (length == 0 || length >= 2080)
        return 2;

    const wchar_t* line = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line, &argc);
    if (argv)
        LocalFree(argv);

    const std::string text = "pid=" + std::to_string(GetCurrentProcessId()) + "\r\ntail=" +
                             ToUtf8(CommandTail(line)) + "\r\nargc=" +
                             std::to_string(argc > 0 ? argc - 1 : 0) + "\r\n";

    const std::wstring partial = std::wstring(target) + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != text.size())
        return 4;
    return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
