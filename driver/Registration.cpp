#include "driver/Registration.h"

#include "driver/DriverIdentity.h"
#include "foundation/ModuleInstance.h"

#include <cstddef>
#include <cwchar>
#include <initializer_list>

namespace
{
// Read, set value, create subkey; no registry-view flag, so a 32-bit process
// works in its own view.
constexpr REGSAM kKeyAccess = KEY_READ | KEY_WRITE;
static_assert(kKeyAccess == 0x2001F);

constexpr wchar_t kClassesPrefix[] = L"CLSID\\";
constexpr wchar_t kInprocServerSubkey[] = L"InprocServer32";
constexpr wchar_t kThreadingModelValue[] = L"ThreadingModel";
constexpr wchar_t kApartment[] = L"Apartment";
constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
constexpr wchar_t kClsidValue[] = L"CLSID";
constexpr wchar_t kDescriptionValue[] = L"Description";
// The previous generation of this driver, removed on registration.
constexpr wchar_t kOldDriverName[] = L"Vantor Calyx 23";

constexpr DWORD kModulePathChars = 2080;
constexpr DWORD kSubkeyNameChars = 256;

// Closes a key at the end of its scope.
class RegKey
{
public:
    RegKey() = default;
    ~RegKey()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    bool Create(HKEY parent, const wchar_t* path)
    {
        return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, kKeyAccess,
                               nullptr, &m_key, nullptr)
               == ERROR_SUCCESS;
    }
    bool Open(HKEY parent, const wchar_t* path)
    {
        return RegOpenKeyExW(parent, path, 0, kKeyAccess, &m_key) == ERROR_SUCCESS;
    }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// REG_SZ; the byte count includes the terminating zero.
void SetText(HKEY key, const wchar_t* name, const wchar_t* text)
{
    const DWORD bytes = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

// A key path joined from a prefix, an optional separator and a name; all
// parts are this module's own constants, so the buffer always suffices.
constexpr std::size_t kKeyPathChars = 128;

struct KeyPath
{
    wchar_t text[kKeyPathChars];
};

KeyPath JoinKeyPath(const wchar_t* prefix, const wchar_t* separator,
                                   const wchar_t* name)
{
    KeyPath path{};
    std::size_t used = 0;
    for (const wchar_t* part : {prefix, separator, name})
        for (; *part != L'\0' && used + 1 < kKeyPathChars; ++part)
            path.text[used++] = *part;
    path.text[used] = L'\0';
    return path;
}

// Full path of this DLL (of the executable when no instance is recorded); an
// empty text when it does not fit.
void ModulePath(wchar_t (&path)[kModulePathChars])
{
    const DWORD length = GetModuleFileNameW(VnGetAppInstance(), path, kModulePathChars);
    if (length == 0 || length >= kModulePathChars)
        path[0] = L'\0';
}
} // namespace

LONG DeleteSubKeyTree(HKEY parent, const wchar_t* name)
{
    if (parent == nullptr)
        return ERROR_SUCCESS;
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(parent, name, 0, kKeyAccess, &key);
    if (opened != ERROR_SUCCESS)
        return opened;
    // Index 0 every time: each successful deletion removes the first child.
    wchar_t child[kSubkeyNameChars];
    while (RegEnumKeyW(key, 0, child, kSubkeyNameChars) == ERROR_SUCCESS)
    {
        const LONG result = DeleteSubKeyTree(key, child);
        if (result != ERROR_SUCCESS)
        {
            RegCloseKey(key);
            return result;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name);
}

HRESULT RegisterServer()
{
    const auto classKeyPath = JoinKeyPath(kClassesPrefix, L"", kDriverClassIdText);
    {
        RegKey classKey;
        if (classKey.Create(HKEY_CLASSES_ROOT, classKeyPath.text))
        {
            SetText(classKey.Get(), nullptr, kDriverName);
            RegKey server;
            if (server.Create(classKey.Get(), kInprocServerSubkey))
            {
                wchar_t modulePath[kModulePathChars];
                ModulePath(modulePath);
                SetText(server.Get(), nullptr, modulePath);
                SetText(server.Get(), kThreadingModelValue, kApartment);
            }
        }
    }

    const auto driverKeyPath = JoinKeyPath(kAsioKey, L"\\", kDriverName);
    RegKey driverKey;
    if (driverKey.Create(HKEY_LOCAL_MACHINE, driverKeyPath.text))
    {
        SetText(driverKey.Get(), kClsidValue, kDriverClassIdText);
        SetText(driverKey.Get(), kDescriptionValue, kDriverName);
    }
    RegKey asio;
    if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey))
        DeleteSubKeyTree(asio.Get(), kOldDriverName);
    return S_OK;
}

HRESULT UnregisterServer()
{
    {
        RegKey classes;
        if (classes.Open(HKEY_CLASSES_ROOT, L"CLSID"))
            DeleteSubKeyTree(classes.Get(), kDriverClassIdText);
    }
    RegKey asio;
    if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey))
    {
        DeleteSubKeyTree(asio.Get(), kDriverName);
        DeleteSubKeyTree(asio.Get(), kOldDriverName);
    }
    return S_OK;
}
