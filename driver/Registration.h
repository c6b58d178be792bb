#pragma once
// The registry entries that make the driver findable: HKCR\CLSID\{class id}
// leads to this DLL, HKLM\SOFTWARE\ASIO\<driver name> names the class.
#include <windows.h>

#include "foundation/VnString.h"

namespace registration
{
// Read, set value, create subkey: the access of every open and create. No
// registry-view flag, so a 32-bit process works in its own view.
inline constexpr REGSAM kKeyAccess = 0x2001F;
// The view bits (KEY_WOW64_64KEY, KEY_WOW64_32KEY) handed on to child keys.
inline constexpr REGSAM kViewFlagsMask = 0x300;
// Subkey names are read into a buffer of this many characters.
inline constexpr DWORD kSubkeyNameChars = 256;

inline constexpr wchar_t kClassesKey[] = L"CLSID";
inline constexpr wchar_t kClassesPrefix[] = L"CLSID\\";
inline constexpr wchar_t kInprocServerKey[] = L"InprocServer32";
inline constexpr wchar_t kThreadingModelValue[] = L"ThreadingModel";
// Host calls are serialised inside the driver object, so COM hands hosts of
// either kind of apartment the object itself (no proxy exists for IASIO).
inline constexpr wchar_t kBothThreadingModels[] = L"Both";
inline constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
inline constexpr wchar_t kAsioPrefix[] = L"SOFTWARE\\ASIO\\";
inline constexpr wchar_t kClsidValue[] = L"CLSID";
inline constexpr wchar_t kDescriptionValue[] = L"Description";
// The previous generation of this driver, removed on registration.
inline constexpr wchar_t kOldDriverName[] = L"Vantor Calyx 23";
} // namespace registration

// An open registry key and the view flags its children are opened with. The
// key is closed with the wrapper (predefined root keys are never closed).
class RegistrationKey
{
public:
    RegistrationKey() = default;
    // Takes over `key`.
    RegistrationKey(HKEY key, REGSAM viewFlags) : m_key(key), m_viewFlags(viewFlags) {}
    ~RegistrationKey() { Close(); }
    RegistrationKey(const RegistrationKey&) = delete;
    RegistrationKey& operator=(const RegistrationKey&) = delete;

    // Create (or open) and open `parent`\`path` with the registration access;
    // the Windows error code, 0 on success. `created` (when given) tells
    // whether the key was made by this call.
    LONG Create(HKEY parent, const wchar_t* path, bool* created = nullptr);
    LONG Open(HKEY parent, const wchar_t* path);
    void Close();
    // Gives the key up without closing it.
    HKEY Detach()
    {
        HKEY key = m_key;
        m_key = nullptr;
        return key;
    }

    HKEY Get() const { return m_key; }
    REGSAM ViewFlags() const { return m_viewFlags; }
    bool IsOpen() const { return m_key != nullptr; }

    // REG_SZ; the byte count includes the terminating zero. The Windows error
    // code, 0 on success; ERROR_INVALID_HANDLE without a key.
    LONG SetText(const wchar_t* name, const wchar_t* text) const;

    // Deletes the subkey `name` with everything below it, depth first. 0 on
    // success (and when this wrapper holds no key), else the Windows error of
    // the first key that could not be deleted: the children deleted before it
    // stay deleted, the rest of the tree stays in place.
    LONG DeleteSubKeyTree(const wchar_t* name) const;

private:
    HKEY m_key = nullptr;
    REGSAM m_viewFlags = 0;
};

// The driver's class identifier in its registry form, {8-4-4-4-12} upper-case.
VnString DriverClassIdText();

// Writes the entries; values are written only under keys that could be
// created or opened. S_OK when every entry was written, else the registry's
// error of the first one that was not, as an HRESULT (what regsvr32 reports).
// The previous generation's key is removed where it can be; a part of it that
// stays is not this driver's entry and does not fail the registration.
HRESULT RegisterServer();

// Whose file the class's InprocServer32 path names, seen from `thisModule`:
// this DLL (by name or, for another spelling of the path, by file identity),
// another copy that exists, or none (no path, or no file there). The path is
// read as Windows reads it: one pair of quotes around it is not part of it,
// and a REG_EXPAND_SZ value's %VARIABLE% references are expanded first.
enum class RegisteredServer
{
    none,
    thisFile,
    otherCopy,
};
enum class ServerPathType
{
    text,       // REG_SZ
    expandable, // REG_EXPAND_SZ
};
RegisteredServer ClassServerOwner(const VnString& registeredPath, const VnString& thisModule,
                                  ServerPathType type = ServerPathType::text);

// The file a registered server path names: quotes around it removed, a
// REG_EXPAND_SZ value expanded.
VnString ServerPathFile(const VnString& registeredPath, ServerPathType type);

// Removes the entries with everything below them, unless the class names
// another existing copy of the DLL: then the class and the ASIO entry stay
// (the previous generation's key goes where it can, as on registration).
// S_OK when none of this driver's entries is left that had to go (also when
// there was nothing to remove), else the error that kept the first one, as an
// HRESULT.
HRESULT UnregisterServer();

// DeleteSubKeyTree under `parent` in the process's own registry view. A null
// parent does nothing and returns 0.
LONG DeleteSubKeyTree(HKEY parent, const wchar_t* name);
