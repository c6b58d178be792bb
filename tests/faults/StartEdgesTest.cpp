// The link a start makes, at its edges: a format reply that never came, a
// reply still owed from the last stream, windows of the player's class that
// are not the player (one, or a hundred), programs without a window serving
// the player's pipe beside the running player (more instances than the
// search holds at once, or ones that listen again at once), and a launch
// lock another program never lets go. Each start answers within its limit
// and streams to the player whenever one runs.
#include "tests/faults/ForeignPipeServer.h"
#include "tests/faults/LoggedStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using standin::PlayerProcess;
using namespace faults;

namespace
{
// What a start may take, as the README says: up to 10 s.
constexpr double kStartLimitSeconds = 10.0;
// How long a start waits for a reply owed from the last stream.
constexpr double kOwedWaitSeconds = 2.0;

// The number in "start: waited N ms for ..." of `line`; -1 without one.
int WaitedMs(const std::string& line)
{
    const size_t at = line.find("start: waited ");
    int ms = -1;
    if (at == std::string::npos || sscanf(line.c_str() + at, "start: waited %d ms", &ms) != 1)
        return -1;
    return ms;
}

// Top-level windows of the player's class in this process, with no pipe.
class FakePlayerWindow
{
public:
    explicit FakePlayerWindow(int count = 1)
    {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QDFrame";
        registered_ = RegisterClassW(&windowClass) != 0;
        for (int i = 0; i < count; ++i)
        {
            const HWND window = CreateWindowExW(0, L"QDFrame", L"not the player", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                                100, nullptr, nullptr, windowClass.hInstance, nullptr);
            if (window != nullptr)
                windows_.push_back(window);
        }
        created_ = static_cast<int>(windows_.size()) == count;
    }
    ~FakePlayerWindow()
    {
        for (HWND window : windows_)
            DestroyWindow(window);
        if (registered_)
            UnregisterClassW(L"QDFrame", GetModuleHandleW(nullptr));
    }
    FakePlayerWindow(const FakePlayerWindow&) = delete;
    FakePlayerWindow& operator=(const FakePlayerWindow&) = delete;
    bool Created() const { return created_; }

private:
    bool registered_ = false;
    bool created_ = false;
    std::vector<HWND> windows_;
};

// The windows of the player's class in the system's order, as process ids.
std::vector<DWORD> PlayerClassWindowOwners()
{
    std::vector<DWORD> owners;
    for (HWND window = FindWindowExW(nullptr, nullptr, L"QDFrame", nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, L"QDFrame", nullptr))
    {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        owners.push_back(owner);
    }
    return owners;
}
} // namespace

// The player leaves the first "fmt1" it gets unanswered and stays open: that
// start fails after its 10 s, and the next one links afresh (a new pipe
// session, whose format the player answers) and streams instead of writing
// into the conversation the player left. A start after that keeps the link.
TEST_F(LoggedStreamSuite, StartAfterAnUnansweredFormatLinksAfreshAndStreams)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--no-reply-once", L"fmt1"}));
    IASIO* driver = PreparedDriver();
    ASSERT_NE(driver, nullptr);

    ASIOError result = ASE_OK;
    double took = Timed([&] { result = driver->start(); });
    printf("[ figures  ] start with its format unanswered: %.3f s\n", took);
    EXPECT_EQ(result, ASE_NotPresent);
    EXPECT_LT(took, kStartLimitSeconds + 1.0);
    EXPECT_EQ(DriverErrorText(driver), "The player did not answer the stream's format within 10 s. Restart the player, then start the audio again.");

    took = Timed([&] { result = driver->start(); });
    printf("[ figures  ] the next start: %.3f s\n", took);
    EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
    EXPECT_LT(took, kOwedWaitSeconds + 2.0);
    EXPECT_TRUE(player.WaitForLog("client 2: data first block", 3000)) << "the second start streamed nothing";
    const std::string owed = LineWith(DriverLog(), "start: waited ");
    EXPECT_TRUE(Holds(owed, " for 1 reply owed from the last stream: not come, the link is made afresh")) << owed;
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);

    took = Timed([&] { result = driver->start(); });
    EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
    EXPECT_LT(took, 1.0);
    const uint32_t before = CountingHost::blocks.load();
    EXPECT_TRUE(CountingHost::WaitBlocks(before + 20, 3000));
    EXPECT_EQ(player.CountLog("connected"), 2) << player.Log();
    driver->Release();
}

