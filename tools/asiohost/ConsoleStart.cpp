#include "ConsoleStart.h"

#include <windows.h>

bool HasOwnConsoleWindow()
{
    // A prompt that started this program is listed beside it; a console
    // made for this program lists it alone.
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    if (GetConsoleWindow() == nullptr)
        return false;
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void WriteToConsole(const std::wstring& text)
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteConsoleW(output, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WaitForKey()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Keys pressed before the text was shown do not count.
    FlushConsoleInputBuffer(input);
    for (;;)
    {
        // Blocks until there is input; mouse, focus and size events are skipped.
        INPUT_RECORD record = {};
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0)
            return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
    }
}

std::wstring ProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return L"asiohost.exe";
        if (length < path.size())
        {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}
