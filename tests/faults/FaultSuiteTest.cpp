// The driver DLL as a host meets it, against players and hosts that let it
// down: a player that stops answering or reading, a reply that comes after
// its limit, a host that stops or releases inside its own buffer switch,
// restarts at once, hands a temporary callbacks record, or loads and unloads
// the DLL again and again. Every case bounds how long stop and Release keep
// the host's thread; the bound is one block plus 100 ms plus the host's own
// callback, asserted with a wide margin (the waits they replace took 5-10 s).
#include "tests/faults/FaultHost.h"
#include "tests/faults/LoggedStream.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using standin::PlayerProcess;
using namespace faults;

// A player that stops answering data blocks, or stops reading altogether
// with a block bigger than the pipe's buffer: stop, disposeBuffers and
// Release give up the wait at once instead of waiting out the 10 s reply or
// 500 ms write limits of the cycle. Against the stalled reader the host's
// call comes just after a write began, so one that waited out the write's
// limit would take about half a second.
TEST_F(FaultSuite, StopDisposeAndReleaseDoNotWaitForAStalledPlayer)
{
    struct Case
    {
        const char* name;
        const wchar_t* mode;
        const wchar_t* value;
        long channels;
        long frames;
        End end;
        DWORD settleMs;      // after the first callback, before the host's call
        double limitSeconds; // for the call and for Release
    };
    constexpr double kWellInsideTheWriteLimit = 0.25;
    const Case cases[] = {
        {"no data reply, stop", L"--no-reply", L"data", 2, 512, End::Stop, 300, kHostWaitLimitSeconds},
        {"no data reply, disposeBuffers", L"--no-reply", L"data", 2, 512, End::Dispose, 300, kHostWaitLimitSeconds},
        {"no data reply, Release", L"--no-reply", L"data", 2, 512, End::ReleaseOnly, 300, kHostWaitLimitSeconds},
        {"reading stopped, stop", L"--stop-reading-after", L"0", 16, 8192, End::Stop, 20, kWellInsideTheWriteLimit},
        {"reading stopped, disposeBuffers", L"--stop-reading-after", L"0", 16, 8192, End::Dispose, 20,
         kWellInsideTheWriteLimit},
        {"reading stopped, Release", L"--stop-reading-after", L"0", 16, 8192, End::ReleaseOnly, 20,
         kWellInsideTheWriteLimit},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start({c.mode, c.value}));
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver);
        ASSERT_EQ(Prepare(driver, c.channels, c.frames), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(Host::WaitCalls(1, 5000));
        Sleep(c.settleMs); // inside the cycle's wait on the pipe

        int callsAtEnd = 0;
        const EndTimes times = EndAndRelease(driver, c.end, [&] { callsAtEnd = Host::calls.load(); });
        printf("[ figures  ] %s: end %.3f s, Release %.3f s\n", c.name, times.ended, times.released);
        EXPECT_LT(times.ended, c.limitSeconds);
        EXPECT_LT(times.released, c.limitSeconds);
        if (c.end != End::ReleaseOnly)
        {
            EXPECT_EQ(Host::calls.load(), callsAtEnd) << "a callback after the stream was ended";
        }
    }
}

// A player that stops reading: every data write times out after its 500 ms
// limit and the cycle falls back to its own pace (its block deadlines count
// the time the write took), so callbacks go on about every 0.55 s at 8192
// frames and 44.1 kHz. With a write limit of a few seconds they would come
// that far apart.
TEST_F(FaultSuite, DataWriteToAPlayerThatStoppedReadingGivesUpWithinItsLimit)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--stop-reading-after", L"0"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 16, 8192), ASE_OK);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->start(), ASE_OK);
    // Callback k comes after k-1 timed-out writes: 5 in about 2.2 s. A 2 s
    // write limit would need 8 s, a 5 s one 20 s.
    const bool wentOn = Host::WaitCalls(5, 6000);
    const double took = SecondsSince(begin);
    printf("[ figures  ] 5 callbacks against a player that stopped reading: %.3f s\n", took);
    EXPECT_TRUE(wentOn) << "callbacks " << Host::calls.load() << " after " << took << " s";
    EXPECT_GT(took, 4 * 0.5) << "the writes did not wait for the stalled reader at all";
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
}

