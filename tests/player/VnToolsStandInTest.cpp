// The tools-module stand-in, loaded as a DLL the way the loader loads it: its
// logger is what every log line of the system goes through, its locks are
// what the command channel relies on.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/VnString.h"
#include "player/PlayerContract.h"
#include "foundation/ToolsInterface.h"
#include "tests/player/delivery/TestSupport.h"

using namespace delivery_test;

namespace
{
// Every test loads the module anew, resolves its entry point by name and asks it for the
// interface. The tests never release tools_ or the services taken from it; those pointers are
// usable only until TearDown frees the module.
class VnToolsStandIn : public ::testing::Test
{
protected:
    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // module_ for null.
    void SetUp() override
    {
        module_ = LoadLibraryW((ProgramFolder() + L"VnTools.dll").c_str());
        ASSERT_NE(module_, nullptr);
        entry_ = reinterpret_cast<GetVnToolsDllProc>(
            reinterpret_cast<void*>(GetProcAddress(module_, tools_interface::kEntryPointName)));
        ASSERT_NE(entry_, nullptr);
        tools_ = entry_(tools_interface::kInterfaceVersion);
        ASSERT_NE(tools_, nullptr);
    }
    void TearDown() override
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }

    // Lines the services write go to a scratch log, not beside the module.
    ScratchFolder logFolder_{L"standin"};
    // Must stay declared after logFolder_, whose path this initializer reads. Members are built in
    // declaration order and destroyed in reverse, and both outlive the FreeLibrary in TearDown.
    ScopedEnvironment logTarget_{L"VN_TOOLS_LOG", (logFolder_.Path() + L"tools.log").c_str()};
    HMODULE module_ = nullptr;
    GetVnToolsDllProc entry_ = nullptr;
    IVnTools* tools_ = nullptr;
};

// A window procedure has no access to the test object, so the value passes through this global;
// the dispatcher test resets it before use.
UINT g_dispatched = 0;

LRESULT CALLBACK RecordingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the private message is recorded, so those sent while the window is created and
    // destroyed cannot change the result. All messages still go on to DefWindowProcW, without
    // which window creation would fail.
    if (message == WM_APP + 7)
        g_dispatched = static_cast<UINT>(wParam);
    return DefWindowProcW(window, message, wParam, lParam);
}
} // namespace

TEST_F(VnToolsStandIn, EntryPointOffersTheInterfaceOnlyForItsVersion)
{
    // A second request yields the same pointer: the interface is one shared object, not one per
    // call.
    EXPECT_EQ(entry_(tools_interface::kInterfaceVersion), tools_);
    EXPECT_EQ(entry_(tools_interface::kInterfaceVersion - 1), nullptr);
    EXPECT_EQ(entry_(0), nullptr);
    // Set after the module has loaded and already answered once, so the refusal shows that the
    // variable is looked at on a later call too.
    ScopedEnvironment refuse(L"VN_TOOLS_REFUSE", L"1");
    EXPECT_EQ(entry_(tools_interface::kInterfaceVersion), nullptr);
}