// A stream stopped while its block's reply was outstanding leaves that reply
// owed. The next start waits for it a bounded time, and the log says so:
// read away when it comes, or the link made afresh when it does not; either
// way the whole start stays within the README's 10 s.
TEST_F(LoggedStreamSuite, StartAfterAnOwedReplyIsBoundedAndLogged)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        const char* outcome;
        int minWaitMs;
        int maxWaitMs;
    };
    const Case cases[] = {
        {"the owed reply never comes", {L"--no-reply", L"data"}, "not come, the link is made afresh", 1900, 2600},
        {"the owed reply comes late", {L"--delay-reply", L"data:700"}, "read away", 100, 1500},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartLog();
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
        ASSERT_TRUE(CountingHost::WaitBlocks(1, 3000));
        Sleep(100); // inside the wait for the first block's reply
        EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);

        ASIOError result = ASE_OK;
        const double took = Timed([&] { result = driver->start(); });
        printf("[ figures  ] %s: start %.3f s\n", c.name, took);
        EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
        EXPECT_LT(took, kStartLimitSeconds);
        EXPECT_LT(took, kOwedWaitSeconds + 2.0);
        const std::string line = LineWith(DriverLog(), "start: waited ");
        EXPECT_TRUE(Holds(line, " for 1 reply owed from the last stream: " + std::string(c.outcome))) << line;
        EXPECT_GE(WaitedMs(line), c.minWaitMs) << line;
        EXPECT_LE(WaitedMs(line), c.maxWaitMs) << line;
        EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
        driver->Release();
    }
}

// A window of the player's class whose program serves no pipe, made after
// the real player's and so before it in the system's order of windows: every
// start finds the player behind it and streams to it.
TEST_F(LoggedStreamSuite, FakeWindowBeforeThePlayersDoesNotHideIt)
{
    struct Case
    {
        const char* name;
        bool inThisProcess; // otherwise a player whose pipe comes only in a minute
    };
    const Case cases[] = {
        {"a window of another program", false},
        {"a window of the host's own process", true},
    };
    constexpr int kStarts = 3;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start());
        std::unique_ptr<FakePlayerWindow> ownWindow;
        PlayerProcess otherProgram;
        if (c.inThisProcess)
        {
            ownWindow = std::make_unique<FakePlayerWindow>();
            ASSERT_TRUE(ownWindow->Created()) << GetLastError();
        }
        else
        {
            ASSERT_TRUE(otherProgram.Start({L"--beside-player", L"--pipe-delay-ms", L"60000"}, "window: "));
        }
        // The system's lookup by class meets the fake one first.
        DWORD firstOwner = 0;
        GetWindowThreadProcessId(standin::FindPlayerWindow(), &firstOwner);
        ASSERT_NE(firstOwner, player.Pid()) << "the fake window does not come first: the case would show nothing";
        for (int round = 1; round <= kStarts; ++round)
        {
            SCOPED_TRACE(round);
            IASIO* driver = PreparedDriver();
            ASSERT_NE(driver, nullptr);
            EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
            EXPECT_TRUE(player.WaitForLog("client " + std::to_string(round) + ": data first block", 3000))
                << "the player got nothing";
            driver->Release();
        }
    }
}

// A program without a window serves the player's pipe name beside the
// running player: a start that meets its instance refuses it (writes
// nothing) and tries the pipe again until the player's own instance
// answers, so every start streams to the player.
TEST_F(LoggedStreamSuite, WindowlessPipeServerBesideThePlayerGetsNothing)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    ForeignPipeServer squatter(PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(squatter.Created()) << GetLastError();
    constexpr int kStarts = 6;
    int streamed = 0;
    for (int round = 1; round <= kStarts; ++round)
    {
        SCOPED_TRACE(round);
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        const ASIOError result = driver->start();
        EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
        if (result == ASE_OK && player.WaitForLog("client " + std::to_string(streamed + 1) + ": data first block", 3000))
            ++streamed;
        driver->Release();
    }
    printf("[ figures  ] %d of %d starts streamed to the player; the other program was met %d times\n", streamed,
           kStarts, squatter.Clients());
    EXPECT_EQ(streamed, kStarts);
    EXPECT_EQ(squatter.Bytes(), 0u) << "the host's data went to a program that is not the player";
}

// What start says of an answer to the start of link that is not an
// acceptance: a reply that is no start reply (garbage, or one without a
// version) was not understood; a start reply of another version is the
// player speaking another version.
TEST_F(LoggedStreamSuite, StartReplyThatIsNotOneIsReportedAsNotUnderstood)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        const char* text;
        const char* logLine;
    };
    const Case cases[] = {
        {"garbage", {L"--garbage-reply", L"strt"},
         "The player's answer to the start of the stream was not understood. Update the player or the driver.",
         "link: the answer to the start of link was not understood"},
        {"another version", {L"--strt-version", L"3"},
         "The player refused the stream: its audio input speaks another version. Update the player or the driver.",
         "link: the start of link was refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartLog();
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->start(), ASE_NotPresent);
        EXPECT_EQ(DriverErrorText(driver), c.text);
        EXPECT_TRUE(Holds(DriverLog(), c.logLine)) << DriverLog();
        EXPECT_EQ(player.CountLog("data first block"), 0);
        driver->Release();
    }
}

