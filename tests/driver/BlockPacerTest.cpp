// The self-pacing clock on its own: the first block of a run lasts a whole
// block, deadlines follow one block apart and are never met early, a small
// lag is caught up on the grid, a stall restarts the deadlines instead of
// being repaid in a burst, a signalled wake handle ends a long wait, and the
// system timer resolution is held only while the pacer paces.
//
// Every bound here is one a wait cannot break by being late (a loaded
// machine only makes waits longer), or has a margin of many blocks.
#include "driver/BlockPacer.h"

#include "foundation/VnClock.h"
#include "foundation/VnHandles.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
constexpr int64_t kNsPerMs = 1000 * 1000;

int64_t ElapsedSince(int64_t startNs) { return GetTimeNanoseconds() - startNs; }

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
