/*
 * Gives the host tool tests scratch folders, a way to run a program and collect its output, and
 * control over player processes. RunProgram waits for the program to end, whereas Player::Start
 * returns once the player's main window exists and leaves the process to the Player object, whose
 * destructor ends it if needed. Players are recognised by their window class, which is also how
 * EndStrayPlayers finds those that no test holds. RunProgram, Player::Start and the file helpers
 * report failure through what they return, so the calling test has to check it.
 */
#include "HostToolTestSupport.h"

#include "player/PlayerContract.h"

#include <atomic>

namespace hosttool_test
{
namespace
{
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = found.cFileName;
            // Following these two entries would lead back into this folder or up into its parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        // An open search keeps the folder in use, so it is closed before the folder is removed.
        // RemoveDirectoryW takes only an empty folder, hence the contents go first.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}
} // namespace

TempFolder::TempFolder()
{
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, base);
    // The process id separates test programs running side by side, the counter the folders within
    // one. GetTempPathW already ends its path with a backslash.
    m_path = std::wstring(base) + L"vn-hosttool-" + std::to_wstring(GetCurrentProcessId()) + L"-"
             + std::to_wstring(counter++);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

TempFolder::~TempFolder() { RemoveTree(m_path); }

bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Without bytes there is nothing to write: `written` stays 0, equals the size, and the new
    // empty file counts as success.
    const BOOL ok = bytes.empty()
                    || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::wstring ModuleFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    // The + 1 keeps the separator, so callers append a file name directly: C:\out\tests.exe gives
    // C:\out\.
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}
ProgramRun RunProgram(const std::wstring& program, const std::wstring& arguments,
                      const std::wstring& outputFile, DWORD timeoutMs)
{
    // A file, not a pipe: a program the tool starts may inherit the handle
    // and outlive it, and must not keep the reader waiting.
    ProgramRun run;
    // TRUE makes the handle inheritable; the child gets it only together with the TRUE passed to
    // CreateProcessW.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE output = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return run;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // Kept in a variable of its own because CreateProcessW may write into the command line buffer.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    run.started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &process)
                  != FALSE;
    CloseHandle(output);
    if (!run.started)
        return run;
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0)
    {
        run.timedOut = true;
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the process is gone; without this wait the exit code
        // could still read as "running".
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    // Must share writing, since a player started by the tool may still hold the inherited handle.
    HANDLE file = CreateFileW(outputFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
    {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            for (DWORD i = 0; i < got; ++i)
                if (buffer[i] != '\r')
                    run.output += buffer[i];
        CloseHandle(file);
    }
    return run;
}

bool CopyInto(const std::wstring& from, const std::wstring& to)
{
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}
HWND FindPlayerWindow(DWORD processId)
{
    for (HWND window = FindWindowExW(nullptr, nullptr, player_contract::kMainWindowClass, nullptr);
         window != nullptr;
         window = FindWindowExW(nullptr, window, player_contract::kMainWindowClass, nullptr))
    {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // 0 accepts any player; otherwise windows of other processes are passed over.
        if (processId == 0 || owner == processId)
            return window;
    }
    return nullptr;
}

int EndStrayPlayers()
{
    int ended = 0;
    for (HWND window = FindPlayerWindow(0); window != nullptr; window = FindPlayerWindow(0))
    {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, owner);
        // Going on would find the same window again and never finish.
        if (process == nullptr)
            break;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        ++ended;
    }
    return ended;
}

Player::~Player()
{
    if (m_process.hProcess == nullptr)
        return;
    if (WaitForSingleObject(m_process.hProcess, 0) != WAIT_OBJECT_0)
    {
        TerminateProcess(m_process.hProcess, 1);
        WaitForSingleObject(m_process.hProcess, 5000);
    }
    CloseHandle(m_process.hThread);
    CloseHandle(m_process.hProcess);
}

bool Player::Start(const std::wstring& switches)
{
    const std::wstring program = ModuleFolder() + player_contract::kExecutableName;
    std::wstring commandLine = L"\"" + program + L"\" " + switches;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // No standard handles: the player then writes its log only to the file.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &m_process))
        return false;
    // Waits up to 200 times 50 ms, about 10 seconds. The wait on the process is also the pause, so
    // a player that exits early is noticed at once. After a timeout the process still runs, and
    // the destructor ends it.
    for (int i = 0; i < 200; ++i)
    {
        if (FindPlayerWindow(m_process.dwProcessId) != nullptr)
            return true;
        if (WaitForSingleObject(m_process.hProcess, 50) == WAIT_OBJECT_0)
            return false;
    }
    return false;
}

// Meaningful only once the process has ended; before that Windows reports STILL_ACTIVE (259).
DWORD Player::ExitCode() const
{
    DWORD code = 0;
    GetExitCodeProcess(m_process.hProcess, &code);
    return code;
}

bool Player::IsWow64() const
{
    // Stays FALSE for a 32-bit player on 32-bit Windows, where no WoW64 is involved.
    BOOL wow64 = FALSE;
    return m_process.hProcess != nullptr && IsWow64Process(m_process.hProcess, &wow64) && wow64;
}
} // namespace hosttool_test
