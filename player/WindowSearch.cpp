#include "player/WindowSearch.h"

#include <oleauto.h>

#include <new>

#include "foundation/LoadedTools.h"
#include "player/ProcessRecord.h"
#include "foundation/ToolsInterface.h"

namespace
{
// The process snapshot's narrow-character entry (296 bytes on 32-bit Windows).
struct NarrowProcessEntry
{
    DWORD size;
    DWORD usage;
    DWORD processId;
    ULONG_PTR defaultHeapId;
    DWORD moduleId;
    DWORD threads;
    DWORD parentProcessId;
    LONG basePriority;
    DWORD flags;
    CHAR exeFile[MAX_PATH];
};
// The heap identifier is pointer-sized: 8 bytes at offset 16 on x86_64.
static_assert(sizeof(NarrowProcessEntry) == (sizeof(void*) == 8 ? 304 : 296),
              "narrow process entry is 304 bytes on 64-bit, 296 on 32-bit Windows");

constexpr DWORD kSnapshotProcesses = 0x00000002; // TH32CS_SNAPPROCESS

extern "C" {
__declspec(dllimport) HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
__declspec(dllimport) BOOL WINAPI Process32First(HANDLE snapshot, NarrowProcessEntry* entry);
__declspec(dllimport) BOOL WINAPI Process32Next(HANDLE snapshot, NarrowProcessEntry* entry);
}

// Class names are at most 256 characters.
constexpr int kClassNameUnits = 260;
// How much of an executable filter has to be found in the process's name: a
// name may be cut to its first 15 characters, a short 8.3 name holds 5.
constexpr int kFilterPrefix = 15;
constexpr int kShortNamePrefix = 5;

// The tools module's text search (a case-insensitive substring search);
// -1 when the module or its text service is absent.
int TextFind(const wchar_t* text, const wchar_t* pattern)
{
    IVnTools* tools = VnLoadedTools();
    IVnTextService* service = tools ? tools->GetTextService() : nullptr;
    return service ? service->Find(text, pattern, tools_interface::kFindMode) : -1;
}

VnString ReadWindowText(HWND window, bool className)
{
    VnString text;
    if (className)
    {
        wchar_t* buffer = text.GetBuffer(kClassNameUnits, true, false);
        const int length = GetClassNameW(window, buffer, kClassNameUnits);
        text.ReleaseBuffer(length > 0 ? length : 0);
        return text;
    }
    const int room = GetWindowTextLengthW(window) + 1;
    wchar_t* buffer = text.GetBuffer(room, true, false);
    const int length = GetWindowTextW(window, buffer, room);
    text.ReleaseBuffer(length > 0 ? length : 0);
    return text;
}

bool MatchesExecutable(HWND window, const VnString& filter)
{
    const VnString name = GetProcessExeName(window);
    if (!name.IsEmpty() && TextFind(name, filter.Left(kFilterPrefix)) >= 0)
        return true;
    return TextFind(name, L"~") >= 0 && TextFind(name, filter.Left(kShortNamePrefix)) >= 0;
}

bool Passes(HWND window, const WindowSearch& search)
{
    const wchar_t* criterion = search.className ? search.className : search.title;
    if (criterion)
    {
        const VnString text = ReadWindowText(window, search.className != nullptr);
        if (text.IsEmpty())
            return false;
        if (search.flags & WindowSearch::kContains)
        {
            if (TextFind(text, criterion) < 0)
                return false;
        }
        else if (VnString::CompareNoCase(text, criterion) != 0)
        {
            return false;
        }
    }
    if (search.flags & (WindowSearch::kCurrentProcess | WindowSearch::kCurrentThread))
    {
        DWORD processId = 0;
        const DWORD threadId = GetWindowThreadProcessId(window, &processId);
        if (processId != GetCurrentProcessId())
            return false;
        if ((search.flags & WindowSearch::kCurrentThread) && threadId != GetCurrentThreadId())
            return false;
    }
    if ((search.flags & WindowSearch::kVisible) &&
        (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_VISIBLE) == 0)
        return false;
    if (search.executableFilter && !MatchesExecutable(window, VnString(search.executableFilter)))
        return false;
    return true;
}

// The main window stored in the record counts only while it is a live
// window of the class sought that belongs to the process the record is for
// (this one: GetProcessRecord's record bears this process's id). A value
// left by a module that has gone, or planted, would otherwise hide the
// running player from the search and from the launch.
HWND StoredMainWindow(const wchar_t* className)
{
    const HWND stored = GetProcessRecord().GetMainWindow();
    if (stored == nullptr || className == nullptr || !IsWindow(stored))
        return nullptr;
    DWORD processId = 0;
    GetWindowThreadProcessId(stored, &processId);
    if (processId != GetCurrentProcessId())
        return nullptr;
    return VnString::CompareNoCase(ReadWindowText(stored, true), className) == 0 ? stored : nullptr;
}

BOOL CALLBACK TestWindow(HWND window, LPARAM context)
{
    WindowSearch& search = *reinterpret_cast<WindowSearch*>(context);
    if (!Passes(window, search))
        return TRUE;
    search.found = window;
    return FALSE;
}

// False when the list could not grow: the search then ends with the
// windows it holds (it runs on threads that must not throw, the re-link
// helper's among them).
bool AddWindow(TopLevelWindows& out, HWND window)
{
    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) == 0 || processId == 0)
        return true;
    try
    {
        out.processIds.Add(processId);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    try
    {
        out.windows.Add(window);
    }
    catch (const std::bad_alloc&)
    {
        out.processIds.RemoveAt(out.processIds.GetCount() - 1);
        return false;
    }
    return true;
}

