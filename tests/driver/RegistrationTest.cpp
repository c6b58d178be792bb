// Registration as regsvr32 and hosts see it (the DLL in an install layout,
// regsvr32 and a fresh host process that creates the driver through COM), the
// tree deletion of the key wrapper on scratch keys, and the exports' handling
// of keys that cannot be deleted.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "driver/DriverIdentity.h"
#include "driver/Registration.h"
#include "tests/driver/TestProcess.h"

namespace
{
// Relative to HKEY_CLASSES_ROOT. kServerKey is built from this string, so the two definitions must
// stay in this order.
const std::wstring kClassKey = std::wstring(L"CLSID\\") + kDriverClassIdText;
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
const std::wstring kAsioDriverKey = L"SOFTWARE\\ASIO\\Vantor Calyx 32";
// The key of an earlier driver name, which both registering and unregistering try to delete; the
// tests below plant it to see how far they get.
const std::wstring kOldDriverKey = L"SOFTWARE\\ASIO\\Vantor Calyx 23";
const wchar_t kScratchKey[] = L"Software\\Vantor Registration Test";

using PlainExportProc = HRESULT(__stdcall*)();

// Opened for values only: the undeletable keys below deny READ_CONTROL.
bool KeyExists(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    // Any failure to open counts as absent, a refused access included, so asking for more rights
    // than needed would report a protected key as missing.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates missing parent keys as well, but only the last key of the path gets a value. The
// function returns void because ASSERT_EQ needs that; a failure ends this function and not the
// calling test.
void CreateKey(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        << path;
    const wchar_t value[] = L"v";
    // The size includes the terminating null, as REG_SZ data should: 4 bytes for "v".
    RegSetValueExW(key, L"Value", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
}

// A null `name` reads the key's default value. A failed read gives a text that matches no expected
// value, so callers can compare the result without a separate check.
std::wstring ReadText(HKEY root, const std::wstring& path, const wchar_t* name)
{
    wchar_t text[1024] = {};
    DWORD bytes = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
        return L"<missing>";
    return text;
}

// Every key below `path` with its values, as lines "key|name|type|data".
void Snapshot(HKEY root, const std::wstring& path, std::vector<std::wstring>& out)
{
    // A key that cannot be opened adds no line at all. Parents come before their children, so two
    // snapshots of an unchanged tree are equal line by line.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    out.push_back(path);
    for (DWORD i = 0;; ++i)
    {
        // The registry limits a value name to 16383 characters, so every name fits with its
        // terminator. The buffers cost roughly 37 KB of stack for each level of the recursion.
        wchar_t name[16384];
        DWORD nameLength = 16384;
        BYTE data[4096];
        DWORD dataBytes = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataBytes) != ERROR_SUCCESS)
            break;
        std::wstring line = path + L"|" + name + L"|" + std::to_wstring(type) + L"|";
        // The data is taken as wide characters whatever its type: the 4 bytes of a DWORD become
        // two characters. That is enough for comparing, though not for reading.
        line.append(reinterpret_cast<const wchar_t*>(data), dataBytes / sizeof(wchar_t));
        out.push_back(line);
    }
    // The names are gathered first and the key is closed before the recursion, so only one key is
    // open at a time however deep the tree is.
    std::vector<std::wstring> children;
    wchar_t child[300];
    for (DWORD i = 0; RegEnumKeyW(key, i, child, 300) == ERROR_SUCCESS; ++i)
        children.push_back(child);
    RegCloseKey(key);
    for (const std::wstring& c : children)
        Snapshot(root, path + L"\\" + c, out);
}

// Counts direct subkeys only. A key that cannot be opened gives -1, which keeps it apart from an
// existing key without children, which gives 0.
int CountSubkeys(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD count = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    return static_cast<int>(count);
}

// Makes root\path a key that nobody may delete or change: its security
// descriptor denies everybody DELETE and KEY_WRITE. Wine grants DELETE
// whatever a key's descriptor says, but it does refuse the write access with
// which tree deletion opens every key, so the key stays on either system.
void MakeUndeletable(HKEY root, const std::wstring& path)
{
    CreateKey(root, path);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The denying entry stands first because entries are evaluated in order. KEY_WRITE contains
    // READ_CONTROL, and so does KEY_READ, so opening the key with KEY_READ fails too, although the
    // second entry allows reading; KEY_QUERY_VALUE alone still works.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;SDKW;;;WD)(A;;KR;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    HKEY key = nullptr;
    // WRITE_DAC is the only right needed to replace the access list. The handle is opened before
    // the new list applies.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd));
    RegCloseKey(key);
    LocalFree(sd);
}

// Gives the key of MakeUndeletable an open descriptor again (the owner may
// always change it) and removes it.
void RemoveUndeletable(HKEY root, const std::wstring& path)
{
    // Does no harm when the key is absent: the open fails, the descriptor is freed, and the result
    // of the deletion is ignored. The fixtures therefore call it without knowing whether a test
    // made such a key.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr);
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, &key) == ERROR_SUCCESS)
    {
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        RegCloseKey(key);
    }
    LocalFree(sd);
    DeleteSubKeyTree(root, path.c_str());
}

