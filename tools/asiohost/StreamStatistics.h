#pragma once
// What the host tool concludes from the buffer-switch callbacks it received:
// timing against real time, sample-position continuity, the half-index
// alternation and the callback kind. Pure computations over records the
// callbacks wrote, so they are tested with made-up streams.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One buffer switch as the host saw it.
struct CallbackRecord
{
    double seconds = 0.0;         // host clock at entry, from the moment start was called
    std::uint64_t position = 0;   // sample position the driver reported for this switch
    bool positionValid = false;   // time info flag, or getSamplePosition returned ASE_OK
    std::uint64_t systemTimeNs = 0;
    bool systemTimeValid = false;
    long half = 0;                // doubleBufferIndex
    bool timeInfo = false;        // made through bufferSwitchTimeInfo
    unsigned long timeFlags = 0;  // ASIOTimeInfo::flags of a time-info switch
    double timeRate = 0.0;        // ASIOTimeInfo::sampleRate of a time-info switch
};

// What the stream is held to.
struct StreamLimits
{
    long bufferFrames = 0;
    double sampleRate = 0.0;
    bool timeInfo = false;        // the host answered yes to kAsioSupportsTimeInfo
    double rateTolerance = 0.02;  // allowed |rate ratio - 1|
    double maxGapSeconds = 0.25;  // longest allowed time between two switches
    double settleSeconds = 0.25;  // the start-up (a player filling its queue) is left out of the rate
};

// Limits for a stream of `bufferFrames` at `sampleRate`: the longest gap may be
// four blocks, but never less than 250 ms (scheduling on a busy machine).
StreamLimits DefaultStreamLimits(long bufferFrames, double sampleRate, bool timeInfo);

inline constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

struct StreamStatistics
{
    std::size_t callbacks = 0;
    std::size_t timeInfoCallbacks = 0;
    std::size_t plainCallbacks = 0;
    double firstSeconds = 0.0; // first switch after start was called
    double lastSeconds = 0.0;

    // Timing over the steady part: the switches from settleSeconds after the
    // first one on (the whole run when that leaves fewer than 3).
    std::size_t steadyFirst = 0;
    std::size_t steadyCallbacks = 0;
    double steadyFromSeconds = 0.0;
    double framesPerSecond = 0.0; // buffer frames / least-squares seconds per switch
    double rateRatio = 0.0;       // framesPerSecond / sample rate
    double meanIntervalSeconds = 0.0;
    double jitterSeconds = 0.0;   // standard deviation of the intervals
    // Over the whole run: from start's return to the first switch, between
    // switches, and from the last switch to the stop call (a driver that
    // falls silent shows here).
    double longestGapSeconds = 0.0;
    std::size_t longestGapEnd = kNoIndex; // the switch that ended it; kNoIndex: the stop call

    // Sample positions: each switch one buffer further than the one before.
    bool firstPositionValid = false;
    std::uint64_t firstPosition = 0;
    std::size_t positionsInvalid = 0;
    std::size_t positionBreaks = 0;
    std::size_t firstPositionBreak = kNoIndex;
    std::uint64_t breakExpected = 0;
    std::uint64_t breakSeen = 0;

    // Half index: 0 or 1, never the same twice in a row.
    long firstHalf = -1;
    std::size_t halfBreaks = 0;
    std::size_t firstHalfBreak = kNoIndex;

    std::size_t wrongKind = 0;         // switches of the kind the host did not ask for
    std::size_t timeInfoInvalid = 0;   // time info without valid position/system time, or another rate
    std::size_t systemTimeBackwards = 0;
};

// When the host handed over and took back the stream, on the records' clock.
struct StreamSpan
{
    double startReturned = 0.0;
    double stopCalled = 0.0;
};

StreamStatistics ComputeStreamStatistics(const CallbackRecord* records, std::size_t count,
                                         const StreamLimits& limits, const StreamSpan& span);

// One line of the report's verdict.
struct Check
{
    std::string name;
    bool ok = false;
    std::string detail;
};

// The judgement of a stream: callbacks made, rate, gaps (jitter is shown with
// them but not judged), positions, halves and the callback kind.
std::vector<Check> JudgeStream(const StreamStatistics& statistics, const StreamLimits& limits);
