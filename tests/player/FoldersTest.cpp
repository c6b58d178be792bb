// This module's path and folder, the application-data folder, and the
// trailing-backslash and long-form rules of stored folders.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "DiscoveryTestSupport.h"
#include "foundation/ModuleInstance.h"
#include "foundation/VnFolders.h"

using namespace player_test;

// Runs a table of texts through the in-place call. A missing backslash is added and a longer run
// shrinks to one, so four after "C:\a" leave one.
TEST(Folders, EnsureTrailingBackslash)
{
    struct Case
    {
        const wchar_t* given;
        const wchar_t* expected;
    };
    // Texts made only of backslashes have their own rule: exactly two stay two, while three become
    // one. Empty text gains nothing, so it never turns into a root path.
    const Case cases[] = {
        {L"", L""},
        {L"C:\\a", L"C:\\a\\"},
        {L"C:\\a\\", L"C:\\a\\"},
        {L"C:\\a\\\\", L"C:\\a\\"},
        {L"C:\\a\\\\\\", L"C:\\a\\"},
        {L"C:\\a\\\\\\\\", L"C:\\a\\"},
        {L"\\\\", L"\\\\"},
        {L"\\", L"\\"},
        {L"\\\\\\", L"\\"},
        {L"a", L"a\\"},
    };
    for (const Case& c : cases)
    {
        VnString path(c.given);
        EnsureTrailingBackslash(path);
        EXPECT_EQ(W(path), c.expected) << "given " << std::wstring(c.given).size() << " characters";
    }
}

TEST(Folders, NormalizeFolderPrefersTheLongForm)
{
    ScratchFolder scratch(L"normalize");
    const std::wstring longFolder = scratch.MakeFolder(L"A Folder With A Long Name");
    wchar_t shortForm[2080];
    const DWORD length = GetShortPathNameW(longFolder.c_str(), shortForm, 2080);
    ASSERT_GT(length, 0u);
    // A volume without short names hands back the long path, and the first case below would then
    // pass without converting anything, so the test stops here.
    ASSERT_NE(Lowered(shortForm), Lowered(longFolder)) << "the system gave no short form";
    std::wstring shortNoSlash(shortForm, length);
    // Stripped so that NormalizeFolder has to supply the backslash itself, and so that GetLongPath
    // is given a path without one.
    while (!shortNoSlash.empty() && shortNoSlash.back() == L'\\')
        shortNoSlash.pop_back();

    struct Case
    {
        const char* what;
        std::wstring given;
        std::wstring expected;
    };
    // The missing folder ends in two backslashes and is expected with one: its name cannot be
    // looked up, yet the trailing rule still applies.
    const Case cases[] = {
        {"a short form becomes the long form", shortNoSlash, longFolder},
        {"the long form keeps its text", longFolder, longFolder},
        {"a folder that does not exist keeps its text", scratch.Path() + L"missing\\\\", scratch.Path() + L"missing\\"},
        {"an empty text stays empty", L"", L""},
    };
    for (const Case& c : cases)
    {
        VnString folder(c.given.c_str());
        NormalizeFolder(folder);
        EXPECT_EQ(Lowered(W(folder)), Lowered(c.expected)) << c.what;
    }
    // GetLongPath adds no backslash, hence the expected text drops the last character of
    // longFolder. For a missing or empty path it returns empty text.
    EXPECT_EQ(Lowered(W(GetLongPath(VnString(shortNoSlash.c_str())))),
              Lowered(longFolder.substr(0, longFolder.size() - 1)));
    EXPECT_TRUE(GetLongPath(VnString((scratch.Path() + L"missing").c_str())).IsEmpty());
    EXPECT_TRUE(GetLongPath(VnString()).IsEmpty());
}

TEST(Folders, ModulePathIsTheRecordedModulesOrElseTheExecutables)
{
    // The executable is the answer only while no instance is recorded, so a test that records one
    // must set it back to null.
    ASSERT_EQ(VnGetAppInstance(), nullptr);
    wchar_t executable[2080];
    const DWORD length = GetModuleFileNameW(nullptr, executable, 2080);
    EXPECT_EQ(W(GetModulePath()), std::wstring(executable, length));
    EXPECT_EQ(Lowered(W(GetModuleFolder())), Lowered(BinFolder()));

    // A module in another folder, recorded as this module's instance.
    ScratchFolder scratch(L"module path");
    const std::wstring folder = scratch.MakeFolder(L"Player\\Drivers");
    const std::wstring dll = folder + L"test_record_peer.dll";
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_record_peer.dll"), dll));
    HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr);
    VnSetAppInstance(module);
    const std::wstring path = W(GetModulePath());
    const std::wstring moduleFolder = W(GetModuleFolder());
    // Cleared before FreeLibrary so the recorded handle never outlives its module. The unload must
    // also precede the scratch folder's removal, since Windows will not delete a loaded DLL.
    VnSetAppInstance(nullptr);
    FreeLibrary(module);
    EXPECT_EQ(Lowered(path), Lowered(dll));
    EXPECT_EQ(Lowered(moduleFolder), Lowered(folder));
}

TEST(Folders, AppDataFolderIsTheRoamingFolderWithOneBackslash)
{
    wchar_t expected[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK);
    const std::wstring folder = W(GetAppDataFolder());
    std::wstring withSlash = expected;
    if (withSlash.back() != L'\\')
        withSlash += L'\\';
    EXPECT_EQ(Lowered(folder), Lowered(withSlash));
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a failed lookup would pass
    // the directory test below.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}
