// The DLL's application object: in-process (the object and its factory part),
// and the built DLL loaded by a fresh host process that this test runs as its
// debugger, so the DLL's own debugger lines and the process record it leaves
// can be read.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "driver/DriverIdentity.h"
#include "driver/VantorAsioDriverApp.h"
#include "tests/driver/TestProcess.h"

namespace
{
// Takes its argument by value and changes that copy. Paths are compared through it because Windows
// may report a folder in another letter case than the test wrote.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towlower(c));
    return text;
}

// `folder` must end with a backslash, since names are appended directly. Contents go first because
// RemoveDirectoryW removes only empty folders. Failures are ignored, so a folder that does not
// exist is no problem.
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = data.cFileName;
            // These two entries stand for the folder itself and its parent; following them would
            // recurse without end or delete outside the tree.
            if (name == L"." || name == L"..")
                continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(folder + name + L"\\");
            else
                DeleteFileW((folder + name).c_str());
        } while (FindNextFileW(find, &data));
        // Closed before the folder is removed, as an open search handle keeps it in use.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

// Counts whole lines that match exactly, including letter case and any line ending.
int Count(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    int n = 0;
    for (const std::wstring& l : lines)
        n += l == line;
    return n;
}

// Position of the first exact match, or -1. Since -1 is smaller than any real position, a caller
// that compares positions must also rule it out.
int IndexOf(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line)
            return static_cast<int>(i);
    return -1;
}

// Copies of the built DLL in folders of a scratch tree, each loaded by a
// fresh vn_app_host process.
class AppObjectInHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t longTemp[MAX_PATH];
        // The temp path may come in short 8.3 form, while the tests compare folder names as text,
        // so it is expanded first.
        GetLongPathNameW(temp, longTemp, MAX_PATH);
        m_root = std::wstring(longTemp) + L"vn-app-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        // The process id keeps parallel runs apart, but ids are reused, so a tree left by an
        // earlier run is cleared first.
        RemoveTree(m_root);
        ASSERT_TRUE(CreateDirectoryW(m_root.c_str(), nullptr));
    }
    void TearDown() override { RemoveTree(m_root); }

    // The DLL copied into root\relative (a folder path ending with a backslash).
    std::wstring InstallDll(const std::wstring& relative)
    {
        std::wstring folder = m_root;
        for (size_t start = 0; start < relative.size();)
        {
            // Takes one level per round, as CreateDirectoryW does not create missing parents. For
            // "X\Player\Drivers\" the pieces are "X\" (0 to 1), "Player\" (2 to 8) and "Drivers\"
            // (9 to 16). Without the final backslash the search would find no end for the last
            // piece.
            const size_t end = relative.find(L'\\', start);
            folder += relative.substr(start, end - start + 1);
            CreateDirectoryW(folder.c_str(), nullptr);
            start = end + 1;
        }
        const std::wstring dll = folder + kDriverFileName;
        EXPECT_TRUE(CopyFileW((test_process::ModuleFolder() + kDriverFileName).c_str(), dll.c_str(), FALSE));
        return dll;
    }

    // Both paths are quoted so that spaces in either do not split the command.
    test_process::Result LoadInFreshHost(const std::wstring& dll)
    {
        const std::wstring command =
            L"\"" + test_process::ModuleFolder() + L"vn_app_host.exe\" \"" + dll + L"\"";
        return test_process::RunUnderDebugger(command, 30000);
    }

    // Full path with a trailing backslash, so relative folders can be appended as they are.
    std::wstring m_root;
};
} // namespace

// The casts convert one object to its different bases, and each must give the address its accessor
// returns. A second factory or application object would break the equality.
TEST(AppObject, OneObjectCarriesTheClassFactory)
{
    CVantorASIODriverApp& app = CVantorASIODriverApp::Instance();
    EXPECT_EQ(static_cast<VnApp*>(&app), VnGetApp());
    EXPECT_EQ(static_cast<CVantorClassFactory*>(&app), &CVantorClassFactory::Instance());
    // What COM hands out is the factory table of that same object.
    void* factory = nullptr;
    ASSERT_EQ(S_OK, CVantorClassFactory::Instance().GetClassObject(GUID{}, IID_IClassFactory, &factory));
    EXPECT_EQ(static_cast<IClassFactory*>(&app), factory);
    // Gives back the reference that GetClassObject handed out.
    static_cast<IClassFactory*>(factory)->Release();
    EXPECT_FALSE(app.NeedsProductModule());
    EXPECT_TRUE(app.Hook11());
    EXPECT_EQ(0, app.GetAttachCount()) << "a test executable never attaches the object";
}

