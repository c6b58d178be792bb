/*
 * Launches the helper server under a pipe name of its own, ends it again, and supplies temporary
 * files for its replies. The constructor creates the ready event, passes its name and the pipe's
 * on the command line, and then waits if asked to. After that m_process carries the state: null
 * means that the server did not start or was not ready in time.
 */
#include "LinkTestServer.h"

#include <atomic>

namespace
{
std::wstring Unique(const wchar_t* what)
{
    static std::atomic<int> counter{0};
    return std::wstring(what) + L" " + std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(++counter);
}

std::wstring ServerPath()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"link_test_pipe_server.exe";
}
} // namespace

LinkTestServer::LinkTestServer(const std::wstring& switches, bool waitReady) : m_name(Unique(L"VnLinkTest"))
{
    const std::wstring readyName = Unique(L"VnLinkTestReady");
    // Must exist before the process starts, since the server finds it by name. Manual reset keeps
    // it signalled once set.
    m_ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    HANDLE ready = m_ready;
    std::wstring command = L"\"" + ServerPath() + L"\" --name \"" + m_name + L"\" --ready \"" + readyName + L"\" " +
                           switches;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    {
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        if (waitReady)
        {
            HANDLE both[2] = {ready, m_process};
            // Waiting on the process as well ends the wait early if the server dies. That result,
            // like a time-out, differs from WAIT_OBJECT_0 and leads to the clean-up.
            if (WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_OBJECT_0)
            {
                TerminateProcess(m_process, 9);
                WaitForSingleObject(m_process, 5000);
                CloseHandle(m_process);
                m_process = nullptr;
            }
        }
    }
}

LinkTestServer::~LinkTestServer()
{
    if (m_ready != nullptr)
        CloseHandle(m_ready);
    if (m_process == nullptr)
        return;
    if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0)
    {
        TerminateProcess(m_process, 9);
        // TerminateProcess returns before the process has ended; the wait lets its handles close,
        // for example on a reply file deleted next.
        WaitForSingleObject(m_process, 10000);
    }
    CloseHandle(m_process);
}

HANDLE LinkTestServer::DuplicateProcess() const
{
    HANDLE copy = nullptr;
    // The copy is independent of m_process, and the caller has to close it.
    DuplicateHandle(GetCurrentProcess(), m_process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

bool LinkTestServer::WaitForExit(DWORD ms) const
{
    return m_process != nullptr && WaitForSingleObject(m_process, ms) == WAIT_OBJECT_0;
}

TempFile::TempFile(const std::string& bytes)
{
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // With 0 as the number, Windows picks a unique name and creates the empty file, which
    // CREATE_ALWAYS then overwrites.
    GetTempFileNameW(folder, L"vnl", 0, path);
    m_path = path;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

TempFile::~TempFile() { DeleteFileW(m_path.c_str()); }