struct CollectSearch
{
    WindowSearch search;
    TopLevelWindows* out;
    HWND stored = nullptr; // already the list's first
};

// The system hands each top-level window once; only the stored main window
// may come a second time.
BOOL CALLBACK CollectWindow(HWND window, LPARAM context)
{
    CollectSearch& collect = *reinterpret_cast<CollectSearch*>(context);
    if (window != collect.stored && Passes(window, collect.search))
        return AddWindow(*collect.out, window) ? TRUE : FALSE;
    return TRUE;
}
} // namespace

bool TopLevelWindows::HasProcess(DWORD processId) const
{
    return processId != 0 && processIds.Contains(processId);
}

void TopLevelWindows::Clear()
{
    windows.RemoveAll();
    processIds.RemoveAll();
}

int FindTopLevelWindows(const wchar_t* className, TopLevelWindows& out)
{
    out.Clear();
    if (className == nullptr || className[0] == 0)
        return 0;
    CollectSearch collect;
    collect.stored = StoredMainWindow(className);
    if (collect.stored != nullptr)
        AddWindow(out, collect.stored);
    collect.search.className = className;
    collect.out = &out;
    VnString executable;
    IVnTools* tools = VnLoadedTools();
    if (IVnProductInfo* product = tools ? tools->GetProductInfo(false) : nullptr)
    {
        if (BSTR name = product->GetExecutableName())
        {
            executable = VnString(name, static_cast<int>(SysStringLen(name)));
            SysFreeString(name);
        }
        collect.search.executableFilter = executable.c_str();
    }
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&collect));
    return out.Count();
}

HWND FindTopLevelWindow(const wchar_t* className)
{
    if (HWND stored = StoredMainWindow(className))
        return stored;
    IVnTools* tools = VnLoadedTools();
    if (IVnProductInfo* product = tools ? tools->GetProductInfo(false) : nullptr)
    {
        VnString executable;
        if (BSTR name = product->GetExecutableName())
        {
            executable = VnString(name, static_cast<int>(SysStringLen(name)));
            SysFreeString(name);
        }
        WindowSearch search;
        search.className = className;
        search.executableFilter = executable.c_str();
        return FindWindowMatching(search);
    }
    return FindWindowW(className, nullptr);
}

HWND FindWindowMatching(WindowSearch& search)
{
    if (search.className && search.className[0] == 0)
        search.className = nullptr;
    search.found = nullptr;
    EnumWindows(TestWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

VnString GetProcessExeName(HWND window)
{
    VnString name;
    HANDLE snapshot = CreateToolhelp32Snapshot(kSnapshotProcesses, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return name;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    // A window that is gone has no process; the snapshot's entry 0 (the idle
    // process) must not be taken for its owner.
    if (processId != 0)
    {
        NarrowProcessEntry entry{};
        entry.size = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        {
            if (entry.processId == processId)
            {
                entry.exeFile[MAX_PATH - 1] = 0;
                name.SetFromANSI(entry.exeFile);
                break;
            }
        }
    }
    CloseHandle(snapshot);
    return name;
}
