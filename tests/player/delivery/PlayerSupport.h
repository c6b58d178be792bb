#pragma once
// Players for the command-line tests: the reference player run as a process
// with its log in a scratch folder, and an install folder whose "player" is
// the argument recorder. Each ends every process it started.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "player/PlayerContract.h"
#include "tests/player/delivery/TestSupport.h"

namespace delivery_test
{
// Ends a process: WM_CLOSE to its "QDFrame" window, then by force after 5 s.
inline void EndProcess(HANDLE process, DWORD pid)
{
    if (process == nullptr)
        return;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
    {
        for (HWND w = FindWindowExW(nullptr, nullptr, player_contract::kMainWindowClass, nullptr);
             w != nullptr; w = FindWindowExW(nullptr, w, player_contract::kMainWindowClass, nullptr))
        {
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == pid)
                PostMessageW(w, WM_CLOSE, 0, 0);
        }
        if (WaitForSingleObject(process, 5000) == WAIT_TIMEOUT)
        {
            TerminateProcess(process, 99);
            WaitForSingleObject(process, 5000);
        }
    }
    CloseHandle(process);
}

// Waits until `done` is true or `timeoutMs` has passed; true when it became true.
template <class Condition>
bool WaitUntil(Condition done, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        if (done())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(20);
    }
}

inline std::wstring Quote(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// The reference player "Calyx 32.exe" of the build folder, started with its
// log in a scratch folder and no WAV files.
class ReferencePlayer
{
public:
    ReferencePlayer() = default;
    ~ReferencePlayer() { Stop(); }
    ReferencePlayer(const ReferencePlayer&) = delete;
    ReferencePlayer& operator=(const ReferencePlayer&) = delete;

    // The player's switches, as the player reads them from the environment
    // when something else starts it.
    std::wstring Switches() const { return L"--log " + Quote(log_) + L" --no-wav"; }

    // Starts the player and waits until its window and channel are ready.
    bool Start()
    {
        const std::wstring program = ProgramFolder() + player_contract::kExecutableName;
        std::wstring commandLine = Quote(program) + L" " + Switches();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES; // no standard handles: nothing reaches the test's output
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
        return WaitForLog("pipe: listening", 10000) && Window() != nullptr;
    }

    // Takes over a player that something else started (found by its window).
    bool Adopt(DWORD timeoutMs)
    {
        if (!WaitUntil([] { return FindWindowW(player_contract::kMainWindowClass, nullptr) != nullptr; },
                       timeoutMs))
            return false;
        GetWindowThreadProcessId(FindWindowW(player_contract::kMainWindowClass, nullptr), &pid_);
        process_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid_);
        return process_ != nullptr;
    }

    void Stop()
    {
        EndProcess(process_, pid_);
        process_ = nullptr;
    }

    HWND Window() const { return FindWindowW(player_contract::kMainWindowClass, nullptr); }
    const std::wstring& LogPath() const { return log_; }
    std::string Log() const { return ReadFileBytes(log_); }

    int CountLine(const std::string& line) const
    {
        const std::string log = Log();
        int count = 0;
        // Every line ends "\r\n" and starts with the seconds and one space.
        const std::string needle = " " + line + "\r\n";
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++count;
        return count;
    }
    bool WaitForLog(const std::string& text, DWORD timeoutMs) const
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
    }
    bool WaitForLine(const std::string& line, DWORD timeoutMs) const
    {
        return WaitUntil([&] { return CountLine(line) > 0; }, timeoutMs);
    }

private:
    ScratchFolder scratch_{L"refplayer"};
    std::wstring log_ = scratch_.Path() + L"player.log";
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// A scratch install folder whose "Calyx 32.exe" is the argument recorder.
class RecordingInstall
{
public:
    RecordingInstall()
    {
        CopyFileW((ProgramFolder() + L"vn_argument_recorder.exe").c_str(),
                  (folder_.Path() + player_contract::kExecutableName).c_str(), FALSE);
    }
    ~RecordingInstall() { Stop(); }
    RecordingInstall(const RecordingInstall&) = delete;
    RecordingInstall& operator=(const RecordingInstall&) = delete;

    const std::wstring& Folder() const { return folder_.Path(); }

    // Waits for the started recorder's record; false when none was started.
    bool WaitForStart(DWORD timeoutMs)
    {
        const std::wstring record = folder_.Path() + L"recorded-arguments.txt";
        if (!WaitUntil([&] { return FileExists(record); }, timeoutMs))
            return false;
        const std::wstring text = FromUtf8(ReadFileBytes(record));
        const size_t lineEnd = text.find(L'\n');
        pid_ = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
        arguments_ = text.substr(lineEnd + 1);
        if (!arguments_.empty() && arguments_.back() == L'\n')
            arguments_.pop_back();
        process_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid_);
        return true;
    }
    const std::wstring& Arguments() const { return arguments_; }

    // Ends the recorder (found by its record when the test did not wait for
    // it) and forgets its record.
    void Stop()
    {
        if (process_ == nullptr)
            WaitForStart(0);
        EndProcess(process_, pid_);
        process_ = nullptr;
        DeleteFileW((folder_.Path() + L"recorded-arguments.txt").c_str());
        // The window of a recorder that is gone must be gone too before the next start.
        WaitUntil([] { return FindWindowW(player_contract::kMainWindowClass, nullptr) == nullptr; }, 5000);
    }

private:
    ScratchFolder folder_{L"install"};
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::wstring arguments_;
};
} // namespace delivery_test