TEST_F(VnToolsStandIn, LoggerFormatsEveryRecordType)
{
    ScratchFolder folder(L"log");
    const std::wstring log = folder.Path() + L"tools.log";
    // Takes the place of the fixture's log target for this test, so that the file holds nothing
    // but the lines written below.
    ScopedEnvironment target(L"VN_TOOLS_LOG", log.c_str());
    IVnLogger* logger = tools_->GetLogger();
    ASSERT_NE(logger, nullptr);

    const VnString vnString(L"from a string");
    const wchar_t* nullWide = nullptr;
    // Each case hands over exactly one argument. Patterns with two conversions therefore show what
    // a conversion prints once the arguments have run out.
    struct Case
    {
        const wchar_t* pattern;
        FormatArg arg;
        const wchar_t* expected;
    };
    // The rules differ from printf. A width on %s cuts: "%5s" turns "abcdefgh" into "abcde". A
    // width on %d pads with zeros (00042) unless a blank precedes it ("   42"). In "%3.1f" the 3
    // counts the digits before the point, so 7.25 gives "007.2". A missing argument prints 0 for a
    // number and nothing for %c, and an integer given to %s prints nothing. %x shows -1 as 32
    // bits, while %ld keeps all 64. An unknown conversion leaves its letter.
    const Case cases[] = {
        {L"%5s", FormatArg::Wide(L"abcdefgh"), L"abcde"},
        {L"<%s>", FormatArg::Utf8("caf\xC3\xA9"), L"<caf\u00E9>"},
        {L"%s", FormatArg::String(vnString), L"from a string"},
        {L"%s", FormatArg::Wide(nullWide), L"(null)"},
        {L"%s", FormatArg::Int(5), L""},
        {L"%5d", FormatArg::Int(42), L"00042"},
        {L"% 5d", FormatArg::Int(42), L"   42"},
        {L"%d", FormatArg::Int(-17), L"-17"},
        {L"%d", FormatArg::None(), L"0"},
        {L"%ld|%I64d", FormatArg::Int(1234567890123LL), L"1234567890123|0"},
        {L"%u", FormatArg::Int(4000000000LL), L"4000000000"},
        {L"%x", FormatArg::Int(-1), L"ffffffff"},
        {L"%lx", FormatArg::Int(0xBEEF), L"beef"},
        {L"%X", FormatArg::Int(255), L"FF"},
        {L"%4X", FormatArg::Int(10), L"000A"},
        {L"%p", FormatArg::Int(0x1234), L"00001234"},
        {L"%h", FormatArg::Int(255), L"0x000000FF"},
        {L"%c%c", FormatArg::Int(L'A'), L"A"},
        {L"%f", FormatArg::Double(2.5), L"2.5"},
        {L"%.2f", FormatArg::Double(1.5), L"1.50"},
        {L"%3.1f", FormatArg::Double(7.25), L"007.2"},
        {L"100%% %d", FormatArg::Int(3), L"100% 3"},
        {L"%q", FormatArg::Int(1), L"q"},
    };
    for (const Case& c : cases)
        logger->WriteFormatted(1, L"Format", c.pattern, &c.arg, 1);
    // Four slots are passed as the count says, but the pattern uses one; the empty ones must leave
    // no trace in the line.
    const FormatArg elapsed[4] = {FormatArg::Int(12), FormatArg::None(), FormatArg::None(),
                                  FormatArg::None()};
    logger->WriteNarrow(1, L"CCXCommandLine::Execute", "Finish (%d ms)", elapsed, 4);

    const auto lines = ReadLines(log);
    // One line per case plus the narrow one. This has to be fatal, because the loop below indexes
    // lines by case number.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Only the end of the line is compared, so whatever the logger puts in front is free, but
        // extra text after the expected result fails. For an empty result the line must end in
        // "Format: ", trailing blank included.
        const std::wstring suffix = std::wstring(L"Format: ") + cases[i].expected;
        // Guards the subtraction below: sizes are unsigned, and a line shorter than the suffix
        // would wrap to a huge start position.
        ASSERT_GE(lines[i].size(), suffix.size()) << i;
        EXPECT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix)
            << "pattern " << testing::PrintToString(std::wstring(cases[i].pattern));
    }
    EXPECT_NE(lines.back().find(L"CCXCommandLine::Execute: Finish (12 ms)"), std::wstring::npos);
}

TEST_F(VnToolsStandIn, LoggerWritesBesideTheModuleWithoutTarget)
{
    ScopedEnvironment target(L"VN_TOOLS_LOG", nullptr);
    const std::wstring log = ProgramFolder() + L"VnTools.log";
    // A file left by an earlier run would add to the count of exactly one line. The result is
    // ignored because the file is usually absent.
    DeleteFileW(log.c_str());
    tools_->GetLogger()->WriteFormatted(1, L"Beside", L"line %d", nullptr, 0);
    const auto lines = ReadLines(log);
    // Deleted before the assertions, so a failing one does not leave the file beside the module.
    DeleteFileW(log.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"Beside: line 0"), std::wstring::npos);
}

