// The installer round trip's helper, run under Wine by scripts/install-test.sh:
//
//   vn_install_helper run            runs the command line in VN_COMMAND_LINE
//                                    exactly as written (a user's typing: no
//                                    argument quoted for it), waits for it and
//                                    prints "exit code: N" (the whole code: a
//                                    Linux exit status keeps only its low
//                                    byte); exits with 0, or 255 when it did
//                                    not start, 254 when it ran past 300 s
//   vn_install_helper pages          runs the command line in VN_COMMAND_LINE
//                                    and goes through its wizard as a user
//                                    who takes what each page proposes: on
//                                    each page, once its Next (or Finish)
//                                    button can be pressed, prints the page's
//                                    texts ("text: "), its radio buttons
//                                    ("radio: <text>: checked" or
//                                    "unchecked") and, on the page with the
//                                    details list, each line of it
//                                    ("detail: "), then presses the button;
//                                    a question box is printed ("question: ")
//                                    and answered with Cancel. A restart
//                                    choice is set to "later" before Finish,
//                                    so that the run never restarts Windows.
//                                    Prints "exit code: N" as run does
//   regsvr32.exe /s DLL              (a copy of the helper in regsvr32's
//                                    place) registers DLL as regsvr32 does,
//                                    then gives the driver's ASIO entry the
//                                    class named in VN_ASIO_CLASS_AFTER: an
//                                    ASIO entry that another program changed
//                                    between the registration and its check
//   vn_install_helper lock KEY VIEW  makes HKLM\KEY in registry view VIEW
//                                    (32 or 64) a key nobody may write to
//   vn_install_helper unlock KEY VIEW  opens it again and deletes it
#include <windows.h>
#include <commctrl.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace
{
constexpr DWORD kRunLimitMs = 300000;
constexpr int kNotStarted = 255;
constexpr int kTimedOut = 254;
constexpr int kBadArguments = 2;

// How long one text is waited for from a window of the program under test,
// how often its windows are looked at, and how long a page may take to go
// after its button was pressed before it is pressed again.
constexpr UINT kTextWaitMs = 2000;
constexpr DWORD kLookEveryMs = 200;
constexpr DWORD kPressAgainMs = 3000;
// The wizard's Next/Finish and Back buttons (a question box has no Back).
constexpr int kNextButton = 1;
constexpr int kBackButton = 3;

void PrintLine(const char* kind, const std::wstring& text)
{
    std::wstring line = text;
    for (wchar_t& c : line)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    std::printf("%s: %ls\n", kind, line.c_str());
    std::fflush(stdout);
}

// A window's text, asked of its owner (it may be another process).
std::wstring WindowText(HWND window)
{
    wchar_t text[4096] = {};
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, kTextWaitMs,
                             &copied))
        return std::wstring();
    return std::wstring(text, copied < 4096 ? copied : 4095);
}

std::wstring ClassName(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

struct ProcessWindows
{
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM context)
{
    auto* found = reinterpret_cast<ProcessWindows*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == found->processId && IsWindowVisible(window) && ClassName(window) == L"#32770")
        found->windows.push_back(window);
    return TRUE;
}

BOOL CALLBACK CollectChildren(HWND window, LPARAM context)
{
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
    return TRUE;
}

std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> children;
    EnumChildWindows(parent, CollectChildren, reinterpret_cast<LPARAM>(&children));
    return children;
}

bool IsRadioButton(HWND window)
{
    const LONG_PTR type = GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK;
    return ClassName(window) == L"Button" && (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON);
}

// The lines of a details list in another process, read through a buffer
// in that process's memory.
void PrintDetails(HWND list, HANDLE process)
{
    const LRESULT count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    constexpr SIZE_T kTextUnits = 1024;
    void* remote = VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + kTextUnits * sizeof(wchar_t),
                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (remote == nullptr)
        return;
    auto* remoteText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(LVITEMW));
    for (LRESULT i = 0; i < count; ++i)
    {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = remoteText;
        item.cchTextMax = static_cast<int>(kTextUnits);
        wchar_t text[kTextUnits] = {};
        SIZE_T moved = 0;
        if (WriteProcessMemory(process, remote, &item, sizeof item, &moved) &&
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote)) >= 0 &&
            ReadProcessMemory(process, remoteText, text, sizeof text - sizeof(wchar_t), &moved))
            PrintLine("detail", text);
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
}

// One page of the wizard whose Next button can be pressed: its texts, its
// radio buttons (a restart choice set to "later"), its details list; then
// the button.
void PressNext(HWND wizard, HWND next, HANDLE process)
{
    for (HWND child : Children(wizard))
    {
        if (!IsWindowVisible(child))
            continue;
        const std::wstring type = ClassName(child);
        if (IsRadioButton(child))
            PrintLine(SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED ? "radio checked" : "radio unchecked",
                      WindowText(child));
        else if (type == L"Static" || type == L"Edit")
        {
            const std::wstring text = WindowText(child);
            if (!text.empty())
                PrintLine("text", text);
        }
        else if (type == L"SysListView32")
            PrintDetails(child, process);
    }
    for (HWND child : Children(wizard))
        if (IsRadioButton(child) && IsWindowVisible(child))
        {
            const bool later = WindowText(child).find(L"later") != std::wstring::npos;
            SendMessageW(child, BM_SETCHECK, later ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    std::printf("press: %ls\n", WindowText(next).c_str());
    std::fflush(stdout);
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(kNextButton, BN_CLICKED), reinterpret_cast<LPARAM>(next));
}

// Looks at the program's windows once: answers a question box, or presses
// the wizard's button when it can be pressed and was not pressed on this
// page just now.
void LookAtWindows(DWORD processId, HANDLE process, HWND& answered, HWND& pressedPage, DWORD& pressedAt)
{
    ProcessWindows found{processId, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&found));
    for (HWND window : found.windows)
    {
        const HWND next = GetDlgItem(window, kNextButton);
        HWND page = nullptr;
        for (HWND child : Children(window))
            if (GetParent(child) == window && ClassName(child) == L"#32770" && IsWindowVisible(child))
                page = child;
        if (GetDlgItem(window, kBackButton) == nullptr)
        {
            // A question box: its text, then Cancel.
            if (window == answered)
                continue;
            std::wstring question;
            for (HWND child : Children(window))
                if (ClassName(child) == L"Static")
                    question += WindowText(child);
            PrintLine("question", question);
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            answered = window;
            continue;
        }
        if (page == nullptr || next == nullptr || !IsWindowEnabled(next) || !IsWindowVisible(next))
            continue;
        if (page == pressedPage && GetTickCount() - pressedAt < kPressAgainMs)
            continue;
        PressNext(window, next, process);
        pressedPage = page;
        pressedAt = GetTickCount();
    }
}