// A scratch tree under HKCU, removed afterwards.
class RegistrationTree : public ::testing::Test
{
protected:
    // Clears what an aborted run may have left. The protected child goes first, because it would
    // stop the deletion of the whole tree.
    void SetUp() override
    {
        RemoveUndeletable(HKEY_CURRENT_USER, m_scratch + L"\\b");
        DeleteSubKeyTree(HKEY_CURRENT_USER, kScratchKey);
    }
    void TearDown() override
    {
        RemoveUndeletable(HKEY_CURRENT_USER, m_scratch + L"\\b");
        // Success can be expected here because each test of this fixture leaves the scratch key
        // itself in place, even where its children are gone.
        EXPECT_EQ(ERROR_SUCCESS, DeleteSubKeyTree(HKEY_CURRENT_USER, kScratchKey));
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, m_scratch));
    }
    const std::wstring m_scratch = kScratchKey;
};

// The built DLL, loaded in this process and reached through its exports; the
// driver's entries are removed before and after.
class RegistrationExports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Kept as a member because a test compares it with the server path that registration
        // writes. ModuleFolder's text ends with a backslash, so the file name is appended
        // directly.
        m_path = test_process::ModuleFolder() + kDriverFileName;
        m_module = LoadLibraryW(m_path.c_str());
        ASSERT_NE(nullptr, m_module);
        m_register = Export("DllRegisterServer");
        m_unregister = Export("DllUnregisterServer");
        ASSERT_NE(nullptr, m_register);
        ASSERT_NE(nullptr, m_unregister);
        // The result is ignored, since the state left by earlier runs is unknown.
        m_unregister();
        // Unregistering leaves the entries of another copy that exists (the
        // demo's installed driver, registered in the same prefix): the cases
        // start from no entries at all.
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, kAsioDriverKey.c_str());
        DeleteSubKeyTree(HKEY_CLASSES_ROOT, kClassKey.c_str());
        RemoveUndeletable(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\b");
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, kOldDriverKey.c_str());
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp failed, so the export and the module may
        // still be null here.
        if (m_unregister)
            m_unregister();
        RemoveUndeletable(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\b");
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, kOldDriverKey.c_str());
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        // Last, because the export pointers lead into the module and must not be called once it is
        // unloaded.
        if (m_module)
            FreeLibrary(m_module);
    }
    // Gives null when the DLL has no export of that name, which SetUp checks before the first
    // call. It needs m_module to be loaded.
    PlainExportProc Export(const char* name)
    {
        return reinterpret_cast<PlainExportProc>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    std::wstring m_path;
    HMODULE m_module = nullptr;
    PlainExportProc m_register = nullptr;
    PlainExportProc m_unregister = nullptr;
};
} // namespace

TEST(RegistrationText, ClassIdentifierText)
{
    // The key paths in these tests are built from the constant, so it has to agree with the text
    // that the driver code produces.
    EXPECT_STREQ(kDriverClassIdText, DriverClassIdText().c_str());
}

TEST_F(RegistrationTree, DeletesAWholeTree)
{
    for (const wchar_t* path : {L"\\a\\x\\deep", L"\\a\\y", L"\\b", L"\\c\\z"})
        CreateKey(HKEY_CURRENT_USER, m_scratch + path);
    struct Case
    {
        REGSAM viewFlags;
        const wchar_t* subkey;
    };
    // A 32-bit process in a 32-bit system has one view, and HKCU\Software is
    // shared by both views of a 64-bit system: either view flag reaches the same keys.
    const Case cases[] = {{0, L"a"}, {KEY_WOW64_32KEY, L"b"}, {KEY_WOW64_64KEY, L"c"}};
    // Holds the scratch key open for the whole loop; each pass wraps the same handle again with
    // another view flag.
    RegistrationKey scratch;
    ASSERT_EQ(ERROR_SUCCESS, scratch.Open(HKEY_CURRENT_USER, kScratchKey));
    for (const Case& c : cases)
    {
        RegistrationKey parent(scratch.Get(), c.viewFlags);
        EXPECT_EQ(ERROR_SUCCESS, parent.DeleteSubKeyTree(c.subkey)) << c.subkey;
        // The handle belongs to `scratch`, which hands it out again in the next pass, so `parent`
        // has to give it up before it goes out of scope.
        parent.Detach();
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, m_scratch + L"\\" + c.subkey)) << c.subkey;
    }
    // Zero, and not the -1 of a missing key, also shows that deleting the children left the parent
    // in place.
    EXPECT_EQ(0, CountSubkeys(HKEY_CURRENT_USER, kScratchKey));
}