TEST_F(VnToolsStandIn, NamedLockExcludesOtherThreadsAndNestsOnItsOwn)
{
    IVnNamedLocks* locks = tools_->GetNamedLocks();
    ASSERT_NE(locks, nullptr);
    const wchar_t* name = L"VnTools Test Lock";
    ASSERT_TRUE(locks->Acquire(name, 0, 1));
    ASSERT_TRUE(locks->Acquire(name, 0, 1)) << "the holder takes its lock again";

    // The attempt needs a thread of its own because the lock belongs to a thread: on the test's
    // thread it would simply nest. Whoever gets the lock also releases it there, and the join
    // ensures the attempt is over before its result is read.
    auto tryFromOtherThread = [&](int timeoutMs) {
        std::atomic<bool> got{false};
        std::thread other([&] {
            got = locks->Acquire(name, timeoutMs, 1);
            if (got)
                locks->Release(name);
        });
        other.join();
        return got.load();
    };
    EXPECT_FALSE(tryFromOtherThread(50));
    // Two Acquires need two Releases: after this one a single hold is left and others stay
    // blocked, after the next none is left and another thread gets in.
    locks->Release(name);
    EXPECT_FALSE(tryFromOtherThread(50)) << "one Release of two Acquires keeps the lock";
    locks->Release(name);
    EXPECT_TRUE(tryFromOtherThread(1000));
    locks->Release(name); // not held: ignored
    // A timeout of 0 does not wait, so success means the surplus Release left the lock free at
    // once.
    EXPECT_TRUE(tryFromOtherThread(0));
}

TEST_F(VnToolsStandIn, NamedLockIsTheMutexOfThatName)
{
    IVnNamedLocks* locks = tools_->GetNamedLocks();
    const wchar_t* name = L"VnTools Test Mutex";
    // TRUE makes this thread the owner from the start. The lock is then tried from other threads,
    // since a mutex lets its owner in again.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    // Starts as true so that the expectation below fails unless the thread really stored a
    // refusal.
    std::atomic<bool> got{true};
    std::thread other([&] { got = locks->Acquire(name, 50, 1); });
    other.join();
    EXPECT_FALSE(got.load()) << "a mutex held elsewhere blocks the lock";
    // Only the owning thread can release a mutex, so this stays on the test's thread, between the
    // two attempts.
    ReleaseMutex(mutex);
    std::thread again([&] {
        got = locks->Acquire(name, 1000, 1);
        if (got)
            locks->Release(name);
    });
    again.join();
    EXPECT_TRUE(got.load());
    CloseHandle(mutex);
}

