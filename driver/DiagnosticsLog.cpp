#include "driver/DiagnosticsLog.h"

#include <cstring>

namespace
{
constexpr wchar_t kUnlockedNote[] =
    L"log: the name \"%s\" belongs to another kind of object; lines are appended without the lock of all processes";

// The process's log: constructed with the DLL's static objects, before its
// entry point first runs.
CDiagnosticsLog theLog;

bool IsRegularFile(const VnString& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether the file already ends with the full line (another process, or an
// earlier run, filled it).
bool EndsWithFullLine(HANDLE file, int64_t size)
{
    constexpr DWORD kLength = sizeof(CDiagnosticsLog::kFullLine) - 1;
    if (size < kLength)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = size - kLength;
    char tail[kLength] = {};
    DWORD read = 0;
    OVERLAPPED where = {};
    where.Offset = at.LowPart;
    where.OffsetHigh = static_cast<DWORD>(at.HighPart);
    return ReadFile(file, tail, kLength, &read, &where) && read == kLength &&
           std::memcmp(tail, CDiagnosticsLog::kFullLine, kLength) == 0;
}
} // namespace

CDiagnosticsLog& CDiagnosticsLog::Instance()
{
    return theLog;
}

VnString CDiagnosticsLog::MarkerPath()
{
    VnString path;
    wchar_t profile[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(kProfileVariable, profile, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
    {
        path = profile;
        if (!path.EndsWithBackslash())
            path += L'\\';
        path += kFileName;
    }
    return path;
}

bool CDiagnosticsLog::TurnOn()
{
    const VnString path = MarkerPath();
    if (!path.IsEmpty())
    {
        // OPEN_ALWAYS: a log that is there keeps its lines.
        const VnHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    return Refresh();
}

bool CDiagnosticsLog::TurnOff()
{
    const VnString path = MarkerPath();
    if (!path.IsEmpty() && IsRegularFile(path))
        DeleteFileW(path.c_str());
    return !Refresh();
}

bool CDiagnosticsLog::Refresh()
{
    const VnString path = MarkerPath();
    const bool on = !path.IsEmpty() && IsRegularFile(path);
    VnCriticalSectionGuard guard(m_lock);
    m_path = on ? path : VnString();
    InterlockedExchange(&m_on, on ? 1 : 0);
    return on;
}

VnString CDiagnosticsLog::Path() const
{
    VnCriticalSectionGuard guard(m_lock);
    return m_path;
}

void CDiagnosticsLog::Write(const wchar_t* pattern, std::initializer_list<FormatArg> args)
{
    if (!IsOn())
        return;
    VnString text;
    text.FormatList(pattern, args.begin(), static_cast<int>(args.size()));
    AppendLine(text);
}

void CDiagnosticsLog::WriteAt(const SYSTEMTIME& at, const wchar_t* pattern, std::initializer_list<FormatArg> args)
{
    if (!IsOn())
        return;
    VnString text;
    text.FormatList(pattern, args.begin(), static_cast<int>(args.size()));
    // A step that never ran has no time; its line takes the time of writing.
    AppendLine(text, at.wYear != 0 ? &at : nullptr);
}

int CDiagnosticsLog::LineBytes(const VnString& text, const SYSTEMTIME* at, char (&bytes)[kMaxLineBytes])
{
    SYSTEMTIME now = {};
    if (at != nullptr)
        now = *at;
    else
        GetLocalTime(&now);
    VnString line;
    line.Format(L"%04d-%02d-%02d ", now.wYear, now.wMonth, now.wDay);
    line.Append(VnString::Formatted(L"%02d:%02d:%02d.", now.wHour, now.wMinute, now.wSecond));
    line.Append(VnString::Formatted(L"%03d [process %u, thread %u] ", now.wMilliseconds, GetCurrentProcessId(),
                                    GetCurrentThreadId()));
    line.Append(text);

    // A UTF-16 unit takes at most 3 bytes of UTF-8, so a line cut to this
    // many units always fits; a surrogate pair is never split.
    constexpr int kEndBytes = 2;
    constexpr int kMaxUnits = (kMaxLineBytes - kEndBytes) / 3;
    int units = line.GetLength() < kMaxUnits ? line.GetLength() : kMaxUnits;
    if (units > 0 && units < line.GetLength() && IS_HIGH_SURROGATE(line.c_str()[units - 1]))
        --units;
    int count = units == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, line.c_str(), units, bytes, kMaxLineBytes - kEndBytes,
                                                 nullptr, nullptr);
    if (count < 0 || count > kMaxLineBytes - kEndBytes)
        count = 0;
    bytes[count++] = '\r';
    bytes[count++] = '\n';
    return count;
}

void CDiagnosticsLog::AppendLine(const VnString& text, const SYSTEMTIME* at)
{
    char bytes[kMaxLineBytes];
    const int count = LineBytes(text, at, bytes);

    // The local lock guards the path only: the wait for the named lock
    // below holds none, so that this process's threads wait for another
    // process side by side rather than one after the other.
    const VnString path = Path();
    if (path.IsEmpty())
        return;
    // Every process with the driver loaded appends to the same file: the
    // named lock makes each append, with its look at the size, one step
    // among all of them, so that no line is torn or lost and nothing
    // follows the last line. A lock that is not had within its limit drops
    // the line rather than hold the host. One that a process left behind
    // when it ended (abandoned) is taken: nobody else holds it now.
    // (Made for each line like the file's handle, so that nothing of the
    // log stays open between lines.)
    const VnHandle fileLock(OpenFileLock());
    if (!fileLock)
    {
        // The name belongs to another kind of object: the line is still
        // appended, in one write, with this process's own lock; the log says
        // once why lines of several processes may then pass its limit.
        VnCriticalSectionGuard guard(m_unnamedAppendLock);
        if (InterlockedExchange(&m_unlockedNoted, 1) == 0)
        {
            char note[kMaxLineBytes];
            const int noteBytes = LineBytes(VnString::Formatted(kUnlockedNote, kFileLockName), nullptr, note);
            AppendLocked(path, note, noteBytes);
        }
        AppendLocked(path, bytes, count);
        return;
    }
    const DWORD waited = WaitForSingleObject(fileLock.Get(), kFileLockTimeoutMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
        return;
    AppendLocked(path, bytes, count);
    ReleaseMutex(fileLock.Get());
}

HANDLE CDiagnosticsLog::OpenFileLock()
{
    HANDLE lock = CreateMutexW(nullptr, FALSE, kFileLockName);
    // A mutex made by a process with other rights may be opened for
    // waiting although it cannot be created anew.
    if (lock == nullptr)
        lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kFileLockName);
    return lock;
}

void CDiagnosticsLog::AppendLocked(const VnString& path, const char* bytes, int count)
{
    // Opened for each line and only if it exists: the user may delete the
    // file at any time, and the driver never creates it.
    VnHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.Get(), &size))
        return;
    constexpr int kFullBytes = sizeof(kFullLine) - 1;
    // Only a file this near the limit can end with the last line already:
    // it is written only when a line no longer fits.
    if (size.QuadPart + kMaxLineBytes + kFullBytes > kSizeLimitBytes && EndsWithFullLine(file.Get(), size.QuadPart))
        return;
    DWORD written = 0;
    if (size.QuadPart + count + kFullBytes <= kSizeLimitBytes)
        WriteFile(file.Get(), bytes, static_cast<DWORD>(count), &written, nullptr);
    else if (size.QuadPart + kFullBytes <= kSizeLimitBytes)
        WriteFile(file.Get(), kFullLine, kFullBytes, &written, nullptr);
}