// 0 when the command line in VN_COMMAND_LINE started, else the helper's exit code.
int StartCommandLine(PROCESS_INFORMATION& process)
{
    wchar_t commandLine[32768] = {};
    const DWORD length = GetEnvironmentVariableW(L"VN_COMMAND_LINE", commandLine, 32768);
    if (length == 0 || length >= 32768)
        return kBadArguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)
               ? 0
               : kNotStarted;
}

// Waits for the process (walking its pages when asked), prints its exit
// code; ends it when it runs past the limit.
int Finish(PROCESS_INFORMATION& process, bool walkPages)
{
    DWORD exitCode = 0;
    int result = 0;
    const DWORD started = GetTickCount();
    HWND answered = nullptr;
    HWND pressedPage = nullptr;
    DWORD pressedAt = 0;
    DWORD waited = WAIT_TIMEOUT;
    while (waited == WAIT_TIMEOUT && GetTickCount() - started < kRunLimitMs)
    {
        waited = WaitForSingleObject(process.hProcess, walkPages ? kLookEveryMs : kRunLimitMs);
        if (waited == WAIT_TIMEOUT && walkPages)
            LookAtWindows(process.dwProcessId, process.hProcess, answered, pressedPage, pressedAt);
    }
    if (waited == WAIT_OBJECT_0)
    {
        GetExitCodeProcess(process.hProcess, &exitCode);
        std::printf("exit code: %lu\n", static_cast<unsigned long>(exitCode));
    }
    else
    {
        TerminateProcess(process.hProcess, kTimedOut);
        WaitForSingleObject(process.hProcess, INFINITE);
        result = kTimedOut;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

int Run(bool walkPages)
{
    PROCESS_INFORMATION process{};
    const int started = StartCommandLine(process);
    return started != 0 ? started : Finish(process, walkPages);
}

// Gives HKLM\path the security descriptor `sddl`; false when it could not.
bool SetKeySecurity(const wchar_t* path, REGSAM view, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    HKEY key = nullptr;
    bool done = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC | view, &key) == ERROR_SUCCESS)
    {
        done = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    LocalFree(descriptor);
    return done;
}

int Lock(const wchar_t* path, REGSAM view)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 1;
    RegCloseKey(key);
    // Everybody may read; nobody may write, create subkeys or delete.
    return SetKeySecurity(path, view, L"D:(D;;SDKW;;;WD)(A;;KR;;;WD)") ? 0 : 1;
}

// regsvr32's exit codes: done, the DLL did not load, it has no such export,
// the export failed.
constexpr int kRegistered = 0;
constexpr int kLoadFailed = 3;
constexpr int kNoExport = 4;
constexpr int kExportFailed = 5;

int RegisterThenChangeClass(const wchar_t* dll)
{
    wchar_t classId[64] = {};
    const DWORD length = GetEnvironmentVariableW(L"VN_ASIO_CLASS_AFTER", classId, 64);
    if (length == 0 || length >= 64)
        return kBadArguments;
    const HMODULE module = LoadLibraryW(dll);
    if (module == nullptr)
        return kLoadFailed;
    using Export = HRESULT(STDAPICALLTYPE*)();
    const auto registerServer = reinterpret_cast<Export>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    int result = registerServer == nullptr ? kNoExport : kRegistered;
    if (registerServer != nullptr && FAILED(registerServer()))
        result = kExportFailed;
    FreeLibrary(module);
    if (result == kRegistered &&
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Vantor Calyx 32", L"CLSID", REG_SZ, classId,
                        (length + 1) * sizeof(wchar_t)) != ERROR_SUCCESS)
        result = kExportFailed;
    return result;
}

int Unlock(const wchar_t* path, REGSAM view)
{
    if (!SetKeySecurity(path, view, L"D:(A;;KA;;;WD)"))
        return 1;
    return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view, 0) == ERROR_SUCCESS ? 0 : 1;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp(argv[1], L"run") == 0)
        return Run(false);
    if (argc == 2 && wcscmp(argv[1], L"pages") == 0)
        return Run(true);
    if (argc == 3 && wcscmp(argv[1], L"/s") == 0)
        return RegisterThenChangeClass(argv[2]);
    if (argc == 4 && (wcscmp(argv[3], L"32") == 0 || wcscmp(argv[3], L"64") == 0))
    {
        const REGSAM view = wcscmp(argv[3], L"64") == 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
        if (wcscmp(argv[1], L"lock") == 0)
            return Lock(argv[2], view);
        if (wcscmp(argv[1], L"unlock") == 0)
            return Unlock(argv[2], view);
    }
    return kBadArguments;
}
