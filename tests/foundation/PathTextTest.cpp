// The path text routines: pure rewrites of path texts, checked as tables.
#include <gtest/gtest.h>

#include <string>

#include "foundation/VnPathText.h"
#include "player/ProcessRecord.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
std::wstring Repeat(wchar_t c, size_t n)
{
    return std::wstring(n, c);
}

// A path of exactly `length` characters: "C:\" followed by folder names of
// 100 characters and a file name that fills up the rest.
std::wstring PathOfLength(const std::wstring& start, size_t length)
{
    // Each pass adds 101 characters and runs only while at least 11 stay free, so the file name
    // gets seven or more letters before its four-character extension. From "C:\" to 300 the path
    // grows 3, 104, 205, then takes 91 letters and ".txt". Both subtractions are unsigned: length
    // must be at least 10 and leave room for start and ".txt", or they wrap to huge counts.
    std::wstring path = start;
    while (path.size() + 101 < length - 10)
        path += Repeat(L'd', 100) + L"\\";
    path += Repeat(L'f', length - path.size() - 4) + L".txt";
    return path;
}

// Install folder of this process's record, put back after a test changes it.
class InstallFolderScope
{
public:
    // The initializer list copies the old folder before the body overwrites it. The copy is a
    // value, so it still holds the old text when the destructor stores it again.
    explicit InstallFolderScope(const wchar_t* folder) : m_saved(GetProcessRecord().GetInstallFolder())
    {
        SetInstallFolder(VnString(folder), false, false);
    }
    ~InstallFolderScope() { SetInstallFolder(m_saved, false, false); }

private:
    VnString m_saved;
};
} // namespace

// The base class counts live buffers before a test body and again after it. Strings local to the
// body are destroyed in between, so whatever the count still shows was kept by the routine under
// test or by the process record.
class PathText : public StringLeakCheck
{
protected:
    // The process record keeps its strings for the life of the process, and
    // its holder the buffer of the folder it last stored (emptied, not given
    // back, when an empty folder is stored): both made here, before any test
    // counts the live buffers.
    static void SetUpTestSuite()
    {
        // Entering the scope stores a folder and leaving it stores the saved one, so the record
        // has been written twice before the first SetUp takes its count. Otherwise a test that is
        // the first to change the folder would end with more live buffers than it began with.
        InstallFolderScope scope(L"C:\\");
    }
};

TEST_F(PathText, FileURLToPathTable)
{
    struct Case
    {
        const wchar_t* input;
        bool converted;
        const wchar_t* expected;
    };
    // The scheme and "localhost" match in any letter case, and two slashes must follow "file:".
    // The bytes C3 A9 decode together into one character, U+00E9. Rows with false expect their
    // input back, so a refused text must stay unchanged.
    const Case cases[] = {
        {L"file:///C:/My%20Songs/a.mp3", true, L"C:\\My Songs\\a.mp3"},
        {L"file://localhost/C:/My%20Songs/a.mp3", true, L"C:\\My Songs\\a.mp3"},
        {L"FILE:///c:/x/y.wav", true, L"c:\\x\\y.wav"},
        {L"file://LocalHost/D:/a", true, L"D:\\a"},
        {L"file:///C:/caf%C3%A9%2B.mp3", true, L"C:\\caf\u00e9+.mp3"}, // percent bytes are UTF-8
        {L"file:///C:/a+b.mp3", true, L"C:\\a+b.mp3"},                // '+' is not a space
        {L"file://", true, L""},
        {L"http://host/a.mp3", false, L"http://host/a.mp3"},
        {L"C:\\file.mp3", false, L"C:\\file.mp3"},
        {L"file:/C:/a.mp3", false, L"file:/C:/a.mp3"},
        {L"", false, L""},
    };
    for (const Case& c : cases)
    {
        VnString path(c.input);
        EXPECT_EQ(c.converted, FileURLToPath(path)) << c.input;
        EXPECT_STREQ(c.expected, path.c_str()) << c.input;
    }
}

