#include "driver/Registration.h"

#include <cwchar>

#include "driver/DriverIdentity.h"
#include "foundation/VnFileSystem.h"
#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "foundation/VnRegistryKey.h"

using namespace registration;

namespace
{
bool IsPredefinedKey(HKEY key)
{
    // The predefined handles are the values 0x80000000 to 0x8000000F.
    return (reinterpret_cast<ULONG_PTR>(key) & 0xFFFFFFF0u) == 0x80000000u;
}

VnString Joined(const wchar_t* prefix, const VnString& name, const wchar_t* suffix = L"")
{
    VnString path(prefix);
    path.Append(name);
    path.Append(suffix);
    return path;
}
// The volume and index that identify an existing file whatever name (case,
// short or long form) leads to it; false when it cannot be opened.
bool FileIdentity(const VnString& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // No access asked: only the attributes are read, so a DLL loaded by any
    // process can still be opened.
    const VnHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    return file && GetFileInformationByHandle(file.Get(), &info) != FALSE;
}

bool SameFile(const VnString& a, const VnString& b)
{
    if (a.EqualsNoCase(b.c_str()))
        return true;
    BY_HANDLE_FILE_INFORMATION first = {};
    BY_HANDLE_FILE_INFORMATION second = {};
    return FileIdentity(a, first) && FileIdentity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// The first failure of a series of registry calls; later ones are still made.
class FirstFailure
{
public:
    LONG operator()(LONG status)
    {
        if (status != ERROR_SUCCESS && m_status == ERROR_SUCCESS)
            m_status = status;
        return status;
    }
    HRESULT Result() const { return m_status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(m_status); }

private:
    LONG m_status = ERROR_SUCCESS;
};

bool KeyIsGone(HKEY root, const VnString& path)
{
    // Values only: a key locked against change may still be read.
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    return status == ERROR_FILE_NOT_FOUND;
}

// Deletes root\parent\name with everything below it. 0 when it is not there
// afterwards (also when it never was), else the error that kept it.
LONG RemoveEntry(HKEY root, const wchar_t* parent, const wchar_t* name)
{
    RegistrationKey parentKey;
    LONG status = parentKey.Open(root, parent);
    if (status == ERROR_SUCCESS)
        status = parentKey.DeleteSubKeyTree(name);
    if (status == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    // Not found, or a parent that cannot be opened for change while the
    // entry below it does not exist: nothing was there to remove.
    return KeyIsGone(root, Joined(parent, VnString(L"\\"), name)) ? ERROR_SUCCESS : status;
}
// What one registration wrote, so that a failure part-way can take all of
// it back: the keys it made are deleted, the values it changed in keys that
// were there before get their old text again (or go, when they were new).
class WrittenEntries
{
public:
    WrittenEntries() = default;
    WrittenEntries(const WrittenEntries&) = delete;
    WrittenEntries& operator=(const WrittenEntries&) = delete;

    LONG CreateKey(RegistrationKey& key, HKEY root, const VnString& path)
    {
        bool created = false;
        const LONG status = key.Create(root, path.c_str(), &created);
        if (created && m_keyCount < kMaxEntries)
            m_keys[m_keyCount++] = {root, path};
        return status;
    }
    // `name` null: the key's default value.
    LONG SetText(const RegistrationKey& key, HKEY root, const VnString& path, const wchar_t* name, const wchar_t* text)
    {
        if (!MadeHere(root, path) && m_valueCount < kMaxEntries)
        {
            OldValue& old = m_values[m_valueCount++];
            old.root = root;
            old.path = path;
            old.isDefault = name == nullptr;
            old.name = name != nullptr ? VnString(name) : VnString();
            old.existed = ReadText(key.Get(), name, old.type, old.text);
        }
        return key.SetText(name, text);
    }
    void TakeBack()
    {
        for (int i = m_valueCount - 1; i >= 0; --i)
        {
            const OldValue& old = m_values[i];
            RegistrationKey key;
            if (key.Open(old.root, old.path.c_str()) != ERROR_SUCCESS)
                continue;
            const wchar_t* name = old.isDefault ? nullptr : old.name.c_str();
            if (!old.existed)
                RegDeleteValueW(key.Get(), name);
            else
                RegSetValueExW(key.Get(), name, 0, old.type, reinterpret_cast<const BYTE*>(old.text.c_str()),
                               static_cast<DWORD>((old.text.GetLength() + 1) * sizeof(wchar_t)));
        }
        for (int i = m_keyCount - 1; i >= 0; --i)
            DeleteSubKeyTree(m_keys[i].root, m_keys[i].path.c_str());
        m_valueCount = 0;
        m_keyCount = 0;
    }

private:
    // Registration makes three keys and writes five values.
    static constexpr int kMaxEntries = 8;
    struct MadeKey
    {
        HKEY root = nullptr;
        VnString path;
    };
    struct OldValue
    {
        HKEY root = nullptr;
        VnString path;
        bool isDefault = false;
        VnString name;
        bool existed = false;
        DWORD type = REG_SZ;
        VnString text;
    };

    bool MadeHere(HKEY root, const VnString& path) const
    {
        for (int i = 0; i < m_keyCount; ++i)
            if (m_keys[i].root == root && m_keys[i].path.EqualsNoCase(path.c_str()))
                return true;
        return false;
    }
    // A text value as it is now; false when there is none. A value of
    // another type counts as none: registration writes texts only.
    static bool ReadText(HKEY key, const wchar_t* name, DWORD& type, VnString& text)
    {
        DWORD bytes = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        const int units = static_cast<int>(bytes / sizeof(wchar_t)) + 1;
        wchar_t* buffer = text.GetBuffer(units);
        DWORD got = static_cast<DWORD>(units * sizeof(wchar_t));
        const LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got);
        int length = status == ERROR_SUCCESS ? static_cast<int>(got / sizeof(wchar_t)) : 0;
        if (length > units - 1)
            length = units - 1;
        while (length > 0 && buffer[length - 1] == L'\0')
            --length;
        text.ReleaseBuffer(length);
        return status == ERROR_SUCCESS;
    }

    MadeKey m_keys[kMaxEntries];
    int m_keyCount = 0;
    OldValue m_values[kMaxEntries];
    int m_valueCount = 0;
};
} // namespace

VnString ServerPathFile(const VnString& registeredPath, ServerPathType type)
{
    VnString path = registeredPath;
    if (type == ServerPathType::expandable)
    {
        // The count includes the terminating zero. A reference to a variable
        // that is not set stays as written, as Windows leaves it.
        const DWORD units = ExpandEnvironmentStringsW(registeredPath.c_str(), nullptr, 0);
        if (units > 1)
        {
            VnString expanded;
            wchar_t* buffer = expanded.GetBuffer(static_cast<int>(units));
            const DWORD written = ExpandEnvironmentStringsW(registeredPath.c_str(), buffer, units);
            expanded.ReleaseBuffer(written > 0 && written <= units ? static_cast<int>(written) - 1 : 0);
            if (written > 0 && written <= units)
                path = expanded;
        }
    }
    path.Trim();
    // Some tools write the path in quotes, as on a command line.
    if (path.GetLength() >= 2 && path[0] == L'"' && path[path.GetLength() - 1] == L'"')
    {
        path = path.Mid(1, path.GetLength() - 2);
        path.Trim();
    }
    return path;
}

RegisteredServer ClassServerOwner(const VnString& registeredPath, const VnString& thisModule, ServerPathType type)
{
    const VnString file = ServerPathFile(registeredPath, type);
    if (file.IsEmpty())
        return RegisteredServer::none;
    if (SameFile(file, thisModule))
        return RegisteredServer::thisFile;
    // A path that leads to no file is a stale entry nobody else can use.
    if (!FileExists(file, false))
        return RegisteredServer::none;
    return RegisteredServer::otherCopy;
}

LONG RegistrationKey::Create(HKEY parent, const wchar_t* path, bool* created)
{
    Close();
    DWORD disposition = 0;
    const LONG status = RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, kKeyAccess | m_viewFlags,
                                        nullptr, &m_key, &disposition);
    if (created != nullptr)
        *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    return status;
}

