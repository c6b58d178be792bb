// The self-pacing clock on its own: the first block of a run lasts a whole
// block, deadlines follow one block apart and are never met early, a small
// lag is caught up on the grid, a stall restarts the deadlines instead of
// being repaid in a burst, a signalled wake handle ends a long wait, and the
// system timer resolution is held only while the pacer paces.
//
// Every bound here is one a wait cannot break by being late (a loaded
// machine only makes waits longer), or has a margin of many blocks.
//
// The rules on rate, gaps and sleeping are checked on a simulated clock
// and timer (the pacer's system calls replaced), with timers that end
// their waits the way real ones do: a high-resolution timer a little late,
// a millisecond timer on the next whole millisecond from the call (as under
// Wine), and a system tick of 1 ms that may end a wait early.
#include "driver/BlockPacer.h"

#include "foundation/VnClock.h"
#include "foundation/VnHandles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int64_t kNsPerMs = 1000 * 1000;

int64_t ElapsedSince(int64_t startNs) { return GetTimeNanoseconds() - startNs; }

// A clock that moves only when the pacer sleeps or yields, or when the test
// spends time itself (the cycle's own work), and a timer whose waits end
// late by the model's rules. Counts what the pacer asked of it.
class SimulatedSystem
{
public:
    struct Timer
    {
        const char* name;
        // A wait lasts at least this many whole units (0: exactly as asked) ...
        int64_t granularityNs;
        // ... counted on the system's tick grid instead of from the call.
        bool onTickGrid;
        // Every wait ends this much later, plus up to `jitterNs` more.
        int64_t overheadNs;
        int64_t jitterNs;
    };

    explicit SimulatedSystem(const Timer& timer) : m_timer(timer) {}

    BlockPacerCalls Calls()
    {
        return {this,
                [](void* self) { return static_cast<SimulatedSystem*>(self)->m_now; },
                [](void* self, HANDLE, int64_t ns, HANDLE) {
                    static_cast<SimulatedSystem*>(self)->Sleep(ns);
                    return true;
                },
                [](void* self) { static_cast<SimulatedSystem*>(self)->GiveWay(); },
                [](void* self) {
                    ++static_cast<SimulatedSystem*>(self)->holds;
                    return true;
                },
                [](void* self) { ++static_cast<SimulatedSystem*>(self)->releases; }};
    }

    int64_t Now() const { return m_now; }
    void Spend(int64_t ns) { m_now += ns; }

    int sleeps = 0;
    int yields = 0;
    int64_t yieldedNs = 0;
    int holds = 0;
    int releases = 0;

private:
    static constexpr int64_t kYieldNs = 2000;

    void Sleep(int64_t ns)
    {
        ++sleeps;
        int64_t end = m_now + ns;
        const int64_t g = m_timer.granularityNs;
        if (g > 0 && !m_timer.onTickGrid)
            end = m_now + std::max<int64_t>(1, (ns + g - 1) / g) * g;
        else if (g > 0)
            end = (m_now + ns + g - 1) / g * g; // the first tick at or after the end, often before it
        m_now = end + m_timer.overheadNs + (m_timer.jitterNs > 0 ? Next() % m_timer.jitterNs : 0);
    }
    void GiveWay()
    {
        ++yields;
        yieldedNs += kYieldNs;
        m_now += kYieldNs;
    }
    int64_t Next()
    {
        m_seed = m_seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int64_t>(m_seed >> 33);
    }

    Timer m_timer;
    int64_t m_now = 1000LL * kNsPerMs;
    uint64_t m_seed = 12345;
};

const SimulatedSystem::Timer kTimers[] = {
    {"high-resolution timer", 0, false, 20 * 1000, 40 * 1000},
    {"millisecond timer from the call", kNsPerMs, false, 80 * 1000, 120 * 1000},
    {"1 ms system tick", kNsPerMs, true, 30 * 1000, 60 * 1000},
};

struct Block
{
    const char* name;
    int64_t ns;
};
const Block kBlocks[] = {
    {"64 @ 192 kHz", 64LL * 1000000000 / 192000},
    {"64 @ 48 kHz", 64LL * 1000000000 / 48000},
    {"512 @ 48 kHz", 512LL * 1000000000 / 48000},
    {"8192 @ 48 kHz", 8192LL * 1000000000 / 48000},
};

