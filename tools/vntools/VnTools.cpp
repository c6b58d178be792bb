// The tools-module stand-in's interface object and its one export.
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ToolsInterface.h"
#include "tools/vntools/ToolsLogger.h"
#include "tools/vntools/ToolsModule.h"
#include "tools/vntools/ToolsServices.h"

namespace vntools
{
// Looks the module up by the address of this very function, so the answer is the DLL's folder and
// not that of the host program. The reference count is left unchanged, so no matching FreeLibrary
// is needed.
std::wstring ModuleFolder()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ModuleFolder), &self);
    std::vector<wchar_t> path(2080);
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    // A result as long as the buffer means the path was cut off; an empty text is returned then,
    // as on failure.
    if (n == 0 || n >= path.size())
        return {};
    std::wstring folder(path.data(), n);
    const size_t slash = folder.find_last_of(L'\\');
    // Keeps the backslash: C:\a\b.dll gives C:\a\.
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

std::wstring EnvironmentText(const wchar_t* name, bool* present)
{
    // Cleared first, since an error left by an earlier call could make an existing variable look
    // absent when the size is 0.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    const bool isSet = size != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (present != nullptr)
        *present = isSet;
    if (size == 0)
        return {};
    // The size includes the terminator. For "abc" it is 4, and the second call returns 3, the
    // length without it.
    std::vector<wchar_t> buffer(size + 1);
    const DWORD n = GetEnvironmentVariableW(name, buffer.data(), size + 1);
    // If the variable grew between the two calls, n is the larger size now needed and the buffer
    // is not valid, so the result is empty.
    return std::wstring(buffer.data(), n <= size ? n : 0);
}

std::wstring WithTrailingBackslash(std::wstring folder)
{
    while (folder.size() > 1 && folder.back() == L'\\' && folder[folder.size() - 2] == L'\\')
        folder.pop_back();
    if (!folder.empty() && folder.back() != L'\\')
        folder.push_back(L'\\');
    return folder;
}

namespace
{
// Attach with flag 1 and caller 0x400000 reads "Attach (flag 1, caller 00400000)".
std::wstring Describe(const wchar_t* what, unsigned value, HINSTANCE caller)
{
    // The caller as eight upper-case hexadecimal digits, so tests can match it.
    wchar_t text[128];
    swprintf(text, 128, L"%ls (flag %u, caller %08lX)", what, value,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(caller)));
    return text;
}

// The object behind the interface. It owns the services as members and returns plain pointers to
// them, so callers must not delete them or use them after the DLL unloads. The lifecycle calls
// only write log lines; no attach count is kept.
class Tools final : public IVnTools
{
public:
    void Attach(unsigned char flag, HINSTANCE caller) override
    {
        Logger().WriteLine(1, L"VnTools", Describe(L"Attach", flag, caller));
    }
    void Detach(unsigned char flag, HINSTANCE caller) override
    {
        Logger().WriteLine(1, L"VnTools", Describe(L"Detach", flag, caller));
    }
    void NotifyUnloading(HINSTANCE caller) override
    {
        Logger().WriteLine(1, L"VnTools", Describe(L"NotifyUnloading", 0, caller));
    }
    void FinishInitialization(int value) override
    {
        Logger().WriteLine(1, L"VnTools",
                           Describe(L"FinishInitialization", static_cast<unsigned>(value), nullptr));
    }
    void FoldersChanged() override { Logger().WriteLine(1, L"VnTools", L"FoldersChanged"); }

    // A first caller passes create as true and gets the object before it is initialised, in order
    // to call Initialize on it. With create false the result is null until that has succeeded.
    IVnProductInfo* GetProductInfo(bool create) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (create)
            productInfoCreated_ = true;
        // An object whose initialisation failed counts as absent to later askers.
        if (!productInfoCreated_ || (!create && !productInfo_.IsInitialized()))
            return nullptr;
        return &productInfo_;
    }
    IVnLogger* GetLogger() override { return &Logger(); }
    IVnNamedLocks* GetNamedLocks() override { return &locks_; }
    IVnTextService* GetTextService() override { return &text_; }
    IVnFileService* GetFileService() override { return &files_; }
    IVnSettingsStore* GetSettingsStore(const wchar_t* storeName) override
    {
        if (storeName == nullptr || *storeName == L'\0')
            return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        // The lower-case key makes "Main" and "MAIN" share one store, and so one list of discarded
        // settings. The spelling of the first request becomes the store's section name.
        std::wstring key = storeName;
        CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
        auto& slot = stores_[key];
        if (!slot)
            slot = std::make_unique<SettingsStore>(storeName);
        return slot.get();
    }
    IVnThreadRegistry* GetThreadRegistry() override { return &threads_; }
    IVnMessageDispatcher* GetMessageDispatcher() override { return &dispatcher_; }

private:
    // Guards productInfoCreated_ and stores_; the services do their own locking where they need
    // it.
    std::mutex lock_;
    bool productInfoCreated_ = false;
    ProductInfo productInfo_;
    NamedLocks locks_;
    TextService text_;
    FileService files_;
    // Stores are held by pointer, so an address handed out stays valid as others are added. None
    // is removed before unload.
    std::map<std::wstring, std::unique_ptr<SettingsStore>> stores_;
    ThreadRegistry threads_;
    MessageDispatcher dispatcher_;
};

// The single instance, shared by all callers of the export and destroyed with the module, which
// also closes lock handles still held.
Tools g_tools;
} // namespace
} // namespace vntools

// The module's only export. A caller built for another interface version gets
// nothing; VN_TOOLS_REFUSE (set and not empty) makes the module offer nothing
// at all, which tests use to see a module without an interface.
extern "C" IVnTools* __cdecl GetVnToolsDLL(unsigned long version)
{
    // The version must match exactly; a newer or older one gets null.
    if (version != tools_interface::kInterfaceVersion)
        return nullptr;
    if (!vntools::EnvironmentText(L"VN_TOOLS_REFUSE").empty())
        return nullptr;
    return &vntools::g_tools;
}