TEST(AppObject, InstallFolderForTable)
{
    struct Case
    {
        const wchar_t* dllFolder;
        const wchar_t* installFolder;
    };
    // Only the last folder name decides, with or without its trailing backslash. A whole name of
    // Release or Debug in any letter case gives an empty result, while "NotRelease" and a Release
    // higher up do not count. Otherwise the last folder is cut off; a bare drive root has no
    // parent and gives an empty result too.
    const Case cases[] = {
        {L"C:\\X\\Player\\Drivers\\", L"C:\\X\\Player\\"},
        {L"C:\\X\\Player\\Drivers", L"C:\\X\\Player\\"},
        {L"C:\\Build\\Release\\", L""},
        {L"C:\\Build\\release\\", L""},
        {L"C:\\Build\\DeBuG\\", L""},
        {L"C:\\Build\\NotRelease\\", L"C:\\Build\\"},
        {L"C:\\Release\\Drivers\\", L"C:\\Release\\"},
        {L"C:\\Drivers\\", L"C:\\"},
        {L"\\\\server\\share\\Player\\Drivers\\", L"\\\\server\\share\\Player\\"},
        {L"C:\\", L""},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.installFolder, CVantorASIODriverApp::InstallFolderFor(VnString(c.dllFolder)).c_str())
            << c.dllFolder;
}

// The same rule seen from outside, through what the loaded DLL leaves in its host process. Each
// case starts with its own letter, so the copies never share a folder.
TEST_F(AppObjectInHost, RecordsTheParentOfTheDllFolderUnlessABuildFolder)
{
    struct Case
    {
        const wchar_t* dllFolder;
        const wchar_t* installFolder; // null: no process record at all
    };
    const Case cases[] = {
        {L"X\\Player\\Drivers\\", L"X\\Player\\"},
        {L"A\\Release\\", nullptr},
        {L"B\\release\\", nullptr},
        {L"C\\Debug\\", nullptr},
        {L"D\\Releases\\", L"D\\"},
    };
    for (const Case& c : cases)
    {
        const std::wstring dll = InstallDll(c.dllFolder);
        const test_process::Result run = LoadInFreshHost(dll);
        // These two stop the test, because the output of a host that did not start or finish says
        // nothing about the folder.
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.finished) << c.dllFolder;
        EXPECT_EQ(0u, run.exitCode) << c.dllFolder;
        if (c.installFolder == nullptr)
        {
            // For a build folder the host must report the missing record exactly once; there is no
            // path to compare then.
            EXPECT_EQ(1, Count(run.debugLines, L"apphost: no process record")) << c.dllFolder;
            continue;
        }
        const std::wstring expected = m_root + c.installFolder;
        bool reported = false;
        for (const std::wstring& line : run.debugLines)
            if (Lower(line) == Lower(L"apphost: install folder=" + expected))
                reported = true;
        EXPECT_TRUE(reported) << c.dllFolder;
        // The record's own diagnostic line names the folder it stored.
        const std::wstring diagnostic =
            L"Vantor install path (process: " + std::to_wstring(run.processId) + L"): " + expected + L"\r\n";
        bool diagnosed = false;
        // The process id in the expected text ties the line to this very host.
        for (const std::wstring& line : run.debugLines)
            if (Lower(line) == Lower(diagnostic))
                diagnosed = true;
        EXPECT_TRUE(diagnosed) << c.dllFolder;
    }
}

TEST_F(AppObjectInHost, ShutDownRunsOnceAtUnloadBeforeStaticDestruction)
{
    const test_process::Result run = LoadInFreshHost(InstallDll(L"Player\\Drivers\\"));
    ASSERT_TRUE(run.finished);
    const std::vector<std::wstring>& lines = run.debugLines;
    EXPECT_EQ(1, Count(lines, L"ExitInstance"));
    EXPECT_EQ(1, Count(lines, L"~CVantorASIODriverApp"));
    const int exitAt = IndexOf(lines, L"ExitInstance");
    const int destroyedAt = IndexOf(lines, L"~CVantorASIODriverApp");
    const int unloadedAt = IndexOf(lines, L"apphost: unloaded");
    EXPECT_LT(exitAt, destroyedAt);
    EXPECT_LT(destroyedAt, unloadedAt) << "both happen inside FreeLibrary";
    // The order checks alone would pass with a missing "ExitInstance", whose position -1 is below
    // any other. With this one the chain is complete: 0 or more, then the destructor, then the
    // unload.
    EXPECT_GE(exitAt, 0);
}