TEST_F(RegistrationTree, NothingToDeleteTable)
{
    CreateKey(HKEY_CURRENT_USER, m_scratch);
    RegistrationKey none;
    EXPECT_EQ(ERROR_SUCCESS, none.DeleteSubKeyTree(L"anything")) << "a wrapper without a key does nothing";
    RegistrationKey scratch;
    ASSERT_EQ(ERROR_SUCCESS, scratch.Open(HKEY_CURRENT_USER, kScratchKey));
    // With an open key, a missing subkey is reported as an error, unlike the wrapper without a key
    // above, which reports success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, scratch.DeleteSubKeyTree(L"missing"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, m_scratch));
}

TEST_F(RegistrationTree, UndeletableKeyStopsTheDeletionWithEarlierChildrenGone)
{
    // Children are enumerated in name order: a is deleted, b cannot be, c is never reached.
    CreateKey(HKEY_CURRENT_USER, m_scratch + L"\\a\\inner");
    MakeUndeletable(HKEY_CURRENT_USER, m_scratch + L"\\b");
    CreateKey(HKEY_CURRENT_USER, m_scratch + L"\\c");

    // Opened one level above the scratch key, so that the tree's own key is part of what is to be
    // deleted. The name passed below must match the last part of kScratchKey.
    RegistrationKey root;
    ASSERT_EQ(ERROR_SUCCESS, root.Open(HKEY_CURRENT_USER, L"Software"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, root.DeleteSubKeyTree(L"Vantor Registration Test"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, m_scratch)) << "the tree's own key stays";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, m_scratch + L"\\a")) << "children before the failure are gone";
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, m_scratch + L"\\b"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, m_scratch + L"\\c")) << "children after the failure stay";
}

