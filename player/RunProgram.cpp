#include "player/RunProgram.h"

#include <windows.h>
#include <shellapi.h>

#include "foundation/VnLog.h"
#include "foundation/VnStringArray.h"

namespace
{
static_assert(sizeof(SHELLEXECUTEINFOW) == (sizeof(void*) == 8 ? 112 : 60),
              "the shell's launch record on 64-bit or 32-bit Windows");

// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS: the
// process handle is returned, the shell finishes before it returns (so the
// caller's thread may end soon after), no zone check. SEE_MASK_FLAG_NO_UI
// as well: a failed launch inside a host must not raise the shell's error
// dialog; the failure is reported by the result alone.
constexpr ULONG kLaunchMask = 0x00000040u | 0x00000100u | 0x00800000u | 0x00000400u;
// Instance values up to 32 are the shell's error codes.
constexpr INT_PTR kLastShellError = 32;
constexpr wchar_t kCategory[] = L"RunProgram";

// A drive path ("C:\...") or a network path ("\\server\..."). Anything else
// would make the shell search the working folder and the search path, so a
// program of that name planted there could run in the user's session.
bool IsFullPath(const VnString& path)
{
    const int length = path.GetLength();
    if (length >= 3 && path[1] == L':' && path[2] == L'\\')
        return true;
    return length >= 3 && path[0] == L'\\' && path[1] == L'\\';
}
} // namespace

bool RunProgram(const VnString& path, const VnStringArray* arguments, const LaunchOptions& options,
                unsigned long* systemError)
{
    VnTimedLog scope("RunProgram");
    unsigned long ignored = 0;
    unsigned long& error = systemError != nullptr ? *systemError : ignored;
    error = 0;
    VnString parameters;
    if (arguments && arguments->GetCount() > 0)
        parameters = arguments->Join(L" ");
    if (path.IsEmpty() || !IsFullPath(path))
    {
        error = ERROR_BAD_PATHNAME;
        return false;
    }
    LogMessage(kCategory, L"Filename: %s / Parameters: %s", {path, parameters});

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = kLaunchMask;
    info.hwnd = nullptr;
    info.lpVerb = nullptr;
    info.lpFile = path.c_str();
    // An empty text, not none, when there are no arguments.
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    LogMessage(kCategory, L"Performing ShellExecute...");
    // The outcome is read from the instance value, not from the return value.
    const BOOL launched = ShellExecuteExW(&info);
    const DWORD lastError = launched ? 0 : GetLastError();

    const INT_PTR instance = reinterpret_cast<INT_PTR>(info.hInstApp);
    if (instance <= kLastShellError)
    {
        // The shell's own codes below 32 that name a file, a path, access or
        // memory are the system's codes of the same number.
        error = lastError != 0 ? lastError : instance > 0 ? static_cast<DWORD>(instance) : ERROR_GEN_FAILURE;
        LogMessage(kCategory, L"Failed to start (error %d)", {static_cast<int>(instance)});
        if (info.hProcess)
            CloseHandle(info.hProcess);
        return false;
    }
    if (info.hProcess)
    {
        LogMessage(kCategory, L"Running process...");
        CloseHandle(info.hProcess);
    }
    return true;
}