// The mean period of callbacks at `times`: the slope of the least-squares
// line through them, so that the lateness of the first and last does not
// count as a rate.
double MeanPeriod(const std::vector<int64_t>& times)
{
    const double n = static_cast<double>(times.size());
    const double meanIndex = (n - 1.0) / 2.0;
    double meanTime = 0.0;
    for (int64_t t : times)
        meanTime += static_cast<double>(t - times.front()) / n;
    double covariance = 0.0;
    double variance = 0.0;
    for (size_t i = 0; i < times.size(); ++i)
    {
        const double di = static_cast<double>(i) - meanIndex;
        covariance += di * (static_cast<double>(times[i] - times.front()) - meanTime);
        variance += di * di;
    }
    return covariance / variance;
}

TEST(BlockPacer, FirstBlockOfARunLastsAWholeBlock)
{
    constexpr int64_t kBlockNs = 30 * kNsPerMs;
    BlockPacer pacer;
    // After a Reset as well as on a fresh pacer: the run starts again.
    for (int round = 0; round < 2; ++round)
    {
        pacer.Reset();
        const int64_t start = GetTimeNanoseconds();
        EXPECT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
        const int64_t elapsed = ElapsedSince(start);
        EXPECT_GE(elapsed, kBlockNs) << "round " << round;
        EXPECT_GE(pacer.Deadline() - start, kBlockNs);
        EXPECT_LT(pacer.Deadline() - start, kBlockNs + 20 * kNsPerMs);
    }
}

TEST(BlockPacer, DeadlinesFollowOneBlockApartAndAreNeverMetEarly)
{
    struct Case
    {
        int64_t blockNs;
        int blocks;
    };
    // A block shorter than the millisecond sleep and one longer than it.
    const Case cases[] = {{333333, 150}, {5 * kNsPerMs, 20}};
    for (const Case& c : cases)
    {
        BlockPacer pacer;
        pacer.Reset();
        const int64_t start = GetTimeNanoseconds();
        for (int i = 0; i < c.blocks; ++i)
            ASSERT_TRUE(pacer.WaitBlock(c.blockNs, nullptr));
        const int64_t elapsed = ElapsedSince(start);
        // Deadlines are kept from the first, so the run as a whole lasts
        // at least its blocks (a restart after a stall only moves them later).
        EXPECT_GE(elapsed, c.blocks * c.blockNs) << "block " << c.blockNs << " ns";
        EXPECT_GE(pacer.Deadline() - start, c.blocks * c.blockNs);
        // and the pacer did not fall behind by much more than the rounding of a wait.
        EXPECT_LT(elapsed, c.blocks * c.blockNs + 200 * kNsPerMs) << "block " << c.blockNs << " ns";
    }
}

TEST(BlockPacer, ASmallLagIsCaughtUpOnTheGrid)
{
    constexpr int64_t kBlockNs = 100 * kNsPerMs;
    BlockPacer pacer;
    pacer.Reset();
    ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    const int64_t first = pacer.Deadline();
    Sleep(130); // the next deadline is missed by about a third of a block
    const int64_t before = GetTimeNanoseconds();
    ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    EXPECT_LT(ElapsedSince(before), 20 * kNsPerMs) << "a missed deadline is not waited for";
    EXPECT_EQ(pacer.Deadline(), first + kBlockNs) << "the deadline stays on the grid";
    EXPECT_EQ(pacer.ResyncCount(), 0u);
}

TEST(BlockPacer, AStallRestartsTheDeadlinesInsteadOfABurst)
{
    constexpr int64_t kBlockNs = 5 * kNsPerMs;
    constexpr int kAfterStall = 6;
    BlockPacer pacer;
    pacer.Reset();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    Sleep(40); // a host stall of 8 blocks, shorter than any fixed catch-up allowance of 50 ms

    // The first block after the stall comes at once, every later one a
    // block after the one before: kAfterStall blocks take at least
    // kAfterStall - 1 blocks. Repaying the stall would make them come
    // back to back.
    const int64_t before = GetTimeNanoseconds();
    for (int i = 0; i < kAfterStall; ++i)
        ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    EXPECT_GE(ElapsedSince(before), (kAfterStall - 1) * kBlockNs);
    EXPECT_GE(pacer.ResyncCount(), 1u);
    EXPECT_GE(pacer.Deadline(), before + (kAfterStall - 1) * kBlockNs);
}

