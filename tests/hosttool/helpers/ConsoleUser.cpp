// hosttool_console_user: starts a console program the way a double-click
// does (a console window of its own, nobody else in it), reads what the
// window shows, presses a key in it and reports, on standard output:
//   before key: running|ended
//   screen: <each non-empty line of the window>
//   after key: ended|running
//   exit code: <n>
// A program still running at the end is ended. With "--no-window" first, the
// program is started with no console window instead (as a service or a
// hidden start would) and only its end is reported.
//
//   hosttool_console_user [--no-window] PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
constexpr DWORD kSettleMs = 2000;   // before attaching: the program has made its start-up check
constexpr DWORD kEndWaitMs = 10000; // for the program to end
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

int wmain(int argc, wchar_t** argv)
{
    int first = 1;
    const bool noWindow = argc > 1 && std::wstring(argv[1]) == L"--no-window";
    if (noWindow)
        ++first;
    if (argc <= first)
    {
        std::fprintf(stderr, "usage: hosttool_console_user [--no-window] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    std::wstring commandLine = L"\"" + std::wstring(argv[first]) + L"\"";
    for (int i = first + 1; i < argc; ++i)
        commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        noWindow ? CREATE_NO_WINDOW : CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process))
    {
        std::printf("not started: error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(process.hThread);
    if (noWindow)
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