LONG RegistrationKey::Open(HKEY parent, const wchar_t* path)
{
    Close();
    return RegOpenKeyExW(parent, path, 0, kKeyAccess | m_viewFlags, &m_key);
}

void RegistrationKey::Close()
{
    if (m_key != nullptr && !IsPredefinedKey(m_key))
        RegCloseKey(m_key);
    m_key = nullptr;
}

LONG RegistrationKey::SetText(const wchar_t* name, const wchar_t* text) const
{
    if (m_key == nullptr)
        return ERROR_INVALID_HANDLE;
    const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    return RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

LONG RegistrationKey::DeleteSubKeyTree(const wchar_t* name) const
{
    if (m_key == nullptr)
        return ERROR_SUCCESS;
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExW(m_key, name, 0, m_viewFlags | kKeyAccess, &opened);
    if (status != ERROR_SUCCESS)
        return status;
    const RegistrationKey subkey(opened, m_viewFlags & kViewFlagsMask);
    // Index 0 every time: each successful deletion removes the first child.
    // Any enumeration error ends the walk; normally it is the end of the children.
    wchar_t child[kSubkeyNameChars];
    while (RegEnumKeyW(subkey.Get(), 0, child, kSubkeyNameChars) == ERROR_SUCCESS)
    {
        const LONG result = subkey.DeleteSubKeyTree(child);
        if (result != ERROR_SUCCESS)
            return result;
    }
    // The view of the deletion is that of the parent handle's wrapper.
    return RegDeleteKeyExW(m_key, name, m_viewFlags & kViewFlagsMask, 0);
}

LONG DeleteSubKeyTree(HKEY parent, const wchar_t* name)
{
    RegistrationKey key(parent, 0);
    const LONG result = key.DeleteSubKeyTree(name);
    key.Detach(); // the caller keeps its handle
    return result;
}

VnString DriverClassIdText()
{
    VnString text;
    text.GuidToText(kDriverClassId);
    return text;
}

HRESULT RegisterServer()
{
    const VnString classId = DriverClassIdText();
    const VnString classPath = Joined(kClassesPrefix, classId);
    const VnString serverPath = Joined(kClassesPrefix, classId, L"\\") + VnString(kInprocServerKey);
    const VnString driverPath = Joined(kAsioPrefix, VnString(kDriverName));
    const VnString modulePath = GetModulePath();
    WrittenEntries written;
    FirstFailure failure;
    {
        RegistrationKey classKey;
        if (failure(written.CreateKey(classKey, HKEY_CLASSES_ROOT, classPath)) == ERROR_SUCCESS)
        {
            failure(written.SetText(classKey, HKEY_CLASSES_ROOT, classPath, nullptr, kDriverName));
            RegistrationKey server;
            if (failure(written.CreateKey(server, HKEY_CLASSES_ROOT, serverPath)) == ERROR_SUCCESS)
            {
                failure(written.SetText(server, HKEY_CLASSES_ROOT, serverPath, nullptr, modulePath.c_str()));
                failure(written.SetText(server, HKEY_CLASSES_ROOT, serverPath, kThreadingModelValue,
                                        kBothThreadingModels));
            }
        }
    }
    // Hosts list the drivers of the ASIO key and create the class it names:
    // the entry is written only once the class leads to this DLL.
    if (failure.Result() == S_OK)
    {
        RegistrationKey driverKey;
        if (failure(written.CreateKey(driverKey, HKEY_LOCAL_MACHINE, driverPath)) == ERROR_SUCCESS)
        {
            failure(written.SetText(driverKey, HKEY_LOCAL_MACHINE, driverPath, kClsidValue, classId.c_str()));
            failure(written.SetText(driverKey, HKEY_LOCAL_MACHINE, driverPath, kDescriptionValue, kDriverName));
        }
    }
    if (failure.Result() != S_OK)
    {
        // Whole or not at all: what this call wrote goes again, and the
        // previous generation's entry stays for want of this one.
        written.TakeBack();
        return failure.Result();
    }
    RegistrationKey asio;
    if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey) == ERROR_SUCCESS)
        asio.DeleteSubKeyTree(kOldDriverName);
    return S_OK;
}

