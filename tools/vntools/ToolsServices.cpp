/*
 * Answers a host program's questions about product identity, locks, text, files and settings,
 * mostly by thin calls into Windows. Environment variables are read at the time of the call, so
 * changing one affects the next call without a reload. Text results are handed back as newly
 * allocated BSTRs that the caller must free. Named locks and discarded settings are the state kept
 * between calls, each guarded by its object's own mutex, plus a flag telling whether product
 * initialisation succeeded. Failures come back as false, -1 or fallback text, not as exceptions
 * raised here.
 */
#include "tools/vntools/ToolsServices.h"

#include <shlobj.h>

#include <cwctype>
#include <vector>

#include "player/PlayerContract.h"
#include "tools/vntools/ToolsLogger.h"
#include "tools/vntools/ToolsModule.h"

namespace vntools
{
namespace
{
// Passing the length keeps embedded nulls, and an empty text gives an empty BSTR, not a null one.
BSTR Allocate(const std::wstring& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Lowers in place, character for character, so positions found in the result also fit the original
// text. The text must not be null.
std::wstring Lower(const wchar_t* text)
{
    std::wstring out = text;
    if (!out.empty())
        CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

// A null or empty path gives the same value as a failed lookup, so both existence tests answer
// false for it.
DWORD Attributes(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path);
}
} // namespace

// --- product information ---------------------------------------------------

bool ProductInfo::Initialize(const wchar_t* productName, BSTR* errorText, int, int)
{
    bool fail = false;
    // Presence of the variable decides the failure, not its text: a variable that is set but empty
    // also fails, with an empty reason.
    std::wstring reason = EnvironmentText(L"VN_TOOLS_PRODUCT_INFO_FAIL", &fail);
    if (fail)
    {
        if (reason == L"(empty)")
            reason.clear();
        // The call replaces the string already in errorText, so the caller must pass in null or a
        // valid BSTR there, not an uninitialised pointer.
        if (errorText != nullptr)
            SysReAllocStringLen(errorText, reason.data(), static_cast<UINT>(reason.size()));
        // Clearing the flag matters after an earlier success: GetProductInfo without create then
        // returns null again.
        initialized_ = false;
        Logger().WriteLine(1, L"VnTools::ProductInfo", L"Initialize failed: " + reason);
        return false;
    }
    initialized_ = true;
    Logger().WriteLine(1, L"VnTools::ProductInfo",
                       std::wstring(L"Initialize <") + (productName ? productName : L"") + L">");
    return true;
}

HWND ProductInfo::GetRunningMainWindow()
{
    return FindWindowW(player_contract::kMainWindowClass, nullptr);
}

BSTR ProductInfo::GetExecutableName()
{
    return SysAllocString(player_contract::kExecutableName);
}

// An unknown number gives an empty BSTR, not null.
BSTR ProductInfo::GetProductText(int number)
{
    if (number == player_contract::kProductTextCommandChannel)
        return SysAllocString(player_contract::kCommandChannelBaseName);
    return SysAllocString(L"");
}

BSTR ProductInfo::GetUserDataFolder()
{
    bool present = false;
    std::wstring folder = EnvironmentText(L"VN_TOOLS_USERDATA", &present);
    // Here an empty variable counts as unset. If the application-data lookup fails too, folder
    // stays empty and so does the result.
    if (!present || folder.empty())
    {
        wchar_t appData[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData)))
            folder = WithTrailingBackslash(appData) + L"Vantor\\Generic\\";
    }
    return Allocate(WithTrailingBackslash(folder));
}

// --- named locks -----------------------------------------------------------

bool NamedLocks::Acquire(const wchar_t* name, int timeoutMs, int)
{
    if (name == nullptr || *name == L'\0')
        return false;
    // The thread id is part of the key because a Windows mutex belongs to a thread: two threads
    // using one name get separate entries and handles, and compete in the wait below.
    const auto key = std::make_pair(GetCurrentThreadId(), std::wstring(name));
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = held_.find(key);
        if (it != held_.end())
        {
            // Nested acquires only raise the count. After two, the first Release lowers it from 2
            // to 1 and keeps the mutex; the second gives it back.
            ++it->second.count;
            return true;
        }
    }
    // lock_ is not held from here until the wait ends; otherwise a waiting thread would block the
    // Release it is waiting for. No other thread can add this key meanwhile, since it holds the
    // current thread's id.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr)
        return false;
    // A negative timeout waits without limit, and 0 tests once and returns at once.
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const DWORD result = WaitForSingleObject(mutex, wait);
    // An abandoned mutex (its holder ended without releasing) is ours now.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
    {
        CloseHandle(mutex);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    held_[key] = Held{mutex, 1};
    return true;
}

void NamedLocks::Release(const wchar_t* name)
{
    if (name == nullptr)
        return;
    HANDLE mutex = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A name this thread does not hold is ignored, even when another thread holds it.
        auto it = held_.find(std::make_pair(GetCurrentThreadId(), std::wstring(name)));
        if (it == held_.end())
            return;
        if (--it->second.count > 0)
            return;
        mutex = it->second.mutex;
        held_.erase(it);
    }
    // Ownership is given up before the handle is closed, because closing alone does not release a
    // mutex that others still have open.
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

