// What the registration exports answer when the registry does not let them
// do their work: a key locked against writing makes registration fail with
// the registry's own error and leaves nothing of what it wrote (above all no
// ASIO entry without its class), a key that cannot be deleted makes unregistration
// fail, and regsvr32 passes the failure on in its exit code.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "driver/DriverIdentity.h"
#include "driver/Registration.h"
#include "tests/driver/TestProcess.h"

namespace
{
const std::wstring kClassKey = std::wstring(L"CLSID\\") + kDriverClassIdText;
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
const std::wstring kAsioDriverKey = L"SOFTWARE\\ASIO\\Vantor Calyx 32";
const HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

using PlainExportProc = HRESULT(__stdcall*)();

bool KeyExists(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Whether root\path holds a value of that name (null: its default value).
bool ValueExists(HKEY root, const std::wstring& path, const wchar_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool exists = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

bool SetSecurity(HKEY root, const std::wstring& path, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    HKEY key = nullptr;
    bool done = false;
    if (RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, &key) == ERROR_SUCCESS)
    {
        done = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    LocalFree(sd);
    return done;
}

// root\path (created when missing) locked for as long as the holder lives:
// everybody may read it, nobody may write, create subkeys or delete (Wine
// grants DELETE whatever the descriptor says, but refuses the write access
// with which registration creates and tree deletion opens every key). The
// key is opened again and removed with the holder.
class LockedKey
{
public:
    LockedKey(HKEY root, std::wstring path) : m_root(root), m_path(std::move(path))
    {
        HKEY key = nullptr;
        if (RegCreateKeyExW(m_root, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        RegCloseKey(key);
        m_locked = SetSecurity(m_root, m_path, L"D:(D;;SDKW;;;WD)(A;;KR;;;WD)");
    }
    ~LockedKey()
    {
        SetSecurity(m_root, m_path, L"D:(A;;KA;;;WD)");
        DeleteSubKeyTree(m_root, m_path.c_str());
    }
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;
    bool Locked() const { return m_locked; }

private:
    HKEY m_root;
    std::wstring m_path;
    bool m_locked = false;
};

// The built DLL through its exports in this process and through regsvr32;
// the driver's entries are removed before and after.
class RegistrationResult : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = test_process::ModuleFolder() + kDriverFileName;
        m_module = LoadLibraryW(m_path.c_str());
        ASSERT_NE(nullptr, m_module);
        m_register = Export("DllRegisterServer");
        m_unregister = Export("DllUnregisterServer");
        ASSERT_NE(nullptr, m_register);
        ASSERT_NE(nullptr, m_unregister);
        Clean();
    }
    void TearDown() override
    {
        Clean();
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        if (m_module)
            FreeLibrary(m_module);
    }
    static void Clean()
    {
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, kAsioDriverKey.c_str());
        DeleteSubKeyTree(HKEY_CLASSES_ROOT, kClassKey.c_str());
    }
    PlainExportProc Export(const char* name)
    {
        return reinterpret_cast<PlainExportProc>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }
    // regsvr32's exit code for this DLL (silent: a message box would wait forever).
    DWORD Regsvr32(const wchar_t* options)
    {
        const test_process::Result result =
            test_process::Run(std::wstring(L"regsvr32.exe /s ") + options + L"\"" + m_path + L"\"", 30000);
        EXPECT_TRUE(result.finished);
        return result.exitCode;
    }

    std::wstring m_path;
    HMODULE m_module = nullptr;
    PlainExportProc m_register = nullptr;
    PlainExportProc m_unregister = nullptr;
};

struct LockCase
{
    HKEY root;
    std::wstring key;
    const char* what;
};
} // namespace

TEST_F(RegistrationResult, AKeyThatCannotBeWrittenFailsTheRegistration)
{
    const LockCase cases[] = {
        {HKEY_LOCAL_MACHINE, kAsioDriverKey, "the ASIO entry locked"},
        {HKEY_CLASSES_ROOT, kClassKey, "the class key locked"},
        {HKEY_CLASSES_ROOT, kServerKey, "the class's server key locked"},
    };
    for (const LockCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            const LockedKey lock(c.root, c.key);
            ASSERT_TRUE(lock.Locked());
            EXPECT_EQ(kAccessDenied, m_register());
            // Whole or not at all: no ASIO entry that names a class hosts
            // cannot create, and nothing else this call wrote is left (the
            // locked key itself, and the class key above a locked server
            // key, were made by the lock's holder).
            const bool classKeyLocked = c.key == kClassKey || c.key == kServerKey;
            EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey), !classKeyLocked) << "ASIO entry";
            EXPECT_EQ(KeyExists(HKEY_CLASSES_ROOT, kClassKey), classKeyLocked) << "class key";
            EXPECT_FALSE(ValueExists(HKEY_CLASSES_ROOT, kClassKey, nullptr)) << "the class key's name";
            EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID")) << "the ASIO entry's class";
            const DWORD exitCode = Regsvr32(L"");
            EXPECT_NE(0u, exitCode) << "regsvr32 reported success";
            std::printf("[ note     ] %s: regsvr32 exit code %lu\n", c.what, static_cast<unsigned long>(exitCode));
        }
        // With the key open again the same registration succeeds.
        EXPECT_EQ(S_OK, m_register());
        EXPECT_EQ(0u, Regsvr32(L""));
        EXPECT_EQ(S_OK, m_unregister());
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
    }
}

TEST_F(RegistrationResult, AnEntryThatCannotBeRemovedFailsTheUnregistration)
{
    const LockCase cases[] = {
        {HKEY_LOCAL_MACHINE, kAsioDriverKey, "the ASIO entry cannot be removed"},
        {HKEY_CLASSES_ROOT, kServerKey, "the class's server key cannot be removed"},
    };
    for (const LockCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, m_register());
        {
            const LockedKey lock(c.root, c.key);
            ASSERT_TRUE(lock.Locked());
            EXPECT_EQ(kAccessDenied, m_unregister());
            EXPECT_TRUE(KeyExists(c.root, c.key));
            const DWORD exitCode = Regsvr32(L"/u ");
            EXPECT_NE(0u, exitCode) << "regsvr32 /u reported success";
            std::printf("[ note     ] %s: regsvr32 /u exit code %lu\n", c.what, static_cast<unsigned long>(exitCode));
        }
        // The lock's holder removed the key it held; whatever else is left goes now.
        EXPECT_EQ(S_OK, m_unregister());
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        // Nothing left to remove: success again, for the export and for regsvr32.
        EXPECT_EQ(S_OK, m_unregister());
        EXPECT_EQ(0u, Regsvr32(L"/u "));
    }
}