HRESULT UnregisterServer()
{
    const VnString classId = DriverClassIdText();
    // Another existing copy of the driver that registered after this one owns
    // the class and the ASIO entry that leads to it: both stay, so that
    // removing one installation leaves the other one working.
    VnString registeredPath;
    ServerPathType pathType = ServerPathType::text;
    {
        VnString serverPath = Joined(kClassesPrefix, classId, L"\\");
        serverPath.Append(kInprocServerKey);
        VnRegistryKey server;
        if (server.Open(HKEY_CLASSES_ROOT, serverPath.c_str()))
        {
            registeredPath = server.ReadRegistryValue(nullptr);
            DWORD type = REG_NONE;
            if (RegQueryValueExW(server.GetHandle(), nullptr, nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
                type == REG_EXPAND_SZ)
                pathType = ServerPathType::expandable;
        }
    }
    const bool otherCopy = ClassServerOwner(registeredPath, GetModulePath(), pathType) == RegisteredServer::otherCopy;
    FirstFailure failure;
    if (!otherCopy)
    {
        failure(RemoveEntry(HKEY_CLASSES_ROOT, kClassesKey, classId.c_str()));
        failure(RemoveEntry(HKEY_LOCAL_MACHINE, kAsioKey, kDriverName));
    }
    // The previous generation's key is not this driver's entry: removed where
    // it can be, as on registration.
    RegistrationKey asio;
    if (asio.Open(HKEY_LOCAL_MACHINE, kAsioKey) == ERROR_SUCCESS)
        asio.DeleteSubKeyTree(kOldDriverName);
    return failure.Result();
}
