// The host tool's judgement of a stream, on made-up callback sequences.
#include "tools/asiohost/StreamStatistics.h"

#include "driver/AsioTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace
{
constexpr long kFrames = 512;
constexpr double kRate = 44100.0;
constexpr double kBlock = kFrames / kRate;

// One made-up run: the recorded switches, the limits they are judged by and the times of the start
// and stop calls. Cases take a perfect run and change one part of it, so a failing check points to
// that change.
struct Stream
{
    std::vector<CallbackRecord> records;
    StreamLimits limits;
    StreamSpan span;
};

// A perfect stream: one switch per block from `delay` after start on, positions
// one buffer further each time from one buffer, halves 0, 1, 0, ...
Stream Perfect(double seconds, bool timeInfo = true, long frames = kFrames, double rate = kRate,
               double blockSeconds = 0.0)
{
    // The limits follow the nominal buffer length and rate even when `blockSeconds` is given. That
    // is how a case makes a driver run at the wrong speed: with 0.011 s per block the positions
    // still grow by 512 frames, which should last 11.61 ms, so the stream looks 5.5 % fast.
    Stream s;
    s.limits = DefaultStreamLimits(frames, rate, timeInfo);
    const double block = blockSeconds > 0.0 ? blockSeconds : frames / rate;
    // The cast drops a partial last block: 5 s of 11.61 ms blocks are 430.66, so 430 switches.
    const std::size_t count = static_cast<std::size_t>(seconds / block);
    const double delay = 0.002;
    for (std::size_t i = 0; i < count; ++i)
    {
        CallbackRecord r;
        r.seconds = delay + static_cast<double>(i) * block;
        r.position = static_cast<std::uint64_t>(i + 1) * static_cast<std::uint64_t>(frames);
        r.positionValid = true;
        r.systemTimeNs = static_cast<std::uint64_t>(r.seconds * 1e9) + 1000000000ull;
        r.systemTimeValid = true;
        r.half = static_cast<long>(i % 2);
        r.timeInfo = timeInfo;
        r.timeFlags = timeInfo ? (kSystemTimeValid | kSamplePositionValid | kSampleRateValid) : 0;
        r.timeRate = timeInfo ? rate : 0.0;
        s.records.push_back(r);
    }
    s.span.startReturned = 0.001;
    // The stop comes one block after the last switch, so the wait at the end is no longer than the
    // others and adds no gap of its own.
    s.span.stopCalled = delay + static_cast<double>(count) * block;
    return s;
}

// Computes the statistics and judges them by the same limits, then keys the results by check name.
// Two checks of one name would fall together here, which is why the table test also compares the
// number of entries.
std::map<std::string, bool> Verdict(const Stream& s, StreamStatistics* out = nullptr)
{
    const StreamStatistics statistics =
        ComputeStreamStatistics(s.records.data(), s.records.size(), s.limits, s.span);
    if (out != nullptr)
        *out = statistics;
    std::map<std::string, bool> verdict;
    for (const Check& check : JudgeStream(statistics, s.limits))
        verdict[check.name] = check.ok;
    return verdict;
}

// Must hold the exact names JudgeStream uses; a check added, dropped or renamed there makes the
// table test fail until this set follows.
const std::set<std::string> kAllChecks = {"callbacks made", "callback rate", "timing",
                                          "sample positions", "half index", "callback kind"};

// Lists for each case the checks that must fail and demands that the others pass, so a fault that
// spills over into an unrelated check is caught as well as one that is missed.
TEST(StreamStatistics, EachFaultFailsExactlyItsChecks)
{
    struct Case
    {
        const char* name;
        std::function<Stream()> make;
        std::set<std::string> failing;
    };
    const Case cases[] = {
        {"perfect stream", [] { return Perfect(5.0); }, {}},
        {"perfect without time info", [] { return Perfect(5.0, false); }, {}},
        {"perfect at 64 frames", [] { return Perfect(2.0, true, 64); }, {}},
        {"player fills its queue at the start",
         [] {
             // The first 50 ms of audio are answered at once, then real time.
             Stream s = Perfect(2.0);
             // Records 0 to 4 come 0.1 ms apart, the last at 2.4 ms. Record 5 follows one block
             // after the first switch, at 13.6 ms, and the rest keep that pace. The burst lies
             // within the 250 ms left out of the rate fit, so nothing may fail.
             const std::size_t burst = 5;
             for (std::size_t i = 0; i < s.records.size(); ++i)
                 s.records[i].seconds = i < burst ? 0.002 + 0.0001 * i : 0.002 + (i - burst + 1) * kBlock;
             s.span.stopCalled = s.records.back().seconds + kBlock;
             return s;
         },
         {}},
        {"sleeping trunc(11.6 ms) = 11 ms per block",
         [] { return Perfect(5.0, true, kFrames, kRate, 0.011); }, {"callback rate"}},
        {"sleeping trunc(1.45 ms) = 1 ms per 64-frame block",
         [] { return Perfect(2.0, true, 64, kRate, 0.001); }, {"callback rate"}},
        {"slow by 3 %", [] { return Perfect(5.0, true, kFrames, kRate, kBlock * 1.03); }, {"callback rate"}},
        {"a 400 ms stall the host then catches up on",
         [] {
             // Record 99 comes at 1.151 s, record 100 at 1.551 s and the next 34 in steps of 0.5
             // ms up to 1.568 s, just before record 135 at its usual 1.569 s. The times stay in
             // order and the lost time is made up, so the rate passes while the 400 ms gap exceeds
             // the 250 ms limit.
             Stream s = Perfect(5.0);
             for (std::size_t i = 100; i < 100 + 35; ++i)
                 s.records[i].seconds = s.records[99].seconds + 0.4 + (i - 100) * 0.0005;
             return s;
         },
         {"timing"}},
        {"a driver that falls silent after 1 s of 5",
         [] {
             // 86 switches remain, at the right pace, so the rate still passes. The stop call
             // stays near 5 s, and the four silent seconds before it are what fails.
             Stream s = Perfect(5.0);
             s.records.resize(static_cast<std::size_t>(1.0 / kBlock));
             return s;
         },
         {"timing"}},
        {"first switch 2 s after start returned",
         [] {
             Stream s = Perfect(5.0);
             s.span.startReturned = s.records[0].seconds - 2.0;
             return s;
         },
         {"timing"}},
        {"position skips two buffers",
         [] {
             // Shifting all later records makes a single break: record 50 is three buffers past
             // record 49, and from there the steps are regular again.
             Stream s = Perfect(2.0);
             for (std::size_t i = 50; i < s.records.size(); ++i)
                 s.records[i].position += 2 * kFrames;
             return s;
         },
         {"sample positions"}},
        {"position repeats",
         [] {
             // Record 50 falls back to 25600, the value record 49 already has.
             Stream s = Perfect(2.0);
             for (std::size_t i = 50; i < s.records.size(); ++i)
                 s.records[i].position -= kFrames;
             return s;
         },
         {"sample positions"}},
        {"getSamplePosition failed once",
         [] {
             Stream s = Perfect(2.0, false);
             s.records[20].positionValid = false;
             s.records[20].position = 0;
             return s;
         },
         {"sample positions"}},
        {"system time goes back",
         [] {
             Stream s = Perfect(2.0);
             s.records[30].systemTimeNs = s.records[29].systemTimeNs - 1;
             return s;
         },
         {"sample positions"}},
        {"the same half twice",
         [] {
             // Record 9 has half 1 and record 10 turns from 0 to 1; after this one repeat the
             // halves alternate again.
             Stream s = Perfect(2.0);
             for (std::size_t i = 10; i < s.records.size(); ++i)
                 s.records[i].half = 1 - s.records[i].half;
             return s;
         },
         {"half index"}},
        {"a half index of 2",
         [] {
             Stream s = Perfect(2.0);
             s.records[7].half = 2;
             return s;
         },
         {"half index"}},
        {"plain switches although time info was offered",
         [] {
             Stream s = Perfect(2.0, false);
             s.limits.timeInfo = true;
             return s;
         },
         {"callback kind"}},
        {"time-info switches although time info was declined",
         [] {
             Stream s = Perfect(2.0, true);
             s.limits.timeInfo = false;
             return s;
         },
         {"callback kind"}},
        {"time info without a valid system time",
         [] {
             // Just the flag inside the time info is dropped. `systemTimeValid` stays true, so the
             // position check has nothing to object to.
             Stream s = Perfect(2.0);
             s.records[3].timeFlags = kSamplePositionValid | kSampleRateValid;
             return s;
         },
         {"callback kind"}},
        {"time info with another rate",
         [] {
             Stream s = Perfect(2.0);
             for (CallbackRecord& r : s.records)
                 r.timeRate = 48000.0;
             return s;
         },
         {"callback kind"}},
        {"no switch at all",
         [] {
             Stream s = Perfect(2.0);
             s.records.clear();
             return s;
         },
         kAllChecks},
    };
    for (const Case& c : cases)
    {
        const Stream stream = c.make();
        const std::map<std::string, bool> verdict = Verdict(stream);
        EXPECT_EQ(verdict.size(), kAllChecks.size()) << c.name;
        for (const std::string& name : kAllChecks)
        {
            ASSERT_EQ(verdict.count(name), 1u) << c.name << ": " << name;
            EXPECT_EQ(verdict.at(name), c.failing.count(name) == 0) << c.name << ": " << name;
        }
    }
}

TEST(StreamStatistics, MeasuresRateJitterAndGaps)
{
    StreamStatistics s;
    Verdict(Perfect(5.0), &s);
    EXPECT_EQ(s.callbacks, static_cast<std::size_t>(5.0 / kBlock));
    EXPECT_NEAR(s.framesPerSecond, kRate, 1e-6);
    EXPECT_NEAR(s.rateRatio, 1.0, 1e-9);
    EXPECT_NEAR(s.meanIntervalSeconds, kBlock, 1e-12);
    EXPECT_NEAR(s.jitterSeconds, 0.0, 1e-9);
    EXPECT_NEAR(s.longestGapSeconds, kBlock, 1e-9);
    EXPECT_EQ(s.firstPosition, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(s.firstHalf, 0);
    EXPECT_GT(s.steadyFirst, 0u) << "the first 250 ms are left out of the fit";

    // Intervals alternating 1 ms longer and shorter: a jitter of 1 ms, the rate unchanged.
    Stream wobbly = Perfect(5.0);
    // Delaying the odd switches makes the intervals 12.61 and 10.61 ms in turn, while their mean
    // stays at about one block.
    for (std::size_t i = 1; i < wobbly.records.size(); i += 2)
        wobbly.records[i].seconds += 0.001;
    Verdict(wobbly, &s);
    EXPECT_NEAR(s.jitterSeconds, 0.001, 0.00002);
    EXPECT_NEAR(s.rateRatio, 1.0, 0.001);
    EXPECT_NEAR(s.longestGapSeconds, kBlock + 0.001, 1e-9);

    // A gap is found where it is.
    Stream gap = Perfect(5.0);
    for (std::size_t i = 200; i < gap.records.size(); ++i)
        gap.records[i].seconds += 0.1;
    // The stop moves with the records, otherwise it would come before the last switches.
    gap.span.stopCalled += 0.1;
    Verdict(gap, &s);
    EXPECT_EQ(s.longestGapEnd, 200u);
    EXPECT_NEAR(s.longestGapSeconds, kBlock + 0.1, 1e-9);

    // The last of the 100 switches comes at 1.151 s and the stop at 4.994 s. No switch ends that
    // gap, so there is no index to report.
    Stream silent = Perfect(5.0);
    silent.records.resize(100);
    Verdict(silent, &s);
    EXPECT_EQ(s.longestGapEnd, kNoIndex) << "the gap ends at the stop call";
}

TEST(StreamStatistics, ALateLastSwitchBarelyMovesTheRate)
{
    // One second of 512-frame blocks whose last switch comes 30 ms late: the
    // end points alone would say 3 % slow; the fit over all switches does not.
    Stream s = Perfect(1.0);
    s.records.back().seconds += 0.030;
    StreamStatistics statistics;
    const std::map<std::string, bool> verdict = Verdict(s, &statistics);
    EXPECT_TRUE(verdict.at("callback rate"));
    EXPECT_NEAR(statistics.rateRatio, 1.0, 0.01);
}

TEST(StreamStatistics, ReportsTheFirstPositionBreak)
{
    // One stray value breaks twice (into it and out of it); a jump once.
    Stream s = Perfect(2.0);
    // Record 40 now reads 20999 instead of 20992, so the step into it is 519 frames and the step
    // out of it 505.
    s.records[40].position += 7;
    StreamStatistics statistics;
    Verdict(s, &statistics);
    EXPECT_EQ(statistics.positionBreaks, 2u);
    for (std::size_t i = 41; i < s.records.size(); ++i)
        s.records[i].position += 7;
    Verdict(s, &statistics);
    EXPECT_EQ(statistics.positionBreaks, 1u) << "the positions after the jump follow on from it";
    EXPECT_EQ(statistics.firstPositionBreak, 40u);
    EXPECT_EQ(statistics.breakExpected, 41u * kFrames);
    EXPECT_EQ(statistics.breakSeen, 41u * kFrames + 7);
    bool named = false;
    for (const Check& check : JudgeStream(statistics, s.limits))
        if (check.name == "sample positions")
            named = check.detail.find("switch 40: expected 20992, saw 20999") != std::string::npos;
    EXPECT_TRUE(named);
}

// Four blocks of 512 frames last 46 ms, so the quarter second applies; four of 8192 last 743 ms
// and set the limit themselves.
TEST(StreamStatistics, GapLimitIsFourBlocksButAtLeastAQuarterSecond)
{
    EXPECT_DOUBLE_EQ(DefaultStreamLimits(512, 44100.0, true).maxGapSeconds, 0.25);
    EXPECT_DOUBLE_EQ(DefaultStreamLimits(8192, 44100.0, true).maxGapSeconds, 4.0 * 8192 / 44100.0);
}
} // namespace