// However many windows of the player's class other programs show before the
// player's (here the host's own process makes them, after the player), the
// start looks at every one, finds the player behind them and streams to it,
// in well under the search's 10 s.
TEST_F(LoggedStreamSuite, EveryWindowOfThePlayersClassIsLookedAt)
{
    for (const int fakes : {16, 100})
    {
        SCOPED_TRACE(std::to_string(fakes) + " windows before the player's");
        PlayerProcess player;
        ASSERT_TRUE(player.Start());
        FakePlayerWindow windows(fakes);
        ASSERT_TRUE(windows.Created()) << GetLastError();
        const std::vector<DWORD> owners = PlayerClassWindowOwners();
        size_t playerAt = 0;
        while (playerAt < owners.size() && owners[playerAt] != player.Pid())
            ++playerAt;
        ASSERT_EQ(playerAt, static_cast<size_t>(fakes)) << "the player's window is not behind the others";
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        ASIOError result = ASE_HWMalfunction;
        const double took = Timed([&] { result = driver->start(); });
        printf("[ figures  ] %d windows before the player's: start %.3f s\n", fakes, took);
        EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(player.WaitForLog("client 1: data first block", 3000)) << "the player got nothing";
        driver->Release();
    }
}

// More instances of a program squatting on the pipe's name than the search
// holds open at once: the held ones are let go and the pipe tried again, so
// the search ends only when the player's instance answers (or the budget is
// spent), and every start streams to the player.
TEST_F(LoggedStreamSuite, MoreSquatterInstancesThanAreHeldAtOnceDoNotEndTheSearch)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    ForeignPipeServer squatter(PIPE_ACCESS_DUPLEX, 20);
    ASSERT_TRUE(squatter.Created()) << GetLastError();
    constexpr int kStarts = 4;
    int streamed = 0;
    int mostMet = 0;
    for (int round = 1; round <= kStarts; ++round)
    {
        SCOPED_TRACE(round);
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        ASIOError result = ASE_HWMalfunction;
        const int metBefore = squatter.Clients();
        const double took = Timed([&] { result = driver->start(); });
        mostMet = std::max(mostMet, squatter.Clients() - metBefore);
        EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
        EXPECT_LT(took, kStartLimitSeconds);
        if (result == ASE_OK && player.WaitForLog("client " + std::to_string(streamed + 1) + ": data first block", 3000))
            ++streamed;
        driver->Release();
    }
    printf("[ figures  ] 20 squatter instances: %d of %d starts streamed; the squatter was met %d times, at most %d "
           "in one start\n",
           streamed, kStarts, squatter.Clients(), mostMet);
    EXPECT_EQ(streamed, kStarts);
    EXPECT_GT(mostMet, 8) << "no start met more squatter instances than are held at once: the case shows nothing";
    EXPECT_EQ(squatter.Bytes(), 0u) << "the host's data went to a program that is not the player";
}

// A squatter whose instances listen again the moment a client lets go, and a
// player whose pipe comes 500 ms after its window: the start holds each
// refused instance open while it waits for the player's, so it meets the
// squatter no more often than the squatter has instances (as long as they
// are no more than the search holds at once), and streams to the player.
TEST_F(LoggedStreamSuite, RefusedInstancesAreHeldWhileThePlayersPipeIsAwaited)
{
    constexpr int kInstances = 4;
    ForeignPipeServer squatter(PIPE_ACCESS_DUPLEX, kInstances);
    ASSERT_TRUE(squatter.Created()) << GetLastError();
    constexpr int kStarts = 3;
    for (int round = 1; round <= kStarts; ++round)
    {
        SCOPED_TRACE(round);
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--pipe-delay-ms", L"500"}, "window: "));
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        const int metBefore = squatter.Clients();
        EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
        const int met = squatter.Clients() - metBefore;
        printf("[ figures  ] round %d: the squatter was met %d times\n", round, met);
        EXPECT_LE(met, kInstances);
        EXPECT_TRUE(player.WaitForLog("client 1: data first block", 3000)) << "the player got nothing";
        driver->Release();
    }
    EXPECT_EQ(squatter.Bytes(), 0u) << "the host's data went to a program that is not the player";
}

