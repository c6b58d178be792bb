// The file-system operations against the real file system, in a scratch
// folder of each test; with and without a test implementation of the tools
// module's services.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "foundation/LoadedTools.h"
#include "foundation/VnFileSystem.h"
#include "foundation/VnPathText.h"
#include "player/ProcessRecord.h"
#include "foundation/ToolsInterface.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
// Adds the prefix that lets the wide Windows file calls go past MAX_PATH, and leaves a path that
// already has it unchanged. Windows does not normalise prefixed paths, so callers must pass
// absolute paths with backslashes and without "." or ".." parts.
std::wstring Long(const std::wstring& path)
{
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    return path.rfind(L"\\\\?\\", 0) == 0 ? path : L"\\\\?\\" + path;
}

DWORD Attributes(const std::wstring& path)
{
    return GetFileAttributesW(Long(path).c_str());
}

bool IsFolder(const std::wstring& path)
{
    const DWORD a = Attributes(path);
    // The failure value has every bit set, the directory bit included, so it must be ruled out
    // before the bit is tested; otherwise a missing path would pass for a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing path is neither file nor folder, so this is not simply the opposite of IsFolder.
bool IsFile(const std::wstring& path)
{
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Creates or replaces a file without going through the code under test. The assertion leaves only
// this helper when it fails; the calling test is marked as failed but carries on.
void WriteRaw(const std::wstring& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << "cannot create " << path;
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
}

// Returns the marker "<missing>" when the file cannot be opened, so one comparison tells an absent
// file from an empty one. The marker also appears when another open handle does not share reading.
std::string ReadRaw(const std::wstring& path)
{
    HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so the byte count ends the loop as
    // well as a failure does.
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, got);
    CloseHandle(h);
    return bytes;
}

// Names of the entries of a folder ("." and ".." left out).
std::vector<std::wstring> Entries(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    // The wildcard is appended directly, so the folder must end in a backslash; without it the
    // search would match names in the parent folder.
    HANDLE find = FindFirstFileW(Long(folder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    // FindFirstFileW has already delivered the first entry, so it is handled before the next one
    // is fetched.
    do
    {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Deletes depth first, since Windows removes only empty folders. The folder must end in a
// backslash, as Entries and the joined paths rely on it. A folder that does not exist yields no
// entries and a failed removal that is ignored, which lets SetUp call this unconditionally.
void RemoveTree(const std::wstring& folder)
{
    for (const std::wstring& name : Entries(folder))
    {
        const std::wstring path = folder + name;
        if (IsFolder(path))
            RemoveTree(path + L"\\");
        else
        {
            // A read-only file refuses deletion, and DeleteFileTable creates one that would remain
            // if that test failed.
            SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(Long(path).c_str());
        }
    }
    RemoveDirectoryW(Long(folder).c_str());
}

// The first conversion call measures and the second one fills. The explicit length keeps the
// terminating zero out of the result; a text of just the euro sign, for example, gives 3 bytes.
std::string Utf8(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

// A drive letter that names no drive of this system.
std::wstring UnusedDrive()
{
    const DWORD drives = GetLogicalDrives();
    // Tries Z (25) down to D (3), so A, B and C are not considered. When every one of those
    // letters is taken the result is empty, which callers have to check where it matters.
    for (int i = 25; i >= 3; --i)
        if ((drives & (1u << i)) == 0)
            return std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":";
    return L"";
}

// A scratch folder (long form, with a backslash), removed with everything in it.
class ScratchFolder : public StringLeakCheck
{
protected:
    // The process record keeps its strings for the life of the process: it
    // is made before the first test counts.
    static void SetUpTestSuite() { GetProcessRecord(); }

    void SetUp() override
    {
        StringLeakCheck::SetUp();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t longTemp[MAX_PATH];
        // The temp path may contain 8.3 short names. It is expanded so that paths built from
        // m_root can be compared as text with the paths the tested functions return.
        GetLongPathNameW(temp, longTemp, MAX_PATH);
        // The counter separates the tests within one process and the process id separates
        // processes, so runs side by side do not share a folder.
        static int counter = 0;
        m_root = std::wstring(longTemp) + L"vn-files-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter) + L"\\";
        RemoveTree(m_root); // left by a run that did not finish
        ASSERT_TRUE(CreateDirectoryW(m_root.c_str(), nullptr));
    }
    void TearDown() override
    {
        RemoveTree(m_root);
        StringLeakCheck::TearDown();
    }

    VnString Path(const std::wstring& relative) const { return VnString((m_root + relative).c_str()); }

    // Absolute and ending in a backslash, so tests append relative names directly.
    std::wstring m_root;
};

// A log line as the test logger received it.
struct LogLine
{
    std::wstring category;
    std::wstring pattern;
    // Text and integer arguments go into separate lists, each in call order; their order relative
    // to one another is not kept.
    std::vector<std::wstring> textArgs;
    std::vector<int64_t> intArgs;
};

// The tools module's services as this test configures them. Folder and file
// existence answer from the real file system unless told otherwise.
class TestTools final : public IVnTools,
                        IVnFileService,
                        IVnSettingsStore,
                        IVnProductInfo,
                        IVnLogger
{
public:
    // The answer CheckCreatable gives for every path.
    bool creatable = true;
    // Makes FolderExists say yes without looking at the disk, so a test can see whether the caller
    // believes the service.
    bool claimAllFoldersExist = false;
    // While false, GetProductInfo returns null and userDataFolder has no effect.
    bool hasProductInfo = false;
    std::wstring userDataFolder;
    std::wstring tempSetting;
    // Names of the settings the code under test asked to discard, in order; Read keeps returning
    // tempSetting regardless.
    std::vector<std::wstring> discarded;
    // Every path passed to the service's FileExists, whatever the answer, which shows whether the
    // service was consulted at all.
    std::vector<std::wstring> fileExistsAsked;
    std::vector<LogLine> log;

    // IVnTools
    void Attach(unsigned char, HINSTANCE) override {}
    void Detach(unsigned char, HINSTANCE) override {}
    void NotifyUnloading(HINSTANCE) override {}
    void FinishInitialization(int) override {}
    void FoldersChanged() override {}
    IVnProductInfo* GetProductInfo(bool) override { return hasProductInfo ? this : nullptr; }
    IVnLogger* GetLogger() override { return this; }
    IVnNamedLocks* GetNamedLocks() override { return nullptr; }
    IVnTextService* GetTextService() override { return nullptr; }
    IVnFileService* GetFileService() override { return this; }
    IVnSettingsStore* GetSettingsStore(const wchar_t* name) override
    {
        // Only the properties store is available; a request for any other name gets null.
        return std::wstring(name) == tools_interface::kPropertiesStore ? this : nullptr;
    }
    IVnThreadRegistry* GetThreadRegistry() override { return nullptr; }
    IVnMessageDispatcher* GetMessageDispatcher() override { return nullptr; }

    // IVnFileService
    bool FolderExists(const wchar_t* path) override { return claimAllFoldersExist || IsFolder(path); }
    bool FileExists(const wchar_t* path) override
    {
        fileExistsAsked.push_back(path);
        return IsFile(path);
    }
    bool CheckCreatable(const wchar_t*) override { return creatable; }

    // IVnSettingsStore
    BSTR Read(const wchar_t* name, const wchar_t* defaultValue) override
    {
        // Each call allocates a new string, which by the BSTR convention the caller frees.
        // Settings other than the temp location simply give back the caller's default.
        return SysAllocString(std::wstring(name) == file_system::kTempLocationSetting ? tempSetting.c_str()
                                                                                       : defaultValue);
    }
    void Discard(const wchar_t* name) override { discarded.push_back(name); }

    // IVnProductInfo
    bool Initialize(const wchar_t*, BSTR*, int, int) override { return true; }
    HWND GetRunningMainWindow() override { return nullptr; }
    BSTR GetExecutableName() override { return SysAllocString(L""); }
    BSTR GetProductText(int) override { return SysAllocString(L""); }
    BSTR GetUserDataFolder() override { return SysAllocString(userDataFolder.c_str()); }

    // IVnLogger
    void WriteFormatted(int, const wchar_t* category, const wchar_t* pattern, const FormatArg* args,
                        int count) override
    {
        // Category, pattern and text arguments are copied into strings of the line itself, so it
        // stays valid after the caller's arguments are gone.
        LogLine line{category, pattern, {}, {}};
        for (int i = 0; i < count; ++i)
        {
            // Both string kinds end up in the same list, and an argument of a type not named here
            // is left out of the recorded line.
            if (args[i].type == FormatArg::kString)
                line.textArgs.push_back(args[i].payload.string->c_str());
            else if (args[i].type == FormatArg::kWide)
                line.textArgs.push_back(args[i].payload.wide);
            else if (args[i].type == FormatArg::kInt)
                line.intArgs.push_back(args[i].payload.integer);
        }
        log.push_back(line);
    }
    void WriteNarrow(int, const wchar_t*, const char*, const FormatArg*, int) override {}
};

// A scratch folder with the test tools published as the loaded module.
class WithTools : public ScratchFolder
{
protected:
    void SetUp() override
    {
        // The scratch folder is set up before the test tools are published, so its preparation
        // does not involve them.
        ScratchFolder::SetUp();
        VnSetLoadedTools(&m_tools);
    }
    void TearDown() override
    {
        // The pointer is withdrawn first, because m_tools dies with this fixture and a pointer
        // left published would dangle.
        VnSetLoadedTools(nullptr);
        ScratchFolder::TearDown();
    }
    TestTools m_tools;
};
} // namespace

// Covers a path without and with the final backslash, a tree that already exists, and one where
// only the last level is new because "a" was made by the first call.
TEST_F(ScratchFolder, MakeDirectoryTreeCreatesEveryMissingFolder)
{
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(false, Path(L"a\\b\\c")));
    EXPECT_TRUE(IsFolder(m_root + L"a"));
    EXPECT_TRUE(IsFolder(m_root + L"a\\b"));
    EXPECT_TRUE(IsFolder(m_root + L"a\\b\\c"));
    // An existing tree is simply there; with the write test it is writable.
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(true, Path(L"a\\b\\c\\")));
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(true, Path(L"a\\d\\")));
    EXPECT_TRUE(IsFolder(m_root + L"a\\d"));
    EXPECT_TRUE(Entries(m_root + L"a\\d\\").empty()) << "the write test leaves nothing behind";
}

TEST_F(ScratchFolder, MakeDirectoryTreeThroughLongPathPrefix)
{
    // The prefix is part of the input here, so the function must not take "?" or the leading
    // backslashes for folders to create.
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(false, VnString((L"\\\\?\\" + m_root + L"p\\q").c_str())));
    EXPECT_TRUE(IsFolder(m_root + L"p\\q"));
}

// Empty paths and unusable drives fail. A path that is not absolute counts as success as long as
// no write test is requested, even though nothing is created; with the write test the same
// relative path fails.
TEST_F(ScratchFolder, MakeDirectoryTreeOfPathsThatCannotBeMade)
{
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    // Relative paths now resolve inside the scratch folder, so a folder made by mistake would show
    // up in the final check.
    SetCurrentDirectoryW(m_root.c_str());
    const std::wstring noDrive = UnusedDrive();
    // The last two rows need a drive that does not exist; with an empty drive text they would
    // become rooted paths and test something else.
    ASSERT_FALSE(noDrive.empty());
    struct Case
    {
        std::wstring path;
        bool testWrite;
        bool expected;
    };
    const Case cases[] = {
        {L"", false, false},
        {L"", true, false},
        {L"relative\\x", false, true}, // not absolute: nothing is made, no write test asked
        {L"relative\\x", true, false},
        {L"\\rooted\\x", false, true},
        {L"1:\\x", false, true},
        {noDrive + L"\\x\\y", false, false},
        {noDrive + L"\\x\\y", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, VnFileSystem::MakeDirectoryTree(c.testWrite, VnString(c.path.c_str())))
            << c.path << " testWrite " << c.testWrite;
    // Windows does not remove a folder that is a process's current directory, so this has to be
    // restored before TearDown deletes the scratch folder.
    SetCurrentDirectoryW(current);
    EXPECT_TRUE(Entries(m_root).empty()) << "a relative path creates nothing";
}

TEST_F(ScratchFolder, LongPathsWorkForEveryOperation)
{
    // Three folder levels of 100 characters: every path below is over 300 characters.
    std::wstring folder = m_root;
    // Each level adds 101 characters with its backslash, 303 in total on top of the root, well
    // past the 260 of MAX_PATH. Each single name stays at 100, within the limit for one path
    // component.
    for (wchar_t c : {L'x', L'y', L'z'})
        folder += std::wstring(100, c) + L"\\";
    ASSERT_GT(folder.size(), 300u);
    const std::wstring file = folder + L"notes.txt";

    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(true, VnString(folder.c_str())));
    EXPECT_TRUE(IsFolder(folder));
    EXPECT_TRUE(TestDirectoryWrite(VnString(folder.c_str())));

    EXPECT_TRUE(VnString(L"long road").WriteTextFile(file.c_str()));
    EXPECT_EQ("long road", ReadRaw(file));
    EXPECT_TRUE(FileExists(VnString(file.c_str()), false));
    EXPECT_FALSE(FileExists(VnString(folder.c_str()), false));

    VnFile reader(file.c_str(), VnFile::kRead, VnFile::kShareRead, VnFile::kOpenExisting);
    EXPECT_TRUE(reader.Open());
    // The reader shares only reading, so an open handle would make the deletion below fail.
    reader.Close();

    EXPECT_STREQ((folder + L"notes (1).txt").c_str(), MakeUniqueFileName(VnString(file.c_str())).c_str());
    EXPECT_TRUE(VnFileSystem::DeleteFile(VnString(file.c_str())));
    EXPECT_FALSE(IsFile(file));
}

TEST_F(ScratchFolder, WriteTextFileShortensAnOverlongName)
{
    const std::wstring stem(300, L's');
    // The shortened path is 252 characters long in total, extension included. With a root of 60
    // characters, for example, 188 characters of the stem remain: 60 + 188 + 4 = 252. The cut
    // comes out of the stem, so ".txt" survives.
    const std::wstring cut = stem.substr(0, 252 - m_root.size() - 4);
    ASSERT_TRUE(VnString(L"x").WriteTextFile((m_root + stem + L".txt").c_str()));
    EXPECT_EQ("x", ReadRaw(m_root + cut + L".txt"));
}

TEST_F(ScratchFolder, WriteTextFileWritesUtf8WithoutMarkAndMakesFolders)
{
    // Mixes characters of one, two and three UTF-8 bytes with a CR LF pair. The exact byte
    // comparison would reveal a byte order mark or a changed line end.
    const std::wstring text = L"Gr\u00fc\u00dfe \u20ac 1\r\nzwei \u65e5";
    const std::wstring file = m_root + L"new\\sub\\text.txt";
    ASSERT_TRUE(VnString(text.c_str()).WriteTextFile(file.c_str()));
    EXPECT_EQ(Utf8(text), ReadRaw(file));

    // Create-always: a longer old file is replaced, not overwritten in part.
    WriteRaw(file, std::string(100, 'o'));
    ASSERT_TRUE(VnString(L"short").WriteTextFile(file.c_str()));
    EXPECT_EQ("short", ReadRaw(file));

    // An empty string still counts as a successful write and leaves a file of 0 bytes, not the old
    // content.
    ASSERT_TRUE(VnString().WriteTextFile(file.c_str()));
    EXPECT_EQ("", ReadRaw(file));
}

TEST_F(ScratchFolder, WriteTextFileCleansThePath)
{
    ASSERT_TRUE(VnString(L"q").WriteTextFile((m_root + L"odd .\\ what?.txt").c_str()));
    EXPECT_EQ("q", ReadRaw(m_root + L"odd\\what_.txt"));
}

TEST_F(ScratchFolder, WriteTextFileReportsAFileThatCannotBeOpened)
{
    const std::wstring file = m_root + L"held.txt";
    // Sharing mode 0 refuses every further open while this handle exists, so the write must report
    // false.
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    EXPECT_FALSE(VnString(L"text").WriteTextFile(file.c_str()));
    CloseHandle(holder);
}

// A read-only file is deleted as well, and a packed name loses its suffix first, so "packed.wav;2"
// removes "packed.wav". A missing file and an empty path report false.
TEST_F(ScratchFolder, DeleteFileTable)
{
    WriteRaw(m_root + L"plain.txt", "a");
    WriteRaw(m_root + L"readonly.txt", "b");
    SetFileAttributesW((m_root + L"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    WriteRaw(m_root + L"packed.wav", "c");
    struct Case
    {
        std::wstring path;
        bool expected;
    };
    const Case cases[] = {
        {m_root + L"plain.txt", true},
        {m_root + L"readonly.txt", true},
        {m_root + L"packed.wav;2", true}, // the name is taken apart first
        {m_root + L"missing.txt", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, VnFileSystem::DeleteFile(VnString(c.path.c_str()))) << c.path;
    // Checks the disk and not just the return values: all three files have to be gone.
    EXPECT_TRUE(Entries(m_root).empty());
}

// This fixture publishes no tools, so the answers come from the file system even though the
// service is allowed. Both packed forms are reduced to the plain name first, and a folder does not
// count as a file.
TEST_F(ScratchFolder, FileExistsTable)
{
    WriteRaw(m_root + L"there.txt", "a");
    CreateDirectoryW((m_root + L"folder").c_str(), nullptr);
    struct Case
    {
        std::wstring path;
        bool expected;
    };
    const Case cases[] = {
        {m_root + L"there.txt", true},
        {m_root + L"there.txt;1", true},
        {L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">" + m_root + L"there.txt</Item></XMLFN>", true},
        {m_root + L"THERE.TXT", true},
        {m_root + L"folder", false},
        {m_root + L"folder\\", false},
        {m_root + L"missing.txt", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, FileExists(VnString(c.path.c_str()), true)) << c.path;
}

TEST_F(ScratchFolder, TestDirectoryWriteLeavesNoFileBehind)
{
    EXPECT_TRUE(TestDirectoryWrite(VnString(m_root.c_str())));
    EXPECT_FALSE(TestDirectoryWrite(Path(L"missing\\")));
    EXPECT_FALSE(TestDirectoryWrite(VnString()));
    // Covers two things at once: the probe file is gone again, and testing the missing folder did
    // not create it.
    EXPECT_TRUE(Entries(m_root).empty());
}

// A free name comes back unchanged. Otherwise a number goes in front of the extension and rises
// until the name is free; a name without an extension gets it at the end.
TEST_F(ScratchFolder, MakeUniqueFileNameCountsUp)
{
    const VnString mix = Path(L"Mix.wav");
    EXPECT_STREQ(mix.c_str(), MakeUniqueFileName(mix).c_str());
    WriteRaw(m_root + L"Mix.wav", "");
    EXPECT_STREQ((m_root + L"Mix (1).wav").c_str(), MakeUniqueFileName(mix).c_str());
    WriteRaw(m_root + L"Mix (1).wav", "");
    EXPECT_STREQ((m_root + L"Mix (2).wav").c_str(), MakeUniqueFileName(mix).c_str());
    WriteRaw(m_root + L"Notes", "");
    EXPECT_STREQ((m_root + L"Notes (1)").c_str(), MakeUniqueFileName(Path(L"Notes")).c_str());
}

// The name is built as prefix, " - ", thread id and extension. Within one thread it repeats, so a
// file that already exists pushes the next call on to " (1)".
TEST_F(ScratchFolder, TempFileNameCarriesTheThreadAndIsUnique)
{
    const std::wstring expected =
        m_root + L"PostMessage - " + std::to_wstring(GetCurrentThreadId()) + L".pmd";
    std::wstring folder = m_root;
    folder.pop_back(); // the folder gets its backslash
    VnString first = GetTempFileName(VnString(folder.c_str()), L"PostMessage", L"pmd");
    EXPECT_STREQ(expected.c_str(), first.c_str());
    WriteRaw(expected, "");
    VnString second = GetTempFileName(VnString(m_root.c_str()), L"PostMessage", L"pmd");
    EXPECT_STREQ((m_root + L"PostMessage - " + std::to_wstring(GetCurrentThreadId()) + L" (1).pmd").c_str(),
                 second.c_str());
    // With an empty extension the dot is left out too.
    VnString bare = GetTempFileName(VnString(m_root.c_str()), L"x", L"");
    EXPECT_STREQ((m_root + L"x - " + std::to_wstring(GetCurrentThreadId())).c_str(), bare.c_str());
}

// Each mode meets a file that exists and one that does not, except for the unknown value 99, which
// is tried on a missing file only. The content afterwards shows whether opening alone kept,
// emptied or created the file.
TEST_F(ScratchFolder, FileCreationModes)
{
    struct Case
    {
        const wchar_t* name;
        bool exists;
        uint32_t creation;
        bool opens;
        const char* contentAfter; // after opening and closing without writing
    };
    const Case cases[] = {
        {L"a", true, VnFile::kCreateAlways, true, ""},
        {L"b", false, VnFile::kCreateAlways, true, ""},
        {L"c", true, VnFile::kCreateNew, false, "old"},
        {L"d", false, VnFile::kCreateNew, true, ""},
        {L"e", true, VnFile::kOpenAlways, true, "old"},
        {L"f", false, VnFile::kOpenAlways, true, ""},
        {L"g", true, VnFile::kTruncateExisting, true, ""},
        {L"h", false, VnFile::kTruncateExisting, false, "<missing>"},
        {L"i", true, VnFile::kOpenExisting, true, "old"},
        {L"j", false, VnFile::kOpenExisting, false, "<missing>"},
        {L"k", false, 99, false, "<missing>"}, // any other value opens an existing file
    };
    for (const Case& c : cases)
    {
        const std::wstring path = m_root + c.name;
        if (c.exists)
            WriteRaw(path, "old");
        // Write access is requested because Windows refuses to truncate an existing file without
        // it. Sharing is 0, so the file has to be closed before ReadRaw can look at it.
        VnFile file(path.c_str(), VnFile::kRead | VnFile::kWrite, 0, c.creation);
        // Constructing the object only stores the parameters; the file is touched by Open.
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(c.opens, file.Open()) << c.name;
        EXPECT_EQ(c.opens, file.IsOpen()) << c.name;
        // Also runs after a failed Open, where it must do no harm and leave the invalid handle in
        // place.
        file.Close();
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(INVALID_HANDLE_VALUE, file.GetHandle());
        EXPECT_EQ(c.contentAfter, ReadRaw(path)) << c.name;
    }
}

TEST_F(ScratchFolder, FileOptionsAndSharing)
{
    const std::wstring path = m_root + L"temp.bin";
    {
        VnFile file(path.c_str(), VnFile::kWrite, VnFile::kShareRead, VnFile::kCreateAlways);
        // Set before Open, because Windows takes the delete-on-close flag at the moment the file
        // is opened.
        file.SetDeleteOnClose(true);
        ASSERT_TRUE(file.Open());
        // Read sharing only: a second writer is refused.
        VnFile writer(path.c_str(), VnFile::kWrite,
                      VnFile::kShareRead | VnFile::kShareWrite | VnFile::kShareDelete, VnFile::kOpenExisting);
        // The second object shares reading, writing and deleting, so its own sharing cannot cause
        // the refusal; that comes from the first handle.
        EXPECT_FALSE(writer.Open());
        EXPECT_TRUE(IsFile(path));
    }
    EXPECT_FALSE(IsFile(path)) << "delete-on-close removed the file when its owner went away";

    WriteRaw(path, "data");
    {
        VnFile twice(path.c_str(), VnFile::kRead, VnFile::kShareRead, VnFile::kOpenExisting);
        ASSERT_TRUE(twice.Open());
        ASSERT_TRUE(twice.Open());
        twice.Close();
        // Had the second Open left the first handle open, its read-only
        // sharing would still keep this writer out.
        VnFile writer(path.c_str(), VnFile::kWrite, VnFile::kShareRead, VnFile::kOpenExisting);
        // The closing of "twice" is what makes this possible: one leaked handle from the double
        // Open would be enough to refuse write access.
        EXPECT_TRUE(writer.Open());
    }
}

// Without published tools there is no product information, so the folder is built from the process
// record. The subfolders are appended directly, which works because the application data folder
// already ends in a backslash.
TEST_F(ScratchFolder, UserDataFolderFollowsTheProcessRecord)
{
    VnString appData = GetProcessRecord().GetAppDataFolder();
    ASSERT_FALSE(appData.IsEmpty());
    VnString expected(appData);
    expected.Append(L"Vantor\\Generic\\");
    EXPECT_EQ(0, VnString::CompareNoCase(expected.c_str(), GetUserDataFolder().c_str()))
        << GetUserDataFolder().c_str();
}

// Shows the service's answers taking precedence over the disk: a refusal stops the creation before
// the first level is made, and a claimed folder is accepted although it does not exist.
TEST_F(WithTools, MakeDirectoryTreeAsksTheFileService)
{
    m_tools.creatable = false;
    EXPECT_FALSE(VnFileSystem::MakeDirectoryTree(false, Path(L"a\\b")));
    EXPECT_FALSE(IsFolder(m_root + L"a"));
    ASSERT_EQ(1u, m_tools.log.size());
    EXPECT_EQ(L"VnFileSystem::MakeDirectoryTree", m_tools.log[0].category);
    EXPECT_EQ(L"Failed! Path=%s", m_tools.log[0].pattern);
    ASSERT_EQ(1u, m_tools.log[0].textArgs.size());
    // The logged path has a final backslash that the argument lacked, so the path is completed
    // before the service is asked.
    EXPECT_EQ(m_root + L"a\\b\\", m_tools.log[0].textArgs[0]);

    // A folder the service reports as existing is not made.
    m_tools.creatable = true;
    // With every folder reported as existing the call succeeds and makes nothing, which the check
    // of "c" on the real disk confirms.
    m_tools.claimAllFoldersExist = true;
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(false, Path(L"c\\d")));
    EXPECT_FALSE(IsFolder(m_root + L"c"));

    m_tools.claimAllFoldersExist = false;
    EXPECT_TRUE(VnFileSystem::MakeDirectoryTree(false, Path(L"e\\f\\g")));
    EXPECT_TRUE(IsFolder(m_root + L"e\\f\\g"));
}

// The second argument decides whether the service may be asked. With false the answer is still
// right but comes without a call to it; with true exactly one question is recorded, with the full
// path.
TEST_F(WithTools, FileExistsAsksTheServiceOnlyWhenAllowed)
{
    WriteRaw(m_root + L"f.txt", "");
    EXPECT_TRUE(FileExists(Path(L"f.txt"), false));
    EXPECT_TRUE(m_tools.fileExistsAsked.empty());
    EXPECT_TRUE(FileExists(Path(L"f.txt"), true));
    ASSERT_EQ(1u, m_tools.fileExistsAsked.size());
    EXPECT_EQ(m_root + L"f.txt", m_tools.fileExistsAsked[0]);
}

TEST_F(WithTools, DeleteFileLogsAFileThatStays)
{
    const std::wstring path = m_root + L"busy.txt";
    // The handle shares reading but not deleting, so the deletion ends in a sharing violation
    // while the file itself is plainly there.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    EXPECT_FALSE(VnFileSystem::DeleteFile(VnString(path.c_str())));
    CloseHandle(holder);
    EXPECT_TRUE(IsFile(path));
    ASSERT_EQ(1u, m_tools.log.size());
    EXPECT_EQ(L"VnFileSystem::DeleteFile", m_tools.log[0].category);
    EXPECT_EQ(L"Error %d deleting existing file: %s", m_tools.log[0].pattern);
    ASSERT_EQ(1u, m_tools.log[0].intArgs.size());
    EXPECT_EQ(static_cast<int64_t>(ERROR_SHARING_VIOLATION), m_tools.log[0].intArgs[0]);
    ASSERT_EQ(1u, m_tools.log[0].textArgs.size());
    EXPECT_EQ(path, m_tools.log[0].textArgs[0]);

    // Emptied so that the check below sees only what the second deletion logs.
    m_tools.log.clear();
    EXPECT_FALSE(VnFileSystem::DeleteFile(Path(L"never-there.txt")));
    EXPECT_TRUE(m_tools.log.empty()) << "a file that is not there is not worth a log line";
}

// Product information, when available, replaces the folder from the process record, and a missing
// final backslash is added.
TEST_F(WithTools, UserDataFolderFromTheProductInformation)
{
    m_tools.hasProductInfo = true;
    m_tools.userDataFolder = m_root + L"UserData";
    EXPECT_STREQ((m_root + L"UserData\\").c_str(), GetUserDataFolder().c_str());
}

// A usable setting gets its own subfolder below it; an empty or Unix-style one falls back to the
// Temp folder in the user data. A setting whose folder cannot be made falls back too and is
// discarded from the store, whereas the Unix-style one is left there.
TEST_F(WithTools, TempFolderTable)
{
    m_tools.hasProductInfo = true;
    m_tools.userDataFolder = m_root + L"UserData\\";
    const std::wstring defaultTemp = m_root + L"UserData\\Temp\\";
    struct Case
    {
        std::wstring setting;
        std::wstring expected;
        bool discarded;
    };
    const Case cases[] = {
        {L"", defaultTemp, false},
        {m_root + L"Custom", m_root + L"Custom\\Vantor\\", false},
        {L"/home/user/tmp", defaultTemp, false}, // a Unix-style path is ignored
        {UnusedDrive() + L"\\nowhere", defaultTemp, true},
    };
    for (const Case& c : cases)
    {
        // Changing the setting between calls works only because GetTempFolder reads it anew each
        // time.
        m_tools.tempSetting = c.setting;
        m_tools.discarded.clear();
        EXPECT_STREQ(c.expected.c_str(), GetTempFolder().c_str()) << c.setting;
        // Asking for the folder also creates it, so the caller can write to it at once.
        EXPECT_TRUE(IsFolder(c.expected)) << c.setting;
        ASSERT_EQ(c.discarded ? 1u : 0u, m_tools.discarded.size()) << c.setting;
        if (c.discarded)
        {
            EXPECT_EQ(file_system::kTempLocationSetting, m_tools.discarded[0]);
        }
    }
    const std::wstring pmd =
        defaultTemp + L"PostMessage - " + std::to_wstring(GetCurrentThreadId()) + L".pmd";
    // Back to an empty setting, since the last row leaves the unusable drive in place. An empty
    // folder argument makes GetTempFileName use the temp folder, here the default one.
    m_tools.tempSetting.clear();
    EXPECT_STREQ(pmd.c_str(), GetTempFileName(VnString(), L"PostMessage", L"pmd").c_str());
}
