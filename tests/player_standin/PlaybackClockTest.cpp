// The playback clock's arithmetic, with a made-up counter of 1000 ticks per
// second so that every due time is exact.
#include "tools/player/PlaybackClock.h"

#include <gtest/gtest.h>

using refplayer::PlaybackClock;

TEST(PlaybackClock, TargetLatencyIsRoundedToFrames)
{
    struct Case
    {
        uint32_t rate, latencyMs;
        uint64_t frames;
    };
    const Case cases[] = {{48000, 50, 2400}, {44100, 50, 2205}, {44100, 1, 44}, {22050, 0, 0}, {1000, 10000, 10000}};
    for (const Case& c : cases)
        EXPECT_EQ(PlaybackClock(c.rate, c.latencyMs, 1000).TargetFrames(), c.frames) << c.rate << " " << c.latencyMs;
}

TEST(PlaybackClock, BlocksWithinTheQueueAreDueAtOnceLaterOnesAtThePlayRate)
{
    // 1000 Hz: one frame per tick; 100 ms queue = 100 frames; blocks of 40 frames.
    PlaybackClock clock(1000, 100, 1000);
    struct Step
    {
        int64_t arrival, due;
    };
    const Step steps[] = {
        {0, 0},     // 40 queued
        {0, 0},     // 80 queued
        {1, 20},    // 120 received: due once 20 have played
        {20, 60},   // 160 received: due at 60
        {60, 100},  // a client that waits for each reply: one block per 40 ticks
        {100, 140},
        {150, 180}, // a little late: still due when the queue is back at 100
    };
    for (const Step& step : steps)
    {
        int64_t due = clock.AddBlock(40, step.arrival);
        EXPECT_EQ(due, step.due) << "arrival " << step.arrival;
        EXPECT_LE(clock.QueuedFrames(due), clock.TargetFrames());
    }
}

TEST(PlaybackClock, UnderrunRestartsTheClockInsteadOfBankingTime)
{
    PlaybackClock clock(1000, 100, 1000);
    EXPECT_EQ(clock.AddBlock(40, 0), 0);
    // At 1000 the 40 frames are long played; the queue restarts empty.
    EXPECT_EQ(clock.QueuedFrames(1000), 0u);
    EXPECT_EQ(clock.AddBlock(40, 1000), 1000);
    EXPECT_EQ(clock.AddBlock(40, 1000), 1000);
    EXPECT_EQ(clock.AddBlock(40, 1000), 1020) << "the queue bound holds right after the gap";
    EXPECT_EQ(clock.QueuedFrames(1020), 100u);
}

TEST(PlaybackClock, BlockLongerThanTheQueueWaitsUntilTheRestHasPlayed)
{
    PlaybackClock clock(1000, 50, 1000);
    EXPECT_EQ(clock.AddBlock(200, 0), 150);
    EXPECT_EQ(clock.AddBlock(200, 150), 350);
}

TEST(PlaybackClock, LongStreamsKeepExactTime)
{
    // A performance counter of 10 MHz and a 44.1 kHz stream for a whole day:
    // the due time of the last block is still exact to a tick.
    const int64_t ticksPerSecond = 10000000;
    PlaybackClock clock(44100, 0, ticksPerSecond);
    const uint64_t framesPerDay = 44100ull * 86400;
    ASSERT_EQ(clock.AddBlock(framesPerDay, 0), 86400 * ticksPerSecond);
    EXPECT_EQ(clock.AddBlock(44100, 86400 * ticksPerSecond), 86401 * ticksPerSecond);
}
