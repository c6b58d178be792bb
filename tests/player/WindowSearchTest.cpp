// Window lookup against real top-level windows: those of a helper process
// that owns a "QDFrame" window like the player, and windows of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "foundation/VnMessagePump.h"
#include "player/ProcessRecord.h"
#include "player/WindowSearch.h"

using namespace player_test;

namespace
{
// The first entry of kHelperWindows spells out the same title. Both must change together, or SetUp
// no longer finds the player's window.
constexpr wchar_t kPlayerTitle[] = L"Vantor Test Player";

// The helper's windows: the player's main window, and others of different
// classes, titles and visibility.
const std::vector<std::wstring> kHelperWindows = {
    L"QDFrame|Vantor Test Player|1",
    L"VnTestPair|Hidden Of Pair|0",
    L"VnTestPair|Shown Of Pair|1",
    L"VnTestInvisible|Never Shown|0",
    L"VnTestThreaded|Helper Threaded|0",
};

// A window of this process on a thread of its own, answering messages until
// the object goes (a title read from another thread is a sent message).
class WindowOnOtherThread
{
public:
    // Returns once the window exists or ten seconds have passed, so the caller can normally use
    // Handle() at once. A window that could not be made shows as a null handle.
    WindowOnOtherThread(const wchar_t* className, const wchar_t* title)
    {
        // A manual-reset event: once set it stays set, so the stop request is not lost if it comes
        // while the thread is dispatching.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The window has to be created inside the thread, since a window belongs to its creating
        // thread and only that thread can fetch its messages or destroy it. It is a local, so it
        // is destroyed there when the loop ends.
        thread_ = std::thread([=, this] {
            OwnWindow window(className, title, false);
            window_ = window.Handle();
            SetEvent(ready);
            // With one handle, WAIT_OBJECT_0 means stop_ and WAIT_OBJECT_0 + 1 means that messages
            // have arrived. Anything but the latter ends the loop, a failed wait included.
            while (MsgWaitForMultipleObjects(1, &stop_, FALSE, INFINITE, QS_ALLINPUT) ==
                   WAIT_OBJECT_0 + 1)
            {
                MSG message;
                // The queue is emptied completely before waiting again, because the wait wakes for
                // new input only and would sleep over messages already seen.
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessageW(&message);
            }
        });
        WaitForSingleObject(ready, 10000);
        CloseHandle(ready);
    }
    ~WindowOnOtherThread()
    {
        // The order matters: the thread waits on stop_ until it ends, so the handle may be closed
        // only after the join, and a thread still joinable at destruction would terminate the
        // program.
        SetEvent(stop_);
        thread_.join();
        CloseHandle(stop_);
    }
    HWND Handle() const { return window_; }

private:
    HANDLE stop_ = nullptr;
    // Written by the window's thread and read by the test's; the store comes before the ready
    // event is set.
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

// SetUp finds the helper's windows with the system's own FindWindowW, and these handles are the
// yardstick for the lookups under test. keep_ is declared first, so it is built before SetUp
// clears the stored main window and destroyed after the helper process object.
class WindowLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(owner_.Ready());
        player_ = FindWindowW(L"QDFrame", kPlayerTitle);
        // Two helper windows share this class, so the title is needed to tell them apart.
        hiddenOfPair_ = FindWindowW(L"VnTestPair", L"Hidden Of Pair");
        shownOfPair_ = FindWindowW(L"VnTestPair", L"Shown Of Pair");
        invisible_ = FindWindowW(L"VnTestInvisible", L"Never Shown");
        ASSERT_NE(player_, nullptr);
        ASSERT_NE(hiddenOfPair_, nullptr);
        ASSERT_NE(shownOfPair_, nullptr);
        ASSERT_NE(invisible_, nullptr);
        // No record of a main window: the lookups below decide.
        ASSERT_NE(GetProcessRecord().Record(), nullptr);
        GetProcessRecord().Record()->mainWindow = 0;
    }

    static HWND Search(const wchar_t* className, const wchar_t* title, uint32_t flags,
                       const wchar_t* filter = nullptr)
    {
        WindowSearch search;
        search.className = className;
        search.title = title;
        search.flags = flags;
        search.executableFilter = filter;
        // A non-null marker no real search returns: if a miss left the field untouched, it would
        // differ from the null result and fail the comparison below.
        search.found = reinterpret_cast<HWND>(1);
        const HWND result = FindWindowMatching(search);
        EXPECT_EQ(result, search.found);
        return result;
    }