// A window of another program's comes first and the player's second: the
// link made through it watches the pipe server's process, the player's. The
// log names the player's process, and when the player is ended the host
// reads that it has quit (not that the link was closed).
TEST_F(LoggedStreamSuite, LinkThroughAFakeWindowWatchesThePlayersProcess)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    PlayerProcess otherProgram;
    ASSERT_TRUE(otherProgram.Start({L"--beside-player", L"--pipe-delay-ms", L"60000"}, "window: "));
    const std::vector<DWORD> owners = PlayerClassWindowOwners();
    ASSERT_FALSE(owners.empty());
    ASSERT_EQ(owners.front(), otherProgram.Pid()) << "the other program's window does not come first";
    IASIO* driver = StreamingDriver();
    ASSERT_NE(driver, nullptr);
    const std::string found = LineWith(DriverLog(), "link: player window found, process ");
    EXPECT_TRUE(Holds(found, "process " + std::to_string(player.Pid()))) << found;
    player.Terminate();
    const std::string quit = "The player has quit; blocks are being dropped until it is back. Start the player again.";
    const DWORD begin = GetTickCount();
    while (DriverErrorText(driver) != quit && GetTickCount() - begin < 5000)
        Sleep(20);
    EXPECT_EQ(DriverErrorText(driver), quit);
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    driver->Release();
}

namespace
{
// Holds the launch lock from a thread of its own (a mutex is its owning
// thread's, so the host's thread cannot take it as its own) until destroyed.
class LaunchLockHolder
{
public:
    LaunchLockHolder()
    {
        held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] {
            const HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\Vantor Calyx 32 Player Launch");
            if (lock != nullptr && WaitForSingleObject(lock, 5000) == WAIT_OBJECT_0)
            {
                SetEvent(held_);
                WaitForSingleObject(release_, INFINITE);
                ReleaseMutex(lock);
            }
            if (lock != nullptr)
                CloseHandle(lock);
            SetEvent(held_);
        });
        holding_ = WaitForSingleObject(held_, 5000) == WAIT_OBJECT_0 && WaitForSingleObject(release_, 0) == WAIT_TIMEOUT;
    }
    ~LaunchLockHolder()
    {
        SetEvent(release_);
        thread_.join();
        CloseHandle(held_);
        CloseHandle(release_);
    }
    LaunchLockHolder(const LaunchLockHolder&) = delete;
    LaunchLockHolder& operator=(const LaunchLockHolder&) = delete;
    bool Holding() const { return holding_; }

private:
    HANDLE held_ = nullptr;
    HANDLE release_ = nullptr;
    bool holding_ = false;
    std::thread thread_;
};
} // namespace

// Another program holds the launch lock and never lets go. A player the user
// starts 3 s into the start is found between the steps of the wait for the
// lock and linked; without any player the start gives up at the search's
// 10 s and says that another program holds the launch.
TEST_F(LoggedStreamSuite, HeldLaunchLockDoesNotLockTheStartOut)
{
    {
        SCOPED_TRACE("a player started meanwhile");
        LaunchLockHolder lock;
        ASSERT_TRUE(lock.Holding());
        PlayerProcess player;
        std::thread user([&] {
            Sleep(3000);
            player.Start();
        });
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        ASIOError result = ASE_HWMalfunction;
        const double took = Timed([&] { result = driver->start(); });
        user.join();
        printf("[ figures  ] lock held, player started at 3 s: start %.3f s\n", took);
        EXPECT_EQ(result, ASE_OK) << DriverErrorText(driver);
        EXPECT_GT(took, 2.5);
        EXPECT_LT(took, 8.0);
        EXPECT_TRUE(player.WaitForLog("client 1: data first block", 3000)) << "the player got nothing";
        driver->Release();
    }
    {
        SCOPED_TRACE("no player at all");
        StartLog();
        LaunchLockHolder lock;
        ASSERT_TRUE(lock.Holding());
        IASIO* driver = PreparedDriver();
        ASSERT_NE(driver, nullptr);
        ASIOError result = ASE_OK;
        const double took = Timed([&] { result = driver->start(); });
        printf("[ figures  ] lock held, no player: start %.3f s\n", took);
        EXPECT_EQ(result, ASE_NotPresent);
        EXPECT_GT(took, 9.0);
        EXPECT_LT(took, kStartLimitSeconds + 1.0);
        EXPECT_EQ(DriverErrorText(driver), "Another program holds the player's launch lock: the player was not started "
                                           "within 10 s. Start the player, then try again.");
        EXPECT_TRUE(Holds(DriverLog(), "link: another program held the launch lock \"Local\\Vantor Calyx 32 Player "
                                       "Launch\" for the whole search"))
            << DriverLog();
        driver->Release();
    }
}