NamedLocks::~NamedLocks()
{
    // Only the owning thread can release a mutex; closing the handles is all
    // that is left to do at unload.
    for (auto& entry : held_)
        CloseHandle(entry.second.mutex);
}

// --- text search -----------------------------------------------------------

int TextService::Find(const wchar_t* text, const wchar_t* pattern, int mode)
{
    // Null input reads as not found. An empty pattern is found at 0.
    if (text == nullptr || pattern == nullptr)
        return -1;
    size_t at;
    // In the case-insensitive mode "Hello World" with "WORLD" gives 6; in other modes it gives -1.
    if (mode == tools_interface::kFindMode)
        at = Lower(text).find(Lower(pattern));
    else
        at = std::wstring(text).find(pattern);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

// --- file service ----------------------------------------------------------

bool FileService::FolderExists(const wchar_t* path)
{
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileService::FileExists(const wchar_t* path)
{
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Only the root is looked up, so missing folders further down do not matter. Nothing is created
// and write access is not tested.
bool FileService::CheckCreatable(const wchar_t* path)
{
    if (path == nullptr)
        return false;
    std::wstring p = path;
    // The long-path prefix is removed first so that one set of root rules fits both forms:
    // \\?\C:\a\b becomes C:\a\b, and \\?\UNC\srv\data\x becomes \\srv\data\x.
    if (p.compare(0, 4, L"\\\\?\\") == 0)
    {
        p.erase(0, 4);
        if (p.size() >= 4 && _wcsnicmp(p.c_str(), L"UNC\\", 4) == 0)
            p = L"\\\\" + p.substr(4);
    }
    std::wstring root;
    // The backslash after the colon is required, so C:file, which is relative to the drive's
    // current folder, is refused.
    if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && p[2] == L'\\')
        root = p.substr(0, 3);
    else if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\')
    {
        // \\server\share\ is the root of a network path.
        const size_t server = p.find(L'\\', 2);
        if (server == std::wstring::npos)
            return false;
        // The search starts behind the server name: \\srv\data\x gives the root \\srv\data\, and
        // \\srv\data without more text is taken whole.
        const size_t share = p.find(L'\\', server + 1);
        root = WithTrailingBackslash(share == std::wstring::npos ? p : p.substr(0, share));
    }
    else
        return false;
    return FolderExists(root.c_str());
}

// --- settings --------------------------------------------------------------

std::wstring SettingsFilePath()
{
    bool present = false;
    std::wstring path = EnvironmentText(L"VN_TOOLS_INI", &present);
    if (present && !path.empty())
        return path;
    return ModuleFolder() + L"VnTools.ini";
}

// The fallback is returned for an empty name, a discarded setting or an absent key. A key present
// with an empty value gives empty text instead.
BSTR SettingsStore::Read(const wchar_t* name, const wchar_t* defaultValue)
{
    const wchar_t* fallback = defaultValue != nullptr ? defaultValue : L"";
    if (name == nullptr || *name == L'\0')
        return SysAllocString(fallback);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Names are compared in lower case, matching the ini functions, which ignore case in key
        // names.
        if (discarded_.count(Lower(name)) != 0)
            return SysAllocString(fallback);
    }
    // A value the file cannot hold marks an absent key.
    static const wchar_t kAbsent[] = L"\x01\x02";
    const std::wstring file = SettingsFilePath();
    std::vector<wchar_t> buffer(4096);
    GetPrivateProfileStringW(storeName_.c_str(), name, kAbsent, buffer.data(),
                             static_cast<DWORD>(buffer.size()), file.c_str());
    if (std::wstring(buffer.data()) == kAbsent)
        return SysAllocString(fallback);
    return SysAllocString(buffer.data());
}

void SettingsStore::Discard(const wchar_t* name)
{
    if (name == nullptr || *name == L'\0')
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Marked before the file is touched, so reads through this object see the setting as
        // absent even if the file cannot be changed.
        discarded_.insert(Lower(name));
    }
    const std::wstring file = SettingsFilePath();
    // A null value deletes the key. The existence test leaves a missing file alone.
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
        WritePrivateProfileStringW(storeName_.c_str(), name, nullptr, file.c_str());
    Logger().WriteLine(1, L"VnTools::SettingsStore", L"Discarded <" + std::wstring(name) + L">");
}

// --- thread registry -------------------------------------------------------

bool ThreadRegistry::ThreadStopped(VnThread* thread)
{
    wchar_t text[64];
    swprintf(text, 64, L"Thread stopped %p", static_cast<void*>(thread));
    Logger().WriteLine(1, L"VnTools::ThreadRegistry", text);
    return true;
}

void ThreadRegistry::ThreadRemoved(VnThread* thread)
{
    wchar_t text[64];
    swprintf(text, 64, L"Thread removed %p", static_cast<void*>(thread));
    Logger().WriteLine(1, L"VnTools::ThreadRegistry", text);
}

// --- message dispatch ------------------------------------------------------

void MessageDispatcher::Dispatch(const MSG& message)
{
    // Translation comes first because it posts the character messages for key presses; without it,
    // windows would get the keys but no typed text.
    TranslateMessage(&message);
    DispatchMessageW(&message);
}
} // namespace vntools
