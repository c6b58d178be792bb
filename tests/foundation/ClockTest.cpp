// The nanosecond clock at chosen counter frequencies, and the stopwatch on it.
#include <windows.h>

#include <gtest/gtest.h>

#include "foundation/VnClock.h"
#include "foundation/VnTimer.h"
#include "tests/foundation/TestTools.h"

using namespace foundation_test;

TEST(VnClockTest, NanosecondsAreExactAtEveryFrequency)
{
    struct Case
    {
        LONGLONG frequency;
        LONGLONG counter;
        int64_t expectedNs;
    };
    const Case cases[] = {
        // 10 MHz: one tick is exactly 100 ns.
        {10000000, 0, 0},
        {10000000, 123456789, 12345678900},
        {10000000, 90000000000000000, 9000000000000000000},
        // 24 MHz: whole seconds plus the truncated remainder.
        {24000000, 1, 41},
        {24000000, 84000000, 3500000000},
        {24000000, 24000000LL * 1000000 + 7, 1000000000000291},
        // An odd frequency (the ACPI timer): a year of ticks would overflow
        // the naive counter * 10^9.
        {3579545, 3579545LL * 10 + 1, 10000000279},
        {3579545, 3579545LL * 31536000, 31536000000000000},
        {3579545, 3579545LL * 31536000 + 3579544, 31536000999999720},
        {1000000000, 987654321, 987654321},
        // No counter at all gives no time rather than a division by zero.
        {0, 12345, 0},
    };
    ScopedTestCounter injected(10000000, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz, counter " << c.counter);
        ScopedTestCounter::Set(c.frequency, c.counter);
        EXPECT_EQ(GetTimeNanoseconds(), c.expectedNs);
        EXPECT_EQ(GetTimeMilliseconds(), c.expectedNs / 1000000);
    }
}

TEST(VnClockTest, MillisecondsTruncate)
{
    ScopedTestCounter injected(10000000, 19999999); // 1999.9999 ms
    EXPECT_EQ(GetTimeMilliseconds(), 1999);
}

TEST(VnClockTest, TimerMeasuresFromTheLastRestart)
{
    ScopedTestCounter injected(10000000, 1000);
    VnTimer timer;
    // Not started by its constructor: it counts from the clock's zero.
    EXPECT_EQ(timer.ElapsedNs(false), 100000u);

    timer.Start();
    ScopedTestCounter::Advance(25000); // 2.5 ms
    EXPECT_EQ(timer.ElapsedNs(false), 2500000u);
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(true), 2.5);
    ScopedTestCounter::Advance(7); // 700 ns after the restart
    EXPECT_EQ(timer.ElapsedNs(false), 700u);
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(false), 0.0007);
    EXPECT_EQ(timer.ElapsedNs(true), 700u);
    EXPECT_EQ(timer.ElapsedNs(false), 0u);

    timer.Start();
    ScopedTestCounter::Advance(10000000); // one second
    EXPECT_DOUBLE_EQ(timer.ElapsedMs(false), 1000.0);
}

TEST(VnClockTest, SystemCounterMovesForward)
{
    const int64_t first = GetTimeNanoseconds();
    Sleep(5);
    const int64_t second = GetTimeNanoseconds();
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    VnTimer timer;
    timer.Start();
    Sleep(5);
    EXPECT_GT(timer.ElapsedNs(false), 0u);
}
