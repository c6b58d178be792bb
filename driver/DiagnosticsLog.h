#pragma once
// The opt-in diagnostics log. It is on only while the user's profile folder
// holds a file named "Vantor Calyx 32.log"; the driver makes or deletes that
// file only when the user turns the log on or off in its control panel. Lines are appended in UTF-8, each with the local time, the process
// and the thread, and the file stops growing at 10 MB with a last line that
// says so. Host threads only: the buffer-switch cycle never writes here.
#include <windows.h>

#include <cstdint>
#include <initializer_list>

#include "foundation/FormatArg.h"
#include "foundation/VnHandles.h"
#include "foundation/VnString.h"

class CDiagnosticsLog
{
public:
    static constexpr wchar_t kFileName[] = L"Vantor Calyx 32.log";
    static constexpr wchar_t kProfileVariable[] = L"USERPROFILE";
    static constexpr int64_t kSizeLimitBytes = 10LL * 1024 * 1024;
    // Longest line in bytes, end of line included; a longer one is cut.
    static constexpr int kMaxLineBytes = 2048;
    // The line that ends a full log, written once.
    static constexpr char kFullLine[] = "The log has reached 10 MB; nothing more is written to it.\r\n";

    // The process's log, used by the driver.
    static CDiagnosticsLog& Instance();

    CDiagnosticsLog() = default;
    CDiagnosticsLog(const CDiagnosticsLog&) = delete;
    CDiagnosticsLog& operator=(const CDiagnosticsLog&) = delete;

    // Looks for the marker file in %USERPROFILE% and turns the log on or off
    // accordingly; whether it is on. Safe in the DLL's entry point: it only
    // reads the environment and the file's attributes.
    bool Refresh();
    bool IsOn() const { return InterlockedCompareExchange(&m_on, 0, 0) != 0; }
    // The marker's path when the log is on, otherwise empty.
    VnString Path() const;
    // Where the marker is or would be: "Vantor Calyx 32.log" in
    // %USERPROFILE%; empty without a profile folder.
    static VnString MarkerPath();
    // The control panel's switch: makes the (empty) marker file, keeping one
    // that is there, or deletes it; then looks again. Whether the log is on
    // as asked.
    bool TurnOn();
    bool TurnOff();

    // Appends one line: `pattern` filled from `args` (VnString::Format's
    // codes). Nothing happens while the log is off, or when the file has
    // gone since the last check.
    void Write(const wchar_t* pattern, std::initializer_list<FormatArg> args = {});
    // The same, stamped with `at` (local time) instead of now: a step that
    // happened before its line could be written.
    void WriteAt(const SYSTEMTIME& at, const wchar_t* pattern, std::initializer_list<FormatArg> args = {});

    // The lock every process holds while it appends a line (a named mutex
    // of the session), and how long a line waits for it.
    static constexpr wchar_t kFileLockName[] = L"Vantor Calyx 32 log append";
    static constexpr DWORD kFileLockTimeoutMs = 1000;

private:
    // The line as it goes into the file (UTF-8, stamped, cut, with its line
    // end); its length in bytes.
    static int LineBytes(const VnString& text, const SYSTEMTIME* at, char (&bytes)[kMaxLineBytes]);
    void AppendLine(const VnString& text, const SYSTEMTIME* at = nullptr);
    // The named lock, made or (when made by a process with other rights)
    // opened; null when the name belongs to another kind of object.
    static HANDLE OpenFileLock();
    // The append itself, with the file lock held: the line, or the last
    // line once the line no longer fits, or nothing after the last line.
    static void AppendLocked(const VnString& path, const char* bytes, int count);

    mutable VnCriticalSection m_lock; // guards the path
    VnString m_path;
    mutable volatile LONG m_on = 0;
    // The appends of this process while the named lock cannot be had.
    VnCriticalSection m_unnamedAppendLock;
    volatile LONG m_unlockedNoted = 0;
};