TEST_F(PathText, ToSystemPathTable)
{
    // These two straddle the limit: 259 characters plus the terminator fill the 260 of MAX_PATH,
    // and one more needs the long-path prefix. Both have two folders, 205 characters in all, then
    // 50 or 51 letters and ".txt".
    const std::wstring at259 = PathOfLength(L"C:\\", 259);
    const std::wstring at260 = PathOfLength(L"C:\\", 260);
    const std::wstring unc300 = PathOfLength(L"\\\\server\\share\\", 300);
    const std::wstring prefixed = L"\\\\?\\" + PathOfLength(L"C:\\", 300);
    const std::wstring slashes300 = PathOfLength(L"C:/", 300);
    // PathOfLength joins its folders with backslashes, so the slash after the drive is the only
    // character this loop changes.
    std::wstring slashes300Back = slashes300;
    for (wchar_t& ch : slashes300Back)
        if (ch == L'/')
            ch = L'\\';
    // An error of one in the helper would move the rows off the boundary, so the lengths are
    // proved first.
    ASSERT_EQ(259u, at259.size());
    ASSERT_EQ(260u, at260.size());
    ASSERT_EQ(300u, unc300.size());

    struct Case
    {
        // Rows are joined at run time, so each owns its text; a plain pointer into a temporary
        // would dangle once the table is built.
        std::wstring input;
        std::wstring expected;
    };
    // A share path swaps its two leading backslashes for the UNC prefix, hence substr(2). A path
    // that already has the prefix comes back as it is, not prefixed twice.
    const Case cases[] = {
        {L"C:\\Songs\\a.mp3", L"C:\\Songs\\a.mp3"},
        {L"C:/Songs/a.mp3", L"C:\\Songs\\a.mp3"},
        {L"file:///C:/My%20Songs/a.mp3", L"C:\\My Songs\\a.mp3"},
        {L"http://host/a/b.mp3", L"http://host/a/b.mp3"}, // URLs keep their slashes
        {at259, at259},
        {at260, L"\\\\?\\" + at260},
        {unc300, L"\\\\?\\UNC\\" + unc300.substr(2)},
        {prefixed, prefixed},
        {slashes300, L"\\\\?\\" + slashes300Back}, // the prefix needs backslashes
        {L"", L""},
    };
    for (const Case& c : cases)
    {
        VnString result = ToSystemPath(VnString(c.input.c_str()));
        EXPECT_STREQ(c.expected.c_str(), result.c_str()) << c.input;
    }
}

TEST_F(PathText, InstallDrivePlaceholderTakesTheRecordedDrive)
{
    InstallFolderScope scope(L"D:\\Program Files\\X\\");
    struct Case
    {
        const wchar_t* input;
        bool replaced;
        const wchar_t* expected;
    };
    // The placeholder counts only at the start of the text and with its colon, but once it is
    // found there, later occurrences are replaced too.
    const Case cases[] = {
        {L"(Install Drive):\\Songs\\x.mp3", true, L"D:\\Songs\\x.mp3"},
        {L"(Install Drive):\\a;(Install Drive):\\b", true, L"D:\\a;D:\\b"},
        {L"C:\\(Install Drive):\\x", false, L"C:\\(Install Drive):\\x"},
        {L"(Install Drive)\\x", false, L"(Install Drive)\\x"},
    };
    for (const Case& c : cases)
    {
        VnString path(c.input);
        EXPECT_EQ(c.replaced, ReplaceInstallDrive(path)) << c.input;
        EXPECT_STREQ(c.expected, path.c_str()) << c.input;
    }
    // ToSystemPath fills in the drive and turns the slashes in one call. It reads the recorded
    // folder, so scope must still be alive here.
    VnString system = ToSystemPath(VnString(L"(Install Drive):/Songs/x.mp3"));
    EXPECT_STREQ(L"D:\\Songs\\x.mp3", system.c_str());
}

TEST_F(PathText, CleanPathTable)
{
    // A file name too long for the 252-character limit loses stem characters only.
    const std::wstring folder = L"C:\\" + Repeat(L'd', 100) + L"\\";
    // The folder takes 104 characters, so the full name has 308. Keeping 252 leaves 252 - 104 - 4
    // = 144 stem letters.
    const std::wstring longName = folder + Repeat(L's', 200) + L".txt";
    const std::wstring shortened = folder + Repeat(L's', 252 - folder.size() - 4) + L".txt";

    struct Case
    {
        std::wstring input;
        std::wstring expected;
    };
    // Dots and spaces are trimmed at the end of a folder name, and spaces at the start of a name.
    // The prefixed long row ends at 256 characters, because the four of the prefix don't count
    // towards the limit.
    const Case cases[] = {
        {L"C:\\My Folder .\\ sub\\a?b.txt", L"C:\\My Folder\\sub\\a_b.txt"},
        {L"  C:\\a\\\\b\\\\\\c.txt \t", L"C:\\a\\b\\c.txt"},
        {L"C:\\a..\\b", L"C:\\a\\b"},
        {L"C:\\a . .\\b", L"C:\\a\\b"},
        {L"\\\\server\\\\share\\x", L"\\\\server\\share\\x"},
        {L"\\\\\\server\\share", L"\\\\server\\share"},
        {L"C:", L"C:\\"},
        {L"C:x.txt", L"C:\\x.txt"},
        {L"C:\\a|b\\c<d>\"e\".txt", L"C:\\a_b\\c_d__e_.txt"},
        {L"C:\\x:y*z.txt", L"C:\\x_y_z.txt"},
        {L"C:\\tab\there\x01.txt", L"C:\\tab here .txt"},
        {L"\\\\?\\C:\\a .\\b?.txt", L"\\\\?\\C:\\a\\b_.txt"},
        {L"relative\\ name.txt", L"relative\\name.txt"},
        {longName, shortened},
        {L"\\\\?\\" + longName, L"\\\\?\\" + shortened},
        {L"", L""},
    };
    for (const Case& c : cases)
    {
        VnString path(c.input.c_str());
        CleanPath(path);
        EXPECT_STREQ(c.expected.c_str(), path.c_str()) << c.input;
    }
}