    RecordSnapshot keep_;
    WindowOwnerProcess owner_{kHelperWindows};
    HWND player_ = nullptr;
    HWND hiddenOfPair_ = nullptr;
    HWND shownOfPair_ = nullptr;
    HWND invisible_ = nullptr;
};
} // namespace

TEST_F(WindowLookup, ClassAndTitleCriteria)
{
    TestTools tools;
    struct Case
    {
        const char* what;
        const wchar_t* className;
        const wchar_t* title;
        uint32_t flags;
        HWND expected;
    };
    // Without a flag the whole text must match, ignoring case: "QDFram" and "QDFrameX" both miss.
    // With kContains a part is enough, so "dfra" hits inside "QDFrame". The title is looked at
    // only when the class is null or empty; a given class settles the matter alone, whether it
    // hits or misses.
    const Case cases[] = {
        {"class, same case", L"QDFrame", nullptr, 0, player_},
        {"class in other letter case", L"qdframe", nullptr, 0, player_},
        {"class in capitals", L"QDFRAME", nullptr, 0, player_},
        {"part of the class without the contains flag", L"QDFram", nullptr, 0, nullptr},
        {"class with more characters", L"QDFrameX", nullptr, 0, nullptr},
        {"part of the class with the contains flag", L"dfra", nullptr, WindowSearch::kContains, player_},
        {"title in other letter case", nullptr, L"VANTOR test PLAYER", 0, player_},
        {"part of the title without the contains flag", nullptr, L"Vantor Test", 0, nullptr},
        {"part of the title with the contains flag", nullptr, L"test play", WindowSearch::kContains, player_},
        {"class decides when both are given", L"QDFrame", L"No Such Title", 0, player_},
        {"a wrong class is not saved by a right title", L"NoSuchClass", kPlayerTitle, 0, nullptr},
        {"an empty class counts as none", L"", kPlayerTitle, 0, player_},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Search(c.className, c.title, c.flags), c.expected) << c.what;
    EXPECT_FALSE(tools.findModes.empty()) << "the contains searches went through the text service";
    // Proves something only because the list was checked not to be empty; over an empty list the
    // loop would pass silently.
    for (int mode : tools.findModes)
        EXPECT_EQ(mode, 3);
}

TEST_F(WindowLookup, ContainsFlagNeedsTheTextService)
{
    // The class is given in full and would match without the flag. The miss therefore comes from
    // the flag alone, which makes the search depend on the service.
    EXPECT_EQ(Search(L"QDFrame", nullptr, WindowSearch::kContains), nullptr) << "no tools module";
    TestTools tools;
    tools.OfferTextService(false);
    EXPECT_EQ(Search(L"QDFrame", nullptr, WindowSearch::kContains), nullptr) << "no text service";
    EXPECT_EQ(Search(L"QDFrame", nullptr, 0), player_) << "whole-text comparison needs no service";
}

TEST_F(WindowLookup, VisibleFlagNeedsTheStyleBit)
{
    // The helper has a hidden and a shown window of this class, so the search must pass over the
    // hidden one and not give up at it.
    EXPECT_EQ(Search(L"VnTestPair", nullptr, WindowSearch::kVisible), shownOfPair_);
    // Found without the flag, which ties the miss on the next line to visibility.
    EXPECT_EQ(Search(L"VnTestInvisible", nullptr, 0), invisible_);
    EXPECT_EQ(Search(L"VnTestInvisible", nullptr, WindowSearch::kVisible), nullptr);
}

