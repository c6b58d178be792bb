#pragma once
// Peers of the link and streaming tests: the install folder the link
// launches the player from, the environment a launched player inherits, the
// players the driver itself started (found by their window), a pipe squatter
// in this process, and a program that only records that it was launched.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace streaming_test
{
// Folder of this test executable, without a trailing backslash.
std::wstring TestFolder();

// Sets the process record's install folder for the scope and restores the
// earlier one afterwards.
class InstallFolderScope
{
public:
    explicit InstallFolderScope(const std::wstring& folder);
    ~InstallFolderScope();
    InstallFolderScope(const InstallFolderScope&) = delete;
    InstallFolderScope& operator=(const InstallFolderScope&) = delete;

private:
    std::wstring previous_;
};

// Sets (or with an empty value removes) an environment variable for the scope.
class EnvironmentScope
{
public:
    EnvironmentScope(const wchar_t* name, const std::wstring& value);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::wstring name_;
    std::wstring previous_;
    bool hadValue_ = false;
};

// The process id behind the player's main window, or 0 when there is none.
DWORD PlayerWindowProcessId();

// Ends every process that owns a player main window (players the code under
// test launched) and waits until no such window is left. Returns how many
// were ended.
int EndPlayersByWindow();

// A pipe of the player's name created by this process: a local program that
// squats on the name. It accepts one client and reads until the pipe breaks.
class SquatterPipe
{
public:
    SquatterPipe();
    ~SquatterPipe();
    SquatterPipe(const SquatterPipe&) = delete;
    SquatterPipe& operator=(const SquatterPipe&) = delete;

    bool Created() const { return pipe_ != INVALID_HANDLE_VALUE; }
    // Waits until a client has come and gone (or the time-out passes).
    bool WaitClientGone(DWORD timeoutMs);
    bool ClientConnected() const { return connected_.load(); }
    size_t BytesReceived() const { return received_.load(); }

private:
    void Serve();

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    HANDLE gone_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// A scratch install folder whose "Calyx 32.exe" is the launch recorder: it
// appends one line per start to "launches.txt" beside itself and exits.
class RecorderInstall
{
public:
    RecorderInstall();
    ~RecorderInstall();
    RecorderInstall(const RecorderInstall&) = delete;
    RecorderInstall& operator=(const RecorderInstall&) = delete;

    bool Ready() const { return ready_; }
    const std::wstring& Folder() const { return folder_; }
    // The recorded lines (one per launch: the arguments received).
    std::string Launches() const;
    int LaunchCount() const;

private:
    std::wstring folder_;
    bool ready_ = false;
};
} // namespace streaming_test