TEST_F(VnToolsStandIn, FindIsACaseInsensitiveSubstringSearch)
{
    IVnTextService* text = tools_->GetTextService();
    ASSERT_NE(text, nullptr);
    struct Case
    {
        const wchar_t* text;
        const wchar_t* pattern;
        int expected;
    };
    // The result is the zero-based position of the match: "TREEPATH=" starts after the eight
    // characters "/Play x ". Position 0 is a hit, also for an empty pattern, so a caller must
    // compare with -1 and not test for zero.
    const Case cases[] = {
        {L"/Play x TREEPATH=a", L"TREEPATH=", 8},
        {L"/play x treepath=a", L"TREEPATH=", 8},
        {L"Calyx 32.exe", L"calyx 32", 0},
        {L"CALYX~1.EXE", L"~", 5},
        {L"abc", L"abcd", -1},
        {L"", L"a", -1},
        {L"abc", L"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text->Find(c.text, c.pattern, tools_interface::kFindMode), c.expected)
            << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(text->Find(nullptr, L"a", 3), -1);
    EXPECT_EQ(text->Find(L"a", nullptr, 3), -1);
}

TEST_F(VnToolsStandIn, FileServiceTellsFilesFromFoldersAndCreatableRoots)
{
    IVnFileService* files = tools_->GetFileService();
    ASSERT_NE(files, nullptr);
    ScratchFolder folder(L"files");
    const std::wstring file = folder.Path() + L"a.txt";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    EXPECT_TRUE(files->FolderExists(folder.Path().c_str()));
    EXPECT_FALSE(files->FolderExists(file.c_str()));
    EXPECT_TRUE(files->FileExists(file.c_str()));
    EXPECT_FALSE(files->FileExists(folder.Path().c_str()));
    EXPECT_FALSE(files->FileExists((folder.Path() + L"missing.txt").c_str()));
    EXPECT_FALSE(files->FileExists(L""));

    // Neither "new" nor "deeper" exists: a path counts as creatable although several of its levels
    // are still missing.
    EXPECT_TRUE(files->CheckCreatable((folder.Path() + L"new\\deeper\\").c_str()));
    EXPECT_TRUE(files->CheckCreatable((L"\\\\?\\" + folder.Path() + L"new\\").c_str()));
    EXPECT_FALSE(files->CheckCreatable(L"relative\\folder\\"));
    EXPECT_FALSE(files->CheckCreatable(L""));
    // Bit 0 stands for A:, bit 25 for Z:. The search runs from Z: down to D: and stops at the
    // first clear bit; if Z: is mapped and Y: is not, it ends at 24 and the path becomes
    // "Y:\nothing\".
    const DWORD drives = GetLogicalDrives();
    int unmapped = 25;
    while (unmapped >= 3 && (drives & (1u << unmapped)) != 0)
        --unmapped;
    ASSERT_GE(unmapped, 3) << "every drive letter is mapped: no unmapped drive to try";
    const std::wstring path = std::wstring(1, static_cast<wchar_t>(L'A' + unmapped)) + L":\\nothing\\";
    EXPECT_FALSE(files->CheckCreatable(path.c_str())) << "unmapped drive";
}

TEST_F(VnToolsStandIn, SettingsStoreReadsTheIniAndForgetsDiscardedSettings)
{
    ScratchFolder folder(L"ini");
    const std::wstring ini = folder.Path() + L"tools.ini";
    ASSERT_TRUE(WritePrivateProfileStringW(tools_interface::kPropertiesStore,
                                           L"File Location - Temp Location", L"D:\\Temp",
                                           ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(tools_interface::kPropertiesStore, L"Empty", L"",
                                           ini.c_str()));
    ScopedEnvironment source(L"VN_TOOLS_INI", ini.c_str());

    IVnSettingsStore* store = tools_->GetSettingsStore(tools_interface::kPropertiesStore);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(tools_->GetSettingsStore(L"properties"), store) << "store names ignore case";
    EXPECT_EQ(tools_->GetSettingsStore(L""), nullptr);

    // The caller owns the returned string, so it is copied and then freed; SysFreeString accepts
    // null. The "<null>" text keeps a null result apart from an empty value.
    auto read = [&](const wchar_t* name, const wchar_t* fallback) {
        BSTR value = store->Read(name, fallback);
        std::wstring text = value != nullptr ? value : L"<null>";
        SysFreeString(value);
        return text;
    };
    EXPECT_EQ(read(L"File Location - Temp Location", L""), L"D:\\Temp");
    EXPECT_EQ(read(L"Empty", L"fallback"), L"") << "an empty value is still a value";
    EXPECT_EQ(read(L"Missing", L"fallback"), L"fallback");

    store->Discard(L"File Location - Temp Location");
    EXPECT_EQ(read(L"File Location - Temp Location", L"none"), L"none");
    // Reads the file directly, past the store: "gone" is the default that Windows returns for a
    // missing key, so Discard must have removed the entry from disk as well.
    wchar_t onDisk[64] = {};
    GetPrivateProfileStringW(tools_interface::kPropertiesStore, L"File Location - Temp Location",
                             L"gone", onDisk, 64, ini.c_str());
    EXPECT_STREQ(onDisk, L"gone");
}

TEST_F(VnToolsStandIn, ProductInfoNamesThePlayerAndItsChannel)
{
    ScopedEnvironment userData(L"VN_TOOLS_USERDATA", L"C:\\Users\\Test\\Data");
    IVnProductInfo* info = tools_->GetProductInfo(true);
    ASSERT_NE(info, nullptr);
    // Initialize gets the address of an allocated string and may leave another in its place; the
    // caller frees whatever is there afterwards.
    BSTR error = SysAllocString(L"");
    ASSERT_TRUE(info->Initialize(L"", &error, 0, 0));
    SysFreeString(error);
    // With false the call hands out the object that was initialized before; after a failed
    // Initialize the same call gives null, as the next test shows.
    EXPECT_EQ(tools_->GetProductInfo(false), info);

    auto take = [](BSTR value) {
        std::wstring text = value != nullptr ? value : L"<null>";
        SysFreeString(value);
        return text;
    };
    EXPECT_EQ(take(info->GetExecutableName()), player_contract::kExecutableName);
    EXPECT_EQ(take(info->GetProductText(player_contract::kProductTextCommandChannel)),
              player_contract::kCommandChannelBaseName);
    EXPECT_EQ(take(info->GetProductText(1)), L"");
    // The variable holds the folder without a closing backslash; the service adds it.
    EXPECT_EQ(take(info->GetUserDataFolder()), L"C:\\Users\\Test\\Data\\");

    EXPECT_EQ(FindWindowW(player_contract::kMainWindowClass, nullptr), nullptr)
        << "no player may run while this suite runs";
    EXPECT_EQ(info->GetRunningMainWindow(), nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = player_contract::kMainWindowClass;
    const ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
    HWND window = CreateWindowExW(0, player_contract::kMainWindowClass, L"", WS_OVERLAPPED, 0, 0,
                                  10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(info->GetRunningMainWindow(), window);
    // The window has to go before its class, because a class with a living window cannot be
    // unregistered. The null result afterwards shows that the window is looked up on each call.
    DestroyWindow(window);
    UnregisterClassW(player_contract::kMainWindowClass, wc.hInstance);
    EXPECT_EQ(info->GetRunningMainWindow(), nullptr);
}

TEST_F(VnToolsStandIn, FailedProductInfoReportsItsReasonAndCountsAsAbsent)
{
    ScopedEnvironment fail(L"VN_TOOLS_PRODUCT_INFO_FAIL", L"no licence");
    IVnProductInfo* info = tools_->GetProductInfo(true);
    ASSERT_NE(info, nullptr);
    BSTR error = SysAllocString(L"");
    EXPECT_FALSE(info->Initialize(L"", &error, 0, 0));
    EXPECT_STREQ(error, L"no licence");
    SysFreeString(error);
    EXPECT_EQ(tools_->GetProductInfo(false), nullptr);
}

TEST_F(VnToolsStandIn, DispatcherDeliversToTheWindowProcedure)
{
    g_dispatched = 0;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = RecordingWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VnToolsDispatchTest";
    ASSERT_NE(RegisterClassW(&wc), 0);
    // A message-only window is enough: it is never shown and gets no broadcasts, yet has a queue
    // and a window procedure.
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, WM_APP + 7, 31, 0));
    MSG message;
    // Taking the message off the queue does not call the window procedure, so the 31 can reach
    // g_dispatched only through Dispatch.
    ASSERT_TRUE(PeekMessageW(&message, window, WM_APP + 7, WM_APP + 7, PM_REMOVE));
    tools_->GetMessageDispatcher()->Dispatch(message);
    EXPECT_EQ(g_dispatched, 31u);
    DestroyWindow(window);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
}