TEST_F(PathText, ReplaceInvalidCharsKeepsBackslashes)
{
    // A hex escape swallows every hex digit after it; k and l are none, so \x01 and \x1f end where
    // intended. Control characters become spaces, the other forbidden ones underscores.
    VnString path(L"a:b/c*d?e\"f<g>h|i\\j\x01k\x1fl m");
    ReplaceInvalidChars(path);
    EXPECT_STREQ(L"a_b_c_d_e_f_g_h_i\\j k l m", path.c_str());
}

TEST_F(PathText, ReplaceInvalidCharsLeavesSharedCopiesAlone)
{
    VnString original(L"C:\\a?b");
    // Copies can share one counted buffer, so the routine has to detach before it writes, or
    // original would change as well. The drive colon is replaced here, whereas CleanPath keeps it.
    VnString copy(original);
    ReplaceInvalidChars(copy);
    EXPECT_STREQ(L"C:\\a?b", original.c_str());
    EXPECT_STREQ(L"C_\\a_b", copy.c_str());
}

TEST_F(PathText, ShortenPathTable)
{
    struct Case
    {
        const wchar_t* input;
        int excess;
        bool shortened;
        const wchar_t* expected;
    };
    // The excess is cut from the end of the stem, and at least two characters must remain: "abc"
    // can lose one but not two. A refusal returns false and leaves the path whole.
    const Case cases[] = {
        {L"C:\\dir\\abcdef.txt", 2, true, L"C:\\dir\\abcd.txt"},
        {L"C:\\dir\\abc.txt", 1, true, L"C:\\dir\\ab.txt"},
        {L"C:\\dir\\abc.txt", 2, false, L"C:\\dir\\abc.txt"}, // one stem character would remain
        {L"C:\\d.ir\\abcdef", 3, true, L"C:\\d.ir\\abc"},      // a dot in the folder is no extension
        {L"C:\\dir\\ab.c.wav", 2, true, L"C:\\dir\\ab.wav"}, // only the last dot starts the extension
        {L"C:\\dir\\.hidden", 1, false, L"C:\\dir\\.hidden"},
        {L"name.flac", 2, true, L"na.flac"},
        {L"C:\\dir\\abcdef.txt", 0, false, L"C:\\dir\\abcdef.txt"},
    };
    for (const Case& c : cases)
    {
        VnString path(c.input);
        EXPECT_EQ(c.shortened, ShortenPath(path, c.excess)) << c.input;
        EXPECT_STREQ(c.expected, path.c_str()) << c.input;
    }
}

TEST_F(PathText, AppendFolderTable)
{
    struct Case
    {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* expected;
    };
    // Trailing backslashes of both parts collapse into one. An empty path gains no leading
    // backslash, which would make the result rooted.
    const Case cases[] = {
        {L"C:\\Data", L"Temp", L"C:\\Data\\Temp\\"},
        {L"C:\\Data\\", L"Temp\\", L"C:\\Data\\Temp\\"},
        {L"C:\\Data\\\\\\", L"Temp\\\\", L"C:\\Data\\Temp\\"},
        {L"", L"Vantor", L"Vantor\\"},
        {L"C:\\Data\\", L"", L"C:\\Data\\"},
    };
    for (const Case& c : cases)
    {
        VnString path(c.path);
        AppendFolder(path, c.name);
        EXPECT_STREQ(c.expected, path.c_str()) << c.path << L" + " << c.name;
    }
}

TEST_F(PathText, GetFullPathResolvesAndRespectsItsLimit)
{
    // The returned string is a temporary that lives to the end of the full expression, long enough
    // for the comparison to read its c_str().
    EXPECT_STREQ(L"C:\\b\\c.txt", GetFullPath(L"C:\\a\\..\\b\\.\\c.txt").c_str());
    EXPECT_TRUE(GetFullPath(PathOfLength(L"C:\\", 300).c_str()).IsEmpty());
    EXPECT_TRUE(GetFullPath(nullptr).IsEmpty());
}