TEST(BlockPacer, TheWakeHandleEndsALongWait)
{
    constexpr int64_t kBlockNs = 20LL * 1000 * kNsPerMs;
    VnEvent wake;
    ASSERT_TRUE(wake.Create(true, false));
    BlockPacer pacer;
    pacer.Reset();
    const int64_t start = GetTimeNanoseconds();
    std::thread signaller([&wake] {
        Sleep(50);
        wake.Set();
    });
    const bool reached = pacer.WaitBlock(kBlockNs, wake.Get());
    const int64_t elapsed = ElapsedSince(start);
    signaller.join();
    EXPECT_FALSE(reached);
    EXPECT_GE(elapsed, 40 * kNsPerMs);
    EXPECT_LT(elapsed, 3000 * kNsPerMs) << "woken long before the 20 s block ended";

    // Still signalled: the next wait returns at once.
    const int64_t again = GetTimeNanoseconds();
    EXPECT_FALSE(pacer.WaitBlock(kBlockNs, wake.Get()));
    EXPECT_LT(ElapsedSince(again), 3000 * kNsPerMs);
}

TEST(BlockPacer, TimerResolutionIsHeldOnlyWhileThePacerPaces)
{
    BlockPacer pacer;
    pacer.Reset();
    EXPECT_FALSE(pacer.HoldsTimerResolution()) << "not before the first self-paced block";
    ASSERT_TRUE(pacer.WaitBlock(kNsPerMs, nullptr));
    EXPECT_TRUE(pacer.HoldsTimerResolution());
    ASSERT_TRUE(pacer.WaitBlock(kNsPerMs, nullptr));
    pacer.Reset(); // the player paces again
    EXPECT_FALSE(pacer.HoldsTimerResolution());
    ASSERT_TRUE(pacer.WaitBlock(kNsPerMs, nullptr));
    EXPECT_TRUE(pacer.HoldsTimerResolution());
    pacer.End(); // the end of the stream
    EXPECT_FALSE(pacer.HoldsTimerResolution());
    pacer.End();
    EXPECT_FALSE(pacer.HoldsTimerResolution());
}
} // namespace

namespace
{
TEST(BlockPacer, SelfPacedCallbacksKeepTheRateAndTheGapsAndSleep)
{
    // Simulated seconds per case; the cycle's own work per block.
    constexpr int64_t kRunNs = 20LL * 1000 * kNsPerMs;
    constexpr int64_t kCycleNs = 30 * 1000;
    for (const SimulatedSystem::Timer& timer : kTimers)
    {
        for (const Block& block : kBlocks)
        {
            SCOPED_TRACE(std::string(timer.name) + ", " + block.name);
            SimulatedSystem system(timer);
            BlockPacer pacer(system.Calls());
            pacer.Reset();
            std::vector<int64_t> times;
            times.reserve(static_cast<size_t>(kRunNs / block.ns) + 2);
            const int64_t start = system.Now();
            bool early = false;
            while (system.Now() - start < kRunNs)
            {
                ASSERT_TRUE(pacer.WaitBlock(block.ns, nullptr));
                early = early || system.Now() < pacer.Deadline();
                times.push_back(system.Now()); // the callback
                system.Spend(kCycleNs);
            }
            EXPECT_FALSE(early) << "a callback came before its deadline";
            EXPECT_EQ(pacer.ResyncCount(), 0u) << "waits on the timer counted as stalls";
            EXPECT_EQ(pacer.Deadline(), start + block.ns * static_cast<int64_t>(times.size()))
                << "the deadlines stay on the grid";

            const double error = MeanPeriod(times) / static_cast<double>(block.ns) - 1.0;
            EXPECT_LT(std::fabs(error), 0.0001) << "rate error " << error * 100.0 << " %";
            int64_t longest = 0;
            for (size_t i = 1; i < times.size(); ++i)
                longest = std::max(longest, times[i] - times[i - 1]);
            EXPECT_LE(longest, std::max<int64_t>(2 * block.ns, 2 * kNsPerMs));

            // It sleeps: at most two waits on the timer per block, and the
            // time it yields instead is a sliver of the run.
            EXPECT_LE(system.sleeps, 2 * static_cast<int>(times.size()));
            EXPECT_LE(system.yieldedNs, kRunNs / 200) << system.yields << " yields";
            // When blocks are shorter than the timer's shortest wait, several
            // follow each other on one wait.
            if (timer.granularityNs > block.ns)
            {
                EXPECT_LT(system.sleeps, static_cast<int>(times.size()) / 2);
            }
        }
    }
}

TEST(BlockPacer, AWaitAllowsForTheLatenessTheTimerShowed)
{
    // A timer that always ends 300 us late: once it has shown it, the waits
    // aim that much before the deadline, and the callbacks come on time.
    const SimulatedSystem::Timer late = {"late timer", 0, false, 300 * 1000, 0};
    constexpr int64_t kBlockNs = 10 * kNsPerMs;
    SimulatedSystem system(late);
    BlockPacer pacer(system.Calls());
    pacer.Reset();
    for (int i = 0; i < 2 * BlockPacer::kLatenessWaits; ++i)
        ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    EXPECT_EQ(pacer.AllowedLateness(), 300 * 1000);
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
        EXPECT_EQ(system.Now(), pacer.Deadline()) << "block " << i;
    }
}

