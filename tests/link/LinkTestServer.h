#pragma once
// Starts the link test pipe server (link_test_pipe_server.exe, next to the
// test executable) as a separate process and ends it again. Each server gets
// a pipe name of its own, made from this process's id and a counter, so the
// suite never meets another suite's pipe.
#include <windows.h>

#include <string>

class LinkTestServer
{
public:
    // `switches` are the server's own (see server/LinkTestPipeServer.cpp),
    // without --name and --ready. With waitReady the constructor returns once
    // the pipe accepts clients (or the server holds it busy).
    explicit LinkTestServer(const std::wstring& switches, bool waitReady = true);
    ~LinkTestServer();
    LinkTestServer(const LinkTestServer&) = delete;
    LinkTestServer& operator=(const LinkTestServer&) = delete;

    const std::wstring& Name() const { return m_name; }
    bool Started() const { return m_process != nullptr; }
    HANDLE Process() const { return m_process; }
    // A handle of the caller's own to the server process (for a client's process field).
    HANDLE DuplicateProcess() const;
    // True when the process ended within `ms`.
    bool WaitForExit(DWORD ms) const;

private:
    std::wstring m_name;
    HANDLE m_process = nullptr;
    HANDLE m_ready = nullptr; // kept open: a server that starts late still finds it
};

// Writes `bytes` to a fresh file in the temporary folder; removed on destruction.
class TempFile
{
public:
    explicit TempFile(const std::string& bytes);
    ~TempFile();
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};
