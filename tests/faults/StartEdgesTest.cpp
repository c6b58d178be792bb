// The link a start makes, at its edges: a format reply that never came, a
// reply still owed from the last stream, a window of the player's class that
// is not the player, and a program without a window serving the player's
// pipe beside the running player. Each start answers within its limit and
// streams to the player whenever one runs.
#include "tests/faults/ForeignPipeServer.h"
#include "tests/faults/LoggedStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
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

// A top-level window of the player's class in this process, with no pipe.
class FakePlayerWindow
{
public:
    FakePlayerWindow()
    {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QDFrame";
        registered_ = RegisterClassW(&windowClass) != 0;
        window_ = CreateWindowExW(0, L"QDFrame", L"not the player", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    }
    ~FakePlayerWindow()
    {
        if (window_ != nullptr)
            DestroyWindow(window_);
        if (registered_)
            UnregisterClassW(L"QDFrame", GetModuleHandleW(nullptr));
    }
    FakePlayerWindow(const FakePlayerWindow&) = delete;
    FakePlayerWindow& operator=(const FakePlayerWindow&) = delete;
    bool Created() const { return window_ != nullptr; }

private:
    bool registered_ = false;
    HWND window_ = nullptr;
};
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