TEST_F(WindowLookup, ProcessAndThreadFlags)
{
    // Shares its class with two windows of the helper, so only the process and thread flags can
    // single it out. It is hidden, which makes the case that also asks for visibility come out
    // empty.
    OwnWindow ownPair(L"VnTestPair", L"Own Of Pair", false);
    WindowOnOtherThread otherThread(L"VnTestThreaded", L"Own Threaded");
    ASSERT_NE(ownPair.Handle(), nullptr);
    ASSERT_NE(otherThread.Handle(), nullptr);

    struct Case
    {
        const char* what;
        const wchar_t* className;
        uint32_t flags;
        HWND expected;
    };
    // kCurrentThread is the narrower flag: it accepts a window only if this very thread created
    // it. The window on the other thread is therefore found with kCurrentProcess and missed with
    // kCurrentThread, and the helper's windows are missed with either.
    const Case cases[] = {
        {"this process", L"VnTestPair", WindowSearch::kCurrentProcess, ownPair.Handle()},
        {"this thread", L"VnTestPair", WindowSearch::kCurrentThread, ownPair.Handle()},
        {"this process, visible", L"VnTestPair", WindowSearch::kCurrentProcess | WindowSearch::kVisible, nullptr},
        {"only another process has the class", L"QDFrame", WindowSearch::kCurrentProcess, nullptr},
        {"the thread flag alone still needs this process", L"QDFrame", WindowSearch::kCurrentThread, nullptr},
        {"this process, another thread", L"VnTestThreaded", WindowSearch::kCurrentProcess, otherThread.Handle()},
        {"this thread, but the window is on another", L"VnTestThreaded", WindowSearch::kCurrentThread, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Search(c.className, nullptr, c.flags), c.expected) << c.what;

    // A title read across threads of this process is a sent message; the search still ends.
    EXPECT_EQ(Search(nullptr, L"own threaded", WindowSearch::kCurrentProcess), otherThread.Handle());
}

TEST_F(WindowLookup, ExecutableFilter)
{
    // Declared before the two helper processes, so it is destroyed after them; Windows does not
    // delete an executable that is still running.
    ScratchFolder scratch(L"short names");
    // The same helper under a short 8.3-style name, and under a plain short name.
    const std::wstring shortName = scratch.Path() + L"TEST_W~1.EXE";
    const std::wstring plainName = scratch.Path() + L"test_wx.exe";
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_window_owner.exe"), shortName));
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_window_owner.exe"), plainName));
    WindowOwnerProcess shortOwner({L"VnTestShortName|Short|0"}, shortName);
    WindowOwnerProcess plainOwner({L"VnTestNoTilde|Plain|0"}, plainName);
    ASSERT_TRUE(shortOwner.Ready());
    ASSERT_TRUE(plainOwner.Ready());
    const HWND shortWindow = FindWindowW(L"VnTestShortName", L"Short");
    const HWND plainWindow = FindWindowW(L"VnTestNoTilde", L"Plain");
    ASSERT_NE(shortWindow, nullptr);
    ASSERT_NE(plainWindow, nullptr);

    EXPECT_EQ(Search(L"QDFrame", nullptr, 0, L"test_window_owner.exe"), nullptr)
        << "without the text service no filter matches";

    TestTools tools;
    struct Case
    {
        const char* what;
        const wchar_t* className;
        const wchar_t* filter;
        HWND expected;
    };
    // The first 15 characters of the filter are sought in the program's name, ignoring case:
    // "test_window_owner and more" is cut to "test_window_own", which matches, while
    // "test_window_xyz" does not. If the name holds a '~', 5 characters are enough: "test_" is in
    // "TEST_W~1.EXE", "tesx_" is not. "test_wx.exe" also begins with "test_" but has no '~', so
    // the longer rule applies and it misses. An empty filter excludes nothing.
    const Case cases[] = {
        {"the whole name", L"QDFrame", L"test_window_owner.exe", player_},
        {"the name in capitals", L"QDFrame", L"TEST_WINDOW_OWNER", player_},
        {"a filter whose first 15 characters are in the name", L"QDFrame", L"test_window_owner and more", player_},
        {"a filter whose first 15 characters are not", L"QDFrame", L"test_window_xyz_owner", nullptr},
        {"another program", L"QDFrame", L"calyx 32.exe", nullptr},
        {"a short name holding the first 5 characters", L"VnTestShortName", L"test_window_owner.exe", shortWindow},
        {"a short name without them", L"VnTestShortName", L"tesx_window_owner.exe", nullptr},
        {"5 characters are not enough without '~'", L"VnTestNoTilde", L"test_window_owner.exe", nullptr},
        {"an empty filter", L"VnTestNoTilde", L"", plainWindow},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Search(c.className, nullptr, 0, c.filter), c.expected) << c.what;
    EXPECT_FALSE(tools.findModes.empty());
    for (int mode : tools.findModes)
        EXPECT_EQ(mode, 3);
}

TEST_F(WindowLookup, ProcessExeNameOfAWindow)
{
    OwnWindow own(L"VnTestPair", L"Own Of Pair", false);
    EXPECT_EQ(Lowered(W(GetProcessExeName(player_))), L"test_window_owner.exe");
    // This window belongs to the test program itself, so the expected name is that of the test
    // executable and must follow if that is renamed.
    EXPECT_EQ(Lowered(W(GetProcessExeName(own.Handle()))), L"test_player.exe");

    // The handle is kept while the helper is stopped, and IsWindow then confirms that it is dead;
    // otherwise the empty name would prove nothing about vanished windows.
    const HWND gone = invisible_;
    owner_.Stop();
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_TRUE(GetProcessExeName(gone).IsEmpty()) << "a window that is gone has no process";
    EXPECT_TRUE(GetProcessExeName(nullptr).IsEmpty());
}

TEST_F(WindowLookup, TopLevelWindowFromRecordThenProductThenSystem)
{
    // Without the tools module the system's lookup by class decides.
    EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), FindWindowW(L"QDFrame", nullptr));
    // The line above only shows agreement with the system; this one pins the answer to the
    // helper's window, so a second window of the class on the desktop would be noticed.
    EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), player_);
    EXPECT_EQ(FindTopLevelWindow(L"VnTestNoSuchClass"), nullptr);

    {
        // The product's executable picks the player's window out of two of its class.
        OwnWindow impostor(L"QDFrame", L"Impostor", true);
        TestTools tools;
        tools.SetProductExecutable(L"test_window_owner.exe");
        EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), player_);
        // One search reads the product's executable name once. The table further down relies on
        // this to tell whether a search took place.
        EXPECT_EQ(tools.executableNameReads, 1);

        // The windows stay the same and only the product's name changes, now to this test program,
        // so the choice moves to the impostor.
        tools.SetProductExecutable(L"test_player.exe");
        EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), impostor.Handle());

        // A product that owns no window of the class: nothing, no fallback.
        tools.SetProductExecutable(L"absent_player.exe");
        EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), nullptr);
        // A window of the class does exist, so the null above is the product search's answer and
        // not a lack of candidates.
        EXPECT_NE(FindWindowW(L"QDFrame", nullptr), nullptr);
    }

    // A main window stored in the record wins only while it is a live
    // window of the class sought in this process (the record's). The
    // product search below finds nothing, so a stored value that does not
    // count shows as no window, after a search.
    const HWND stale = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x00BADF00));
    // The made-up value must not happen to be a live window, or the first case would test
    // something else.
    ASSERT_FALSE(IsWindow(stale));
    OwnWindow ownFrame(L"QDFrame", L"Own Frame", false);
    OwnWindow ownOther(L"VnTestPair", L"Own Other", false);
    struct Case
    {
        const char* what;
        HWND stored;
        HWND expected;
    };
    const Case cases[] = {
        {"no window at that handle", stale, nullptr},
        {"a window of this process of another class", ownOther.Handle(), nullptr},
        {"a window of the class in another process", player_, nullptr},
        {"a window of the class in this process", ownFrame.Handle(), ownFrame.Handle()},
    };
    TestTools tools;
    tools.SetProductExecutable(L"absent_player.exe");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The record keeps the handle in 32 bits. Nothing is lost, as window handles have only 32
        // significant bits in 64-bit processes too.
        GetProcessRecord().Record()->mainWindow =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.stored));
        // The counter runs on through all cases, so the difference is what counts: 1 when the
        // search had to run, 0 when the stored window was taken.
        const int readsBefore = tools.executableNameReads;
        EXPECT_EQ(FindTopLevelWindow(L"QDFrame"), c.expected);
        EXPECT_EQ(tools.executableNameReads - readsBefore, c.expected == nullptr ? 1 : 0)
            << "the search runs exactly when the stored window does not count";
    }
    // The last case leaves the handle of ownFrame in the record, and that window is destroyed when
    // this test ends.
    GetProcessRecord().Record()->mainWindow = 0;
}