TEST_F(RegistrationExports, UnregisteringWhenNothingIsRegisteredChangesNothing)
{
    // Stands for a foreign driver, and makes sure that SOFTWARE\ASIO exists: two snapshots of a
    // missing key would both be empty and compare equal.
    CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Some Other Driver");
    std::vector<std::wstring> before;
    Snapshot(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", before);
    // Under CLSID only the number of classes is compared, without reading the contents of each
    // one.
    const int classesBefore = CountSubkeys(HKEY_CLASSES_ROOT, L"CLSID");
    EXPECT_EQ(S_OK, m_unregister());
    std::vector<std::wstring> after;
    Snapshot(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(classesBefore, CountSubkeys(HKEY_CLASSES_ROOT, L"CLSID"));
    DeleteSubKeyTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Some Other Driver");
}

TEST_F(RegistrationExports, OldDriverKeyThatCannotGoKeepsWhatFollowsAndRegistrationStillSucceeds)
{
    CreateKey(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\a");
    MakeUndeletable(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\b");
    CreateKey(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\c");
    // The old key is only partly removed, since its child b refuses deletion, yet the call reports
    // success and the new entries are written, as the checks below confirm.
    EXPECT_EQ(S_OK, m_register());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\a"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\b"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\c"));
    EXPECT_STREQ(m_path.c_str(), ReadText(HKEY_CLASSES_ROOT, kServerKey, nullptr).c_str());
    EXPECT_STREQ(kDriverClassIdText, ReadText(HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID").c_str());

    // Unregistering tries the old key too and stops at the same place.
    CreateKey(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\a");
    EXPECT_EQ(S_OK, m_unregister());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\a"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey + L"\\b"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
}

// regsvr32 of the DLL in its install layout makes it a driver that a host
// finds and creates; regsvr32 /u removes every entry.
class Regsvr32 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The temporary path may come in its short 8.3 form. The long form is used because m_dll
        // is later compared as text with the registered path.
        wchar_t longTemp[MAX_PATH];
        GetLongPathNameW(temp, longTemp, MAX_PATH);
        m_player = std::wstring(longTemp) + L"vn-reg-" + std::to_wstring(GetCurrentProcessId()) + L"\\Player\\";
        // Cuts off "\Player\", which is 8 characters long, to get the outer folder.
        // CreateDirectoryW makes one level at a time, so the parents come first.
        CreateDirectoryW(m_player.substr(0, m_player.size() - 8).c_str(), nullptr);
        CreateDirectoryW(m_player.c_str(), nullptr);
        CreateDirectoryW((m_player + L"Drivers").c_str(), nullptr);
        m_dll = m_player + L"Drivers\\" + std::wstring(kDriverFileName);
        ASSERT_TRUE(CopyFileW((test_process::ModuleFolder() + kDriverFileName).c_str(), m_dll.c_str(), FALSE));
        RunRegsvr32(L"/u ");
    }
    void TearDown() override
    {
        // Has to run while the DLL still exists, because regsvr32 loads it to unregister. The
        // folders then go from the inside out, since RemoveDirectoryW removes only empty ones.
        RunRegsvr32(L"/u ");
        DeleteFileW(m_dll.c_str());
        RemoveDirectoryW((m_player + L"Drivers").c_str());
        RemoveDirectoryW(m_player.c_str());
        RemoveDirectoryW(m_player.substr(0, m_player.size() - 8).c_str());
    }

    // Silent always: a message box would wait forever.
    test_process::Result RunRegsvr32(const std::wstring& options)
    {
        // `options` is either empty or ends with a space, as in "/u ", because the quoted path
        // follows it directly.
        return test_process::Run(L"regsvr32.exe /s " + options + L"\"" + m_dll + L"\"", 30000);
    }

    std::wstring m_player;
    std::wstring m_dll;
};

TEST_F(Regsvr32, RegistersAFindableDriverAndUnregistersEveryEntry)
{
    const test_process::Result registered = RunRegsvr32(L"");
    ASSERT_TRUE(registered.finished);
    EXPECT_EQ(0u, registered.exitCode);

    struct Case
    {
        HKEY root;
        std::wstring key;
        const wchar_t* value;
        std::wstring expected;
    };
    // A null value name stands for the key's default value. The rows are compared without regard
    // to case, as file paths on Windows may differ in it.
    const Case cases[] = {
        {HKEY_CLASSES_ROOT, kClassKey, nullptr, L"Vantor Calyx 32"},
        {HKEY_CLASSES_ROOT, kServerKey, nullptr, m_dll},
        {HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel", L"Both"},
        {HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID", kDriverClassIdText},
        {HKEY_LOCAL_MACHINE, kAsioDriverKey, L"Description", L"Vantor Calyx 32"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(0, _wcsicmp(c.expected.c_str(), ReadText(c.root, c.key, c.value).c_str()))
            << c.key << " / " << (c.value ? c.value : L"(default)");

    // A fresh host follows SOFTWARE\ASIO and CLSID to this copy of the DLL.
    const test_process::Result host = test_process::RunUnderDebugger(
        L"\"" + test_process::ModuleFolder() + L"vn_app_host.exe\" --create \"Vantor Calyx 32\"", 30000);
    ASSERT_TRUE(host.finished);
    EXPECT_EQ(0u, host.exitCode);
    // The exit code alone does not tell which file served the host. The host's debug output names
    // the DLL, and that must be the copy in this test's folder.
    bool served = false;
    for (const std::wstring& line : host.debugLines)
        served |= _wcsicmp(line.c_str(), (L"apphost: served by " + m_dll).c_str()) == 0;
    EXPECT_TRUE(served);

    const test_process::Result unregistered = RunRegsvr32(L"/u ");
    ASSERT_TRUE(unregistered.finished);
    EXPECT_EQ(0u, unregistered.exitCode);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kServerKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
    // The parent key is shared with the drivers of other vendors, so unregistering must leave it.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO"));
}

TEST(RegistrationOwner, WhoseFileTheServerPathNames)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t longTemp[MAX_PATH];
    GetLongPathNameW(temp, longTemp, MAX_PATH);
    const std::wstring folder = std::wstring(longTemp) + L"vn-owner-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring mine = folder + L"\\Mine.dll";
    const std::wstring other = folder + L"\\Other.dll";
    for (const std::wstring& file : {mine, other})
    {
        const HANDLE handle =
            CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle) << file;
        CloseHandle(handle);
    }
    std::wstring upper = mine;
    CharUpperW(upper.data());

    // The folder through a variable of this process, as a REG_EXPAND_SZ
    // value names it; a variable nobody set is left as written.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VN_OWNER_FOLDER", folder.c_str()));
    SetEnvironmentVariableW(L"VN_OWNER_UNSET", nullptr);
    const ServerPathType expandable = ServerPathType::expandable;

    struct Case
    {
        std::wstring registered;
        RegisteredServer expected;
        const char* what;
        ServerPathType type = ServerPathType::text;
    };
    const Case cases[] = {
        {L"", RegisteredServer::none, "no path"},
        {mine, RegisteredServer::thisFile, "the same path"},
        {upper, RegisteredServer::thisFile, "the same path in other case"},
        {folder + L"\\.\\Mine.dll", RegisteredServer::thisFile, "another spelling of the same file"},
        {other, RegisteredServer::otherCopy, "another file that exists"},
        {folder + L"\\Gone.dll", RegisteredServer::none, "a file that does not exist"},
        {folder, RegisteredServer::none, "a folder"},
        {L"\"" + mine + L"\"", RegisteredServer::thisFile, "this file in quotes"},
        {L"\"" + other + L"\"", RegisteredServer::otherCopy, "another existing file in quotes"},
        {L"  \"" + other + L"\" ", RegisteredServer::otherCopy, "quotes with blanks around them"},
        {L"\"" + folder + L"\\Gone.dll\"", RegisteredServer::none, "a missing file in quotes"},
        {L"\"\"", RegisteredServer::none, "quotes around nothing"},
        {L"\"" + other, RegisteredServer::none, "an opening quote alone is part of the name"},
        {L"%VN_OWNER_FOLDER%\\Other.dll", RegisteredServer::otherCopy, "another copy, expanded", expandable},
        {L"%VN_OWNER_FOLDER%\\Mine.dll", RegisteredServer::thisFile, "this file, expanded", expandable},
        {L"\"%VN_OWNER_FOLDER%\\Other.dll\"", RegisteredServer::otherCopy, "expanded in quotes", expandable},
        {L"%VN_OWNER_FOLDER%\\Other.dll", RegisteredServer::none, "a REG_SZ value is not expanded"},
        {L"%VN_OWNER_UNSET%\\Other.dll", RegisteredServer::none, "a variable nobody set", expandable},
        {other, RegisteredServer::otherCopy, "an expandable value without references", expandable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ClassServerOwner(VnString(c.registered.c_str()), VnString(mine.c_str()), c.type))
            << c.what;

    SetEnvironmentVariableW(L"VN_OWNER_FOLDER", nullptr);
    DeleteFileW(mine.c_str());
    DeleteFileW(other.c_str());
    RemoveDirectoryW(folder.c_str());
}

// Two installations of the DLL in two player folders, registered and
// unregistered with regsvr32: unregistering one copy leaves the entries of
// the other alone.
class TwoCopies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t longTemp[MAX_PATH];
        GetLongPathNameW(temp, longTemp, MAX_PATH);
        m_root = std::wstring(longTemp) + L"vn-copies-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(m_root.c_str(), nullptr));
        // Index 0 is the copy under A and index 1 the one under B; the case table below uses the
        // same numbers.
        for (int i = 0; i < 2; ++i)
        {
            const std::wstring player = m_root + (i == 0 ? L"\\A" : L"\\B");
            CreateDirectoryW(player.c_str(), nullptr);
            CreateDirectoryW((player + L"\\Drivers").c_str(), nullptr);
            m_dll[i] = player + L"\\Drivers\\" + kDriverFileName;
            ASSERT_TRUE(CopyFileW((test_process::ModuleFolder() + kDriverFileName).c_str(), m_dll[i].c_str(), FALSE));
        }
        Clean();
    }
    void TearDown() override
    {
        Clean();
        for (int i = 0; i < 2; ++i)
        {
            DeleteFileW(m_dll[i].c_str());
            const std::wstring player = m_root + (i == 0 ? L"\\A" : L"\\B");
            RemoveDirectoryW((player + L"\\Drivers").c_str());
            RemoveDirectoryW(player.c_str());
        }
        RemoveDirectoryW(m_root.c_str());
    }
    // Deletes the keys directly instead of running regsvr32 /u, which would leave the entries of
    // whichever other copy still exists.
    void Clean()
    {
        DeleteSubKeyTree(HKEY_CLASSES_ROOT, kClassKey.c_str());
        DeleteSubKeyTree(HKEY_LOCAL_MACHINE, kAsioDriverKey.c_str());
    }
    // regsvr32 (silent: a message box would wait forever) of copy `index`.
    void Regsvr32(int index, const wchar_t* options)
    {
        const test_process::Result result =
            test_process::Run(std::wstring(L"regsvr32.exe /s ") + options + L"\"" + m_dll[index] + L"\"", 30000);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(0u, result.exitCode) << options << " copy " << index;
    }

    std::wstring m_root;
    std::wstring m_dll[2];
};

TEST_F(TwoCopies, UnregisteringRemovesOnlyEntriesThatNameThisCopyOrNoFile)
{
    struct Case
    {
        int registered;   // the copy registered last
        int unregistered; // the copy whose regsvr32 /u runs
        bool registeredFileGone;
        bool entriesStay;
        const char* what;
    };
    // In the last row copy 1 registers last, its DLL is deleted, and copy 0 unregisters: the
    // entries name no file any more, so copy 0 removes them although they were not its own.
    const Case cases[] = {
        {1, 0, false, true, "another existing copy's entries stay"},
        {0, 1, false, true, "the same the other way round"},
        {1, 1, false, false, "this copy's entries go"},
        {1, 0, true, false, "entries naming a file that is gone go"},
    };
    const std::wstring original = test_process::ModuleFolder() + kDriverFileName;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both copies register in turn: the later one takes the entries over.
        Regsvr32(1 - c.registered, L"");
        Regsvr32(c.registered, L"");
        // Checks the starting point: without the takeover by the later copy, the results below
        // would say nothing about whose entries they are.
        ASSERT_EQ(0, _wcsicmp(m_dll[c.registered].c_str(), ReadText(HKEY_CLASSES_ROOT, kServerKey, nullptr).c_str()));
        if (c.registeredFileGone)
        {
            ASSERT_TRUE(DeleteFileW(m_dll[c.registered].c_str()));
        }

        Regsvr32(c.unregistered, L"/u ");
        // The class entries and the ASIO entry must stay or go together; one without the other
        // would leave a half-registered driver.
        EXPECT_EQ(c.entriesStay, KeyExists(HKEY_CLASSES_ROOT, kServerKey));
        EXPECT_EQ(c.entriesStay, KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        if (c.entriesStay)
        {
            // It is not enough that the keys exist: they must still name the copy that registered
            // last.
            EXPECT_EQ(0, _wcsicmp(m_dll[c.registered].c_str(), ReadText(HKEY_CLASSES_ROOT, kServerKey, nullptr).c_str()));
            EXPECT_STREQ(kDriverClassIdText, ReadText(HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID").c_str());
        }
        // Puts the deleted DLL back, so that a row does not depend on its place in the table.
        if (c.registeredFileGone)
        {
            ASSERT_TRUE(CopyFileW(original.c_str(), m_dll[c.registered].c_str(), FALSE));
        }
        // Rows whose entries stay would otherwise hand them on to the next one.
        Clean();
    }
}

TEST_F(TwoCopies, AnotherCopyNamedAsWindowsWritesItKeepsItsEntries)
{
    // Copy B registered; its server path then rewritten the way other tools
    // write one. Copy A's regsvr32 /u must still see B's file behind it.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VN_COPIES_ROOT", m_root.c_str()));
    struct Case
    {
        DWORD type;
        std::wstring path;
        const char* what;
    };
    const Case cases[] = {
        {REG_SZ, L"\"" + m_dll[1] + L"\"", "quoted"},
        {REG_EXPAND_SZ, L"%VN_COPIES_ROOT%\\B\\Drivers\\" + std::wstring(kDriverFileName), "REG_EXPAND_SZ"},
        {REG_EXPAND_SZ, L"\"%VN_COPIES_ROOT%\\B\\Drivers\\" + std::wstring(kDriverFileName) + L"\"",
         "REG_EXPAND_SZ in quotes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Regsvr32(1, L"");
        HKEY server = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, KEY_SET_VALUE, &server));
        const DWORD bytes = static_cast<DWORD>((c.path.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(server, nullptr, 0, c.type, reinterpret_cast<const BYTE*>(c.path.c_str()), bytes));
        RegCloseKey(server);

        Regsvr32(0, L"/u ");
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kServerKey)) << "B's class was removed by A";
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey)) << "B's ASIO entry was removed by A";

        // B itself still recognises its own entries and removes them.
        Regsvr32(1, L"/u ");
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kServerKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        Clean();
    }
    SetEnvironmentVariableW(L"VN_COPIES_ROOT", nullptr);
}
