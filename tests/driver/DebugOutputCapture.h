#pragma once
// Records what the calling thread writes to the debugger output.
// OutputDebugString raises a first-chance exception that carries the text; a
// vectored handler sees it before the system's own handler swallows it, so the
// capture works in-process without a debugger. OutputDebugStringW may raise
// the wide form and then the narrow echo of the same text; the echo is dropped.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

class DebugOutputCapture
{
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    // From now on records what `threadId` writes instead (the driver's worker);
    // read the lines only once that thread has stopped writing.
    void FollowThread(DWORD threadId) { m_threadId = threadId; }

    const std::vector<std::string>& Lines() const { return m_lines; }
    void Clear() { m_lines.clear(); }

    // Whether `expected` appears in the recorded lines in this order (other
    // lines may come between them).
    bool ContainsInOrder(const std::vector<std::string>& expected) const;

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* pointers);
    void Record(std::string text, bool wide);

    static DebugOutputCapture* s_active;
    PVOID m_handler = nullptr;
    std::atomic<DWORD> m_threadId{0};
    std::vector<std::string> m_lines;
    std::string m_wideEcho; // narrow echo still expected after a wide text
};