namespace
{
std::vector<UINT> g_received;
// The pump gets the address of this flag and must notice a change made while it runs, here by the
// window procedure it calls.
volatile uint8_t g_stop = 0;
bool g_stopOnFirst = false;

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the 256 identifiers from WM_APP on are recorded, so system messages do not disturb the
    // exact lists the tests compare.
    if (message >= WM_APP && message < WM_APP + 0x100)
    {
        g_received.push_back(message);
        // Raises the flag from inside a dispatch, which is how a stop request arriving in the
        // middle of pumping is produced.
        if (g_stopOnFirst)
            g_stop = 1;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Empties this thread's queue so that no test leaves messages to the next.
void DrainQueue()
{
    MSG message;
    // The messages are removed without being dispatched, so g_received does not grow. The null
    // window covers messages posted to the thread as well, and a pending quit request goes too.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
    }
}

class MessagePump : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // window_ already exists here, so whatever its creation left in the queue is thrown away
        // before the lists and flags are reset.
        DrainQueue();
        g_received.clear();
        g_stop = 0;
        g_stopOnFirst = false;
        ASSERT_NE(window_.Handle(), nullptr);
    }
    void TearDown() override { DrainQueue(); }

    // A failed assertion leaves only this helper; the calling test goes on and fails at its own
    // expectations.
    void Post(UINT message) { ASSERT_TRUE(PostMessageW(window_.Handle(), message, 0, 0)); }
    bool StillQueued(UINT message)
    {
        MSG m;
        // Lower and upper bound are the same identifier, and PM_NOREMOVE leaves the message in
        // place, so asking does not change the queue.
        return PeekMessageW(&m, window_.Handle(), message, message, PM_NOREMOVE) != 0;
    }

    OwnWindow window_{L"VnTestPumpTarget", L"Pump Target", false, RecordingProc};
};
} // namespace

