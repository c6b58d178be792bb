/*
 * Finds the player's main windows by their window class, asks each to close and waits for the
 * process that owns it. Both public functions gather the windows through one EnumWindows callback
 * before acting on the list. StopPlayer handles the windows one at a time, so the next gets its
 * WM_CLOSE only when the wait for the one before is over.
 */
#include "PlayerControl.h"

#include "HostText.h"
#include "player/PlayerContract.h"

#include <vector>

namespace
{
struct FoundWindow
{
    HWND window;
    DWORD processId;
};

BOOL CALLBACK CollectPlayerWindow(HWND window, LPARAM context)
{
    wchar_t name[64] = {};
    if (GetClassNameW(window, name, 64) > 0 && lstrcmpW(name, player_contract::kMainWindowClass) == 0)
    {
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        reinterpret_cast<std::vector<FoundWindow>*>(context)->push_back({window, processId});
    }
    // TRUE keeps the enumeration going, so several running players are all found.
    return TRUE;
}
} // namespace

// A process that owns two such windows is listed twice.
std::vector<DWORD> RunningPlayerProcesses()
{
    std::vector<FoundWindow> windows;
    EnumWindows(CollectPlayerWindow, reinterpret_cast<LPARAM>(&windows));
    std::vector<DWORD> processes;
    for (const FoundWindow& found : windows)
        processes.push_back(found.processId);
    return processes;
}

PlayerStopResult StopPlayer(DWORD timeoutMs)
{
    PlayerStopResult result;
    std::vector<FoundWindow> windows;
    EnumWindows(CollectPlayerWindow, reinterpret_cast<LPARAM>(&windows));
    result.windows = static_cast<int>(windows.size());
    // With no window both counts stay 0, so Ok() is true: nothing had to be stopped.
    if (windows.empty())
    {
        result.detail = "no player running";
        return result;
    }
    // One deadline serves all windows: with 5000 ms, a first process that takes 3000 leaves 2000
    // for the second.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (const FoundWindow& found : windows)
    {
        // Opened before the message goes out, so the process cannot end unseen.
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, found.processId);
        if (!PostMessageW(found.window, WM_CLOSE, 0, 0))
        {
            result.detail += FormatText("%sWM_CLOSE to process %lu failed (error %lu)",
                                        result.detail.empty() ? "" : "; ", found.processId,
                                        GetLastError());
            if (process != nullptr)
                CloseHandle(process);
            // The window stays uncounted in `ended`, which makes Ok() false.
            continue;
        }
        if (process == nullptr)
        {
            result.detail += FormatText("%sprocess %lu cannot be waited for (error %lu)",
                                        result.detail.empty() ? "" : "; ", found.processId,
                                        GetLastError());
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        // Past the deadline the wait is 0, which still counts a process that has already ended;
        // the test also keeps the unsigned subtraction from wrapping.
        const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (WaitForSingleObject(process, wait) == WAIT_OBJECT_0)
        {
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            ++result.ended;
            result.detail += FormatText("%sprocess %lu ended with code %lu",
                                        result.detail.empty() ? "" : "; ", found.processId, code);
        }
        else
        {
            result.detail += FormatText("%sprocess %lu still runs after %lu ms",
                                        result.detail.empty() ? "" : "; ", found.processId,
                                        static_cast<unsigned long>(timeoutMs));
        }
        CloseHandle(process);
    }
    return result;
}
