// The sample position and system time a host thread reads while the worker
// publishes them: always one pair of the same buffer switch, never a stamp
// whose halves come from either side of a roll-over of its low word.
#include "driver/VantorAsioDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace
{
// The stamp the writer pairs with position `n`: its low word rolls over every
// other step, so a torn read shows as a high half that does not match.
uint64_t StampFor(uint64_t n)
{
    return (n << 31) | (n & 1);
}
} // namespace

TEST(PositionRecord, ReadersNeverSeeATornOrMismatchedPair)
{
    constexpr uint64_t kPublications = 400000;
    PositionRecord record;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> reads{0};
    auto reader = [&] {
        while (!done.load())
        {
            uint64_t position = 0;
            uint64_t stamp = 0;
            record.Read(position, stamp);
            if (stamp != StampFor(position))
                ++mismatches;
            ++reads;
        }
    };
    record.Publish(0, StampFor(0));
    std::thread first(reader);
    std::thread second(reader);
    // The writer starts once both readers run, and goes on until they have
    // read many times: on a fast machine the publications alone could be
    // over before a reader was scheduled.
    while (reads.load() < 2)
        std::this_thread::yield();
    constexpr uint64_t kMinimumReads = 100000;
    uint64_t n = 0;
    while (n < kPublications || reads.load() < kMinimumReads)
    {
        ++n;
        record.Publish(n, StampFor(n));
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_GE(reads.load(), kMinimumReads);

    uint64_t position = 0;
    uint64_t stamp = 0;
    record.Read(position, stamp);
    EXPECT_EQ(position, n);
    EXPECT_EQ(stamp, StampFor(n));
}