TEST_F(MessagePump, SystemDispatchWithoutToolsModule)
{
    Post(WM_APP + 1);
    Post(WM_APP + 2);
    // A last identifier of 0 sets no upper limit: both messages are delivered, in the order they
    // were posted.
    PumpWindowMessages(window_.Handle(), 0, nullptr);
    EXPECT_EQ(g_received, (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
    EXPECT_FALSE(StillQueued(WM_APP + 1));
}

TEST_F(MessagePump, LastMessageIdentifierBoundsTheRange)
{
    Post(WM_APP + 1);
    Post(WM_APP + 50);
    // The bound is inclusive: WM_APP + 1 is still delivered, WM_APP + 50 stays queued.
    PumpWindowMessages(window_.Handle(), WM_APP + 1, nullptr);
    EXPECT_EQ(g_received, (std::vector<UINT>{WM_APP + 1}));
    EXPECT_TRUE(StillQueued(WM_APP + 50));
}

TEST_F(MessagePump, StopFlagEndsThePump)
{
    // Set before the call, so the pump must look at the flag before it takes its first message;
    // otherwise the message would be gone from the queue.
    g_stop = 1;
    Post(WM_APP + 1);
    PumpWindowMessages(window_.Handle(), 0, &g_stop);
    EXPECT_TRUE(g_received.empty());
    EXPECT_TRUE(StillQueued(WM_APP + 1));

    // The first half leaves WM_APP + 1 in the queue on purpose; it would mix with the messages of
    // the second half.
    DrainQueue();
    g_stop = 0;
    g_stopOnFirst = true;
    Post(WM_APP + 1);
    Post(WM_APP + 2);
    // The flag rises while WM_APP + 1 is being dispatched, so it has to be checked again before
    // the next message is taken: WM_APP + 2 is neither delivered nor lost.
    PumpWindowMessages(window_.Handle(), 0, &g_stop);
    EXPECT_EQ(g_received, (std::vector<UINT>{WM_APP + 1}));
    EXPECT_TRUE(StillQueued(WM_APP + 2));
}

TEST_F(MessagePump, ToolsDispatcherReceivesTheThreadsMessages)
{
    TestTools tools;
    tools.OfferDispatcher(true);
    Post(WM_APP + 3);
    // A message posted to the thread has no window. It is fetched only because the pump is called
    // with a null window, which covers the thread's windows and its own messages.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 4, 7, 0));
    PumpWindowMessages(nullptr, 0xFFFFFFFF, nullptr);
    EXPECT_TRUE(g_received.empty()) << "the dispatcher, not the system, dispatches";
    ASSERT_EQ(tools.dispatched.size(), 2u);
    EXPECT_EQ(tools.dispatched[0].message, static_cast<UINT>(WM_APP + 3));
    EXPECT_EQ(tools.dispatched[0].hwnd, window_.Handle());
    EXPECT_EQ(tools.dispatched[1].message, static_cast<UINT>(WM_APP + 4));
    EXPECT_EQ(tools.dispatched[1].wParam, 7u);
}

TEST_F(MessagePump, QuitRequestIsLeftForTheThreadsOwnLoop)
{
    // Windows produces WM_QUIT only once the posted messages are used up, so this one is
    // dispatched first and the pump meets the quit request afterwards.
    Post(WM_APP + 5);
    PostQuitMessage(7);
    PumpWindowMessages(nullptr, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(g_received, (std::vector<UINT>{WM_APP + 5}));
    MSG message;
    // The request must still be there with its exit code 7; had the pump swallowed it, the
    // thread's own loop would never learn that it should end.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(message.wParam, 7u);
}