namespace
{
// A host that times its buffer switches: the longest time the host went
// without one since the last Restart, the time since the last one included.
struct TimedHost
{
    static std::atomic<int> calls;
    static std::atomic<int64_t> lastNs;
    static std::atomic<int64_t> longestNs;

    static int64_t Now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static void __cdecl Switch(long, ASIOBool)
    {
        const int64_t now = Now();
        const int64_t gap = now - lastNs.load();
        if (gap > longestNs.load())
            longestNs = gap;
        lastNs = now;
        ++calls;
    }
    static void Restart()
    {
        lastNs = Now();
        longestNs = 0;
    }
    // Seconds of the longest stretch without a switch, up to now.
    static double LongestGapSeconds()
    {
        const int64_t open = Now() - lastNs.load();
        return static_cast<double>(open > longestNs.load() ? open : longestNs.load()) / 1e9;
    }
    static ASIOCallbacks Callbacks() { return {&Switch, &Host::RateChanged, &Host::Message, nullptr}; }
    static bool WaitCalls(int count, DWORD timeoutMs)
    {
        const DWORD begin = GetTickCount();
        while (calls.load() < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(2);
        }
        return true;
    }
};
std::atomic<int> TimedHost::calls{0};
std::atomic<int64_t> TimedHost::lastNs{0};
std::atomic<int64_t> TimedHost::longestNs{0};
ASIOCallbacks g_timedCallbacks = TimedHost::Callbacks();

// The host never waits for a data reply longer than 500 ms at these sizes
// (two blocks are less); with the self-paced block after it and a loaded
// machine's delays, a switch comes within this.
constexpr double kReplyBoundSeconds = 0.5;
constexpr double kSwitchGapLimitSeconds = kReplyBoundSeconds + 0.4;

// "<dropped> of <blocks> blocks reached no player ...": both figures, or
// false when the text is not that one.
bool DroppedFigures(const std::string& text, unsigned& dropped, unsigned& blocks)
{
    return std::sscanf(text.c_str(), "%u of %u block", &dropped, &blocks) == 2;
}

// The blocks the player took in its last capture, from its log's close line.
long PlayerBlocks(const PlayerProcess& player)
{
    const std::string log = player.Log();
    const size_t line = log.rfind("wav: closed");
    if (line == std::string::npos)
        return -1;
    const size_t at = log.find("blocks=", line);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + 7);
}
} // namespace

