#pragma once
// Runs helper programs for the driver tests: plainly (regsvr32) or under this
// test as debugger, so that the debugger-output lines of a module loaded in a
// fresh process can be read. Every process started here is ended here.
#include <windows.h>

#include <string>
#include <vector>

namespace test_process
{
struct Result
{
    bool started = false;
    DWORD processId = 0;
    bool finished = false; // false: it ran past the time limit and was terminated
    DWORD exitCode = 0;
    std::vector<std::wstring> debugLines; // only filled by RunUnderDebugger
};

// The folder of this test executable (helpers and the DLL are built next to it), with a backslash.
inline std::wstring ModuleFolder()
{
    wchar_t path[MAX_PATH * 4] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

inline Result Run(std::wstring commandLine, DWORD timeoutMs)
{
    Result result;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return result;
    result.started = true;
    result.processId = pi.dwProcessId;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
        result.finished = true;
    else
    {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    GetExitCodeProcess(pi.hProcess, &result.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

// Starts the program as a debuggee and collects its debugger-output lines
// until it exits.
inline Result RunUnderDebugger(std::wstring commandLine, DWORD timeoutMs)
{
    Result result;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return result;
    result.started = true;
    result.processId = pi.dwProcessId;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool terminated = false;
    for (;;)
    {
        DEBUG_EVENT ev{};
        if (!WaitForDebugEvent(&ev, 200))
        {
            if (!terminated && GetTickCount64() > deadline)
            {
                TerminateProcess(pi.hProcess, 1);
                terminated = true;
            }
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (ev.dwDebugEventCode)
        {
        case OUTPUT_DEBUG_STRING_EVENT:
        {
            const OUTPUT_DEBUG_STRING_INFO& info = ev.u.DebugString;
            SIZE_T got = 0;
            std::wstring line;
            if (info.fUnicode)
            {
                line.resize(info.nDebugStringLength);
                ReadProcessMemory(pi.hProcess, info.lpDebugStringData, line.data(),
                                  line.size() * sizeof(wchar_t), &got);
            }
            else
            {
                std::string narrow(info.nDebugStringLength, '\0');
                ReadProcessMemory(pi.hProcess, info.lpDebugStringData, narrow.data(), narrow.size(), &got);
                int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
                line.resize(n);
                MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), line.data(), n);
            }
            while (!line.empty() && line.back() == L'\0')
                line.pop_back();
            result.debugLines.push_back(line);
            break;
        }
        case EXCEPTION_DEBUG_EVENT:
            if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            if (ev.u.CreateProcessInfo.hFile)
                CloseHandle(ev.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (ev.u.LoadDll.hFile)
                CloseHandle(ev.u.LoadDll.hFile);
            break;
        default:
            break;
        }
        const bool exited = ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        if (exited)
            result.exitCode = ev.u.ExitProcess.dwExitCode;
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
        if (exited)
            break;
    }
    result.finished = !terminated;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}
} // namespace test_process
