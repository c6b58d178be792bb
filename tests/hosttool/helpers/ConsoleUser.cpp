// hosttool_console_user: starts a console program the way a double-click
// does (a console window of its own, nobody else in it), reads what the
// window shows, presses a key in it and reports, on standard output:
//   before key: running|ended
//   screen: <each non-empty line of the window>
//   after key: ended|running
//   exit code: <n>
// A program still running at the end is ended. With "--no-window" first, the
// program is started with no console window instead (as a service or a
// hidden start would) and only its end is reported. With "--prompt" first,
// this program makes a console window of its own and starts the program in it,
// with the console's input and output, as a command prompt does (two
// processes on the console); it presses no key and reports:
//   prompt: ended|running
//   screen: <each non-empty line of the window>
//   exit code: <n>
//
//   hosttool_console_user [--no-window|--prompt] PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
constexpr DWORD kSettleMs = 2000;   // before attaching: the program has made its start-up check
constexpr DWORD kEndWaitMs = 10000; // for the program to end
constexpr DWORD kPromptEndWaitMs = 30000; // for a run from a prompt to end by itself
constexpr SHORT kColumns = 120;
constexpr SHORT kRows = 60;

void PrintScreen()
{
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    SHORT columns = kColumns;
    if (GetConsoleScreenBufferInfo(output, &info) && info.dwSize.X > 0 && info.dwSize.X < 1000)
        columns = info.dwSize.X;
    std::wstring line(static_cast<size_t>(columns), L' ');
    for (SHORT row = 0; row < kRows; ++row)
    {
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(output, line.data(), static_cast<DWORD>(columns), COORD{0, row}, &read))
            break;
        std::wstring text = line.substr(0, read);
        while (!text.empty() && text.back() == L' ')
            text.pop_back();
        if (!text.empty())
            std::printf("screen: %ls\n", text.c_str());
    }
    CloseHandle(output);
}

bool PressKey()
{
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        records[i].EventType = KEY_EVENT;
        records[i].Event.KeyEvent.bKeyDown = i == 0 ? TRUE : FALSE;
        records[i].Event.KeyEvent.wRepeatCount = 1;
        records[i].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
        records[i].Event.KeyEvent.uChar.UnicodeChar = L' ';
    }
    DWORD written = 0;
    const bool done = WriteConsoleInputW(input, records, 2, &written) != FALSE;
    CloseHandle(input);
    return done;
}
} // namespace

// A handle to the console's input or output that a child inherits.
HANDLE InheritableConsole(const wchar_t* name)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

int wmain(int argc, wchar_t** argv)
{
    int first = 1;
    const bool noWindow = argc > 1 && std::wstring(argv[1]) == L"--no-window";
    const bool prompt = argc > 1 && std::wstring(argv[1]) == L"--prompt";
    if (noWindow || prompt)
        ++first;
    if (argc <= first)
    {
        std::fprintf(stderr, "usage: hosttool_console_user [--no-window|--prompt] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    std::wstring commandLine = L"\"" + std::wstring(argv[first]) + L"\"";
    for (int i = first + 1; i < argc; ++i)
        commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    HANDLE promptInput = INVALID_HANDLE_VALUE;
    HANDLE promptOutput = INVALID_HANDLE_VALUE;
    if (prompt)
    {
        // This program's own output stays the pipe or file it was given (the
        // C runtime holds it); the console is the child's.
        FreeConsole();
        if (!AllocConsole())
        {
            std::printf("no console: error %lu\n", GetLastError());
            return 1;
        }
        promptInput = InheritableConsole(L"CONIN$");
        promptOutput = InheritableConsole(L"CONOUT$");
        if (promptInput == INVALID_HANDLE_VALUE || promptOutput == INVALID_HANDLE_VALUE)
        {
            std::printf("no console handles: error %lu\n", GetLastError());
            return 1;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = promptInput;
        startup.hStdOutput = promptOutput;
        startup.hStdError = promptOutput;
    }
    const DWORD flags = noWindow ? CREATE_NO_WINDOW : prompt ? 0 : CREATE_NEW_CONSOLE;
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, prompt ? TRUE : FALSE, flags, nullptr,
                        nullptr, &startup, &process))
    {
        std::printf("not started: error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(process.hThread);
    if (prompt)
    {
        CloseHandle(promptInput);
        CloseHandle(promptOutput);
        const bool ended = WaitForSingleObject(process.hProcess, kPromptEndWaitMs) == WAIT_OBJECT_0;
        std::printf("prompt: %s\n", ended ? "ended" : "running");
        PrintScreen();
    }
    else if (noWindow)
    {
        const bool ended = WaitForSingleObject(process.hProcess, kEndWaitMs) == WAIT_OBJECT_0;
        std::printf("without a window: %s\n", ended ? "ended" : "running");
    }
    else
    {
        const bool endedEarly = WaitForSingleObject(process.hProcess, kSettleMs) == WAIT_OBJECT_0;
        std::printf("before key: %s\n", endedEarly ? "ended" : "running");
        if (!endedEarly)
        {
            // Into the program's console; this program's output is a pipe and stays.
            FreeConsole();
            if (AttachConsole(process.dwProcessId))
            {
                PrintScreen();
                PressKey();
                FreeConsole();
            }
            const bool ended = WaitForSingleObject(process.hProcess, kEndWaitMs) == WAIT_OBJECT_0;
            std::printf("after key: %s\n", ended ? "ended" : "running");
        }
    }
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, kEndWaitMs);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    std::printf("exit code: %lu\n", exitCode);
    CloseHandle(process.hProcess);
    std::fflush(stdout);
    return 0;
}