TEST(BlockPacer, WhenThePlayerPacesAgainTheDeadlinesAndTheResolutionAreGivenUp)
{
    constexpr int64_t kBlockNs = 10 * kNsPerMs;
    SimulatedSystem system(kTimers[0]);
    BlockPacer pacer(system.Calls());
    pacer.Reset();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    EXPECT_EQ(system.holds, 1);
    // The player paces 40 blocks; the cycle resets the pacer on each.
    for (int i = 0; i < 40; ++i)
    {
        pacer.Reset();
        system.Spend(kBlockNs);
    }
    EXPECT_EQ(system.releases, 1) << "the resolution is given back once the player paces";
    EXPECT_FALSE(pacer.HoldsTimerResolution());

    // The next self-paced stretch starts a whole block from now, not on the
    // old grid (whose deadlines have all passed).
    const int64_t resumed = system.Now();
    ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
    EXPECT_EQ(pacer.Deadline(), resumed + kBlockNs);
    EXPECT_GE(system.Now(), resumed + kBlockNs);
    EXPECT_EQ(pacer.ResyncCount(), 0u);
    EXPECT_EQ(system.holds, 2);
}

TEST(BlockPacer, TheTimerResolutionIsAskedOncePerStretchAndAlwaysGivenBack)
{
    constexpr int64_t kBlockNs = kNsPerMs;
    struct Case
    {
        const char* name;
        bool granted;
    };
    // A refused request is not asked again on every block either.
    const Case cases[] = {{"granted", true}, {"refused", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimulatedSystem system(kTimers[0]);
        BlockPacerCalls calls = system.Calls();
        if (!c.granted)
            calls.holdResolution = [](void* self) {
                ++static_cast<SimulatedSystem*>(self)->holds;
                return false;
            };
        const int given = c.granted ? 1 : 0;
        {
            BlockPacer pacer(calls);
            pacer.Reset();
            EXPECT_EQ(system.holds, 0) << "not before the first self-paced block";
            for (int i = 0; i < 200; ++i)
                ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
            EXPECT_EQ(system.holds, 1);
            EXPECT_EQ(system.releases, 0);
            pacer.End(); // the end of the stream
            EXPECT_EQ(system.releases, given);
            pacer.End();
            EXPECT_EQ(system.releases, given) << "given back once";

            // The next stream: asked again, given back when the player paces.
            pacer.Reset();
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
            EXPECT_EQ(system.holds, 2);
            pacer.Reset();
            EXPECT_EQ(system.releases, 2 * given);

            // Destroyed while pacing.
            ASSERT_TRUE(pacer.WaitBlock(kBlockNs, nullptr));
            EXPECT_EQ(system.holds, 3);
        }
        EXPECT_EQ(system.releases, 3 * given) << "the pacer's end gives it back";
    }
}
} // namespace