// A player that stops reading after its 100th block, with a block that fits
// into the pipe: the write succeeds and no reply comes. The host's switch
// comes again within the reply bound and then at the block rate (the cycle
// paces itself, writing nothing while the reply is owed); the link is lost
// only once the reply has not come within the 10 s reply limit.
TEST_F(FaultSuite, APlayerThatStopsReadingHoldsTheHostNoLongerThanTheReplyBound)
{
    struct Case
    {
        const char* name;
        long channels;
        bool waitForTheLoss;
    };
    const Case cases[] = {
        {"2 channels, 512 frames", 2, true},
        {"16 channels, 512 frames", 16, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--stop-reading-after", L"100", L"--no-wav"}));
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        TimedHost::calls = 0;
        TimedHost::Restart();
        ASSERT_EQ(Prepare(driver, c.channels, 512, &g_timedCallbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(TimedHost::WaitCalls(100, 10000));
        TimedHost::Restart();
        const int callsAtStall = TimedHost::calls.load();
        Sleep(3000);
        const double longest = TimedHost::LongestGapSeconds();
        const int selfPaced = TimedHost::calls.load() - callsAtStall;
        printf("[ figures  ] %s: longest gap %.3f s, %d switches in the 3 s after the stall\n", c.name, longest,
               selfPaced);
        EXPECT_LT(longest, kSwitchGapLimitSeconds);
        // 11.6 ms blocks: about 215 in the 2.5 s after the bound.
        EXPECT_GT(selfPaced, 100);
        EXPECT_EQ(DriverErrorText(driver), "") << "the link was lost before the reply limit";
        if (c.waitForTheLoss)
        {
            // 10 s after the unanswered block the link is lost, as for any
            // player that stopped answering; the switches go on.
            Sleep(8000);
            EXPECT_NE(DriverErrorText(driver), "");
            EXPECT_LT(TimedHost::LongestGapSeconds(), kSwitchGapLimitSeconds);
        }
        EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
        EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    }
}

// A player whose 20th reply comes 2 s late, within the reply limit: the host
// gets its switches meanwhile, the blocks of that time are dropped and
// counted, and once the reply is there the player paces the stream again and
// gets every block from then on.
TEST_F(FaultSuite, AReplyLateWithinTheLimitReturnsPacingToThePlayer)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--late-data-reply", L"20:2000"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    TimedHost::calls = 0;
    TimedHost::Restart();
    ASSERT_EQ(Prepare(driver, 2, 512, &g_timedCallbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(TimedHost::WaitCalls(20, 10000));
    TimedHost::Restart();
    // The late reply and 2 s of blocks the player paces after it.
    Sleep(4500);
    const double longest = TimedHost::LongestGapSeconds();
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    const std::string text = DriverErrorText(driver);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    ASSERT_TRUE(player.WaitForLog("wav: closed", 5000));

    unsigned dropped = 0;
    unsigned blocks = 0;
    ASSERT_TRUE(DroppedFigures(text, dropped, blocks)) << text;
    const long taken = PlayerBlocks(player);
    printf("[ figures  ] longest gap %.3f s; %u of %u blocks dropped, the player took %ld\n", longest, dropped,
           blocks, taken);
    EXPECT_LT(longest, kSwitchGapLimitSeconds);
    // The 1.5 s between the bound and the reply: about 130 blocks.
    EXPECT_GT(dropped, 50u);
    EXPECT_LT(dropped, 250u);
    // Every block not dropped reached the player, and it got the blocks of
    // the 2 s after its late reply (about 170).
    EXPECT_EQ(taken, static_cast<long>(blocks - dropped));
    EXPECT_GT(taken, 20 + 100);
    // The link was never lost, and the text says so.
    EXPECT_NE(text.find("its answers came late and the link held"), std::string::npos) << text;
}

// A player that is only slow, answering every block 300 ms after it came
// (within the reply bound): it paces the host exactly as a prompt one
// does, one switch per reply, and no block is dropped.
TEST_F(FaultSuite, ASlowPlayerWithinTheReplyBoundPacesTheHost)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--delay-reply", L"data:300", L"--no-wav"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    TimedHost::calls = 0;
    TimedHost::Restart();
    ASSERT_EQ(Prepare(driver, 2, 512, &g_timedCallbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(TimedHost::WaitCalls(2, 5000));
    const int before = TimedHost::calls.load();
    Sleep(3000);
    const int paced = TimedHost::calls.load() - before;
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    const std::string text = DriverErrorText(driver);
    printf("[ figures  ] %d switches in 3 s against 300 ms replies\n", paced);
    // About 10; a cycle that paced itself would make about 260.
    EXPECT_GE(paced, 6);
    EXPECT_LE(paced, 12);
    EXPECT_EQ(text, "") << "blocks were dropped";
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
}

// Stop inside the host's buffer switch, then at once (from the host's own
// thread) what a transport reset does next: each answers as it would after
// the stream had ended, and a start is followed by callbacks.
TEST_F(FaultSuite, CallsRightAfterAStopInsideTheBufferSwitchSeeTheStreamEnded)
{
    enum class Next
    {
        Start,
        CreateBuffers,
        SetSampleRate,
    };
    struct Case
    {
        const char* name;
        Next next;
    };
    const Case cases[] = {
        {"start", Next::Start},
        {"createBuffers", Next::CreateBuffers},
        {"setSampleRate", Next::SetSampleRate},
    };
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver, InCallback::Stop, 3);
        ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(WaitForSingleObject(Host::acted, 5000), WAIT_OBJECT_0);
        if (c.next == Next::Start)
        {
            EXPECT_EQ(driver->start(), ASE_OK);
            EXPECT_TRUE(Host::WaitCalls(10, 5000)) << "no callback follows a start that answered ASE_OK";
        }
        else if (c.next == Next::CreateBuffers)
        {
            EXPECT_EQ(Prepare(driver, 4, 512), ASE_OK);
        }
        else
        {
            EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
        }
        EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
        driver->Release();
    }
}

// The last reference dropped inside the buffer switch: the stream ends after
// that callback and the object goes once the worker has left it, without a
// crash and without another callback.
TEST_F(FaultSuite, ReleaseToZeroInsideTheBufferSwitchEndsTheStreamSafely)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver, InCallback::Release, 4);
        ASSERT_EQ(Prepare(driver, 2, 128), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(WaitForSingleObject(Host::acted, 5000), WAIT_OBJECT_0);
        EXPECT_TRUE(dll_.WaitCanUnload(static_cast<DWORD>(kHostWaitLimitSeconds * 1000)));
        Sleep(50);
        EXPECT_EQ(Host::calls.load(), 4);
    }
}

// stop and start both inside the buffer switch: the worker cannot wait for
// its own end, so start refuses instead of answering ASE_OK for a stream
// that ends after this callback.
TEST_F(FaultSuite, StartInsideTheBufferSwitchAfterItsStopIsRefused)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver, InCallback::StopThenStart, 3);
    Host::actResult = ASE_OK;
    ASSERT_EQ(Prepare(driver, 2, 64), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(WaitForSingleObject(Host::acted, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(Host::actResult.load(), ASE_InvalidMode);
    Sleep(100);
    EXPECT_EQ(Host::calls.load(), 3) << "the stream went on after its stop";
    // The host's own thread starts it again.
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_TRUE(Host::WaitCalls(6, 5000));
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
}

// A host whose callbacks record is gone after createBuffers (here: its
// memory now points elsewhere) still gets the callbacks it registered.
TEST_F(FaultSuite, CallbacksRecordNeedNotOutliveCreateBuffers)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASIOCallbacks temporary = Host::Callbacks();
    ASSERT_EQ(Prepare(driver, 2, 64, &temporary), ASE_OK);
    temporary = {&Host::StraySwitch, &Host::RateChanged, &Host::StrayMessage, nullptr};
    ASSERT_EQ(driver->start(), ASE_OK);
    EXPECT_TRUE(Host::WaitCalls(10, 5000));
    driver->stop();
    driver->Release();
    EXPECT_EQ(Host::strayCalls.load(), 0);
}

// Replies waiting in the pipe that answer nothing the driver asked since:
// one that came after its 10 s limit, or one the player sent unasked. The
// next start reads them away before its "fmt1", so the player's refusal of
// that format is what start answers.
TEST_F(FaultSuite, StaleRepliesAreNotTakenForTheNextFormatsAnswer)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        int callbacks;   // before the stop
        DWORD timeoutMs; // for them
        DWORD settleMs;  // after them, before the stop
    };
    const Case cases[] = {
        // Block 2's reply comes 10.5 s on, after the link was lost for want
        // of it; the stream goes on self-paced, and the reply waits in the pipe.
        {"late data reply", {L"--immediate", L"--late-data-reply", L"2:10500", L"--reject-format-after", L"1"}, 3,
         15000, 11000},
        // From block 2 on, every read takes the reply to the block before.
        {"unasked reply", {L"--immediate", L"--extra-data-reply", L"2", L"--reject-format-after", L"1"}, 10, 5000,
         200},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver);
        ASSERT_EQ(Prepare(driver, 2, 512), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(Host::WaitCalls(c.callbacks, c.timeoutMs));
        Sleep(c.settleMs);
        EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
        Sleep(200); // the player has answered the last block
        EXPECT_EQ(driver->start(), ASE_NotPresent) << "a stale reply was taken for the format's acceptance";
        EXPECT_TRUE(player.WaitForLog("fmt1 rate=44100 bits=32 channels=2 reserved=0 -> result=0", 2000));
        EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    }
}

// Many rounds of what hosts do on every project load, in one process: the
// worker holds the DLL until it has left its code, so an unload right after
// Release never pulls the code from under it.
TEST(FaultSuiteUnload, LoadStreamReleaseUnloadRounds)
{
    constexpr int kRounds = 50;
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        DriverDll dll;
        ASSERT_TRUE(dll.Loaded());
        IASIO* driver = dll.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver, round % 2 == 0 ? InCallback::Nothing : InCallback::Release, 3);
        ASSERT_EQ(Prepare(driver, 2, 64), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(Host::WaitCalls(3, 5000));
        if (round % 2 == 0)
            driver->Release(); // without a stop: Release ends the stream
        ASSERT_TRUE(dll.WaitCanUnload(2000));
    }
}

