#include "StreamStatistics.h"

#include "HostText.h"
#include "driver/AsioTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Both bits are needed: the masked flags are compared with the whole mask, so one bit alone still
// counts as invalid.
constexpr unsigned long kRequiredTimeFlags = kSystemTimeValid | kSamplePositionValid;

// Seconds per switch by least squares over records[first, first + n): a late
// last switch moves the fit far less than it moves a two-point mean.
double FittedSecondsPerSwitch(const CallbackRecord* records, std::size_t first, std::size_t n)
{
    // The x values are the indices 0 to n - 1, so their mean needs no loop: n = 5 gives 2.0. n
    // must not be 0, because meanY is divided by it.
    double meanX = (static_cast<double>(n) - 1.0) / 2.0;
    double meanY = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        meanY += records[first + i].seconds;
    meanY /= static_cast<double>(n);
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double dx = static_cast<double>(i) - meanX;
        sxy += dx * (records[first + i].seconds - meanY);
        sxx += dx * dx;
    }
    // The slope is the seconds per switch: 0, 0.01 and 0.02 s give sxy 0.02 and sxx 2, so 0.01.
    // sxx is 0 when n is 1, where there is no slope.
    return sxx > 0.0 ? sxy / sxx : 0.0;
}

// Gaps are taken over the whole run, but rate, mean interval and jitter only over the steady part.
// The records must be in the order the switches happened. Early returns leave the fields not yet
// reached at their defaults of 0.
void MeasureTiming(const CallbackRecord* records, std::size_t count, const StreamLimits& limits,
                   const StreamSpan& span, StreamStatistics& s)
{
    s.longestGapSeconds = 0.0;
    s.longestGapEnd = kNoIndex;
    if (count == 0)
    {
        // Without a switch, the whole time from start's return to the stop call is one gap.
        // longestGapEnd stays kNoIndex, since no switch ended it.
        s.longestGapSeconds = std::max(0.0, span.stopCalled - span.startReturned);
        return;
    }
    s.firstSeconds = records[0].seconds;
    s.lastSeconds = records[count - 1].seconds;
    auto consider = [&](double gap, std::size_t end) {
        // The strict comparison keeps the earliest of equally long gaps and drops negative ones.
        if (gap > s.longestGapSeconds)
        {
            s.longestGapSeconds = gap;
            s.longestGapEnd = end;
        }
    };
    // The first switch may come before start has returned: at 0.002 s against a return at 0.005 s
    // the gap is -0.003 and is ignored.
    consider(records[0].seconds - span.startReturned, 0);
    for (std::size_t i = 1; i < count; ++i)
        consider(records[i].seconds - records[i - 1].seconds, i);
    consider(span.stopCalled - s.lastSeconds, kNoIndex);

    // A short run gives up at most a quarter of its length: 0.4 s between first and last switch
    // settles for 0.1 s, 2 s for the default 0.25 s.
    const double settle = std::min(limits.settleSeconds, (s.lastSeconds - s.firstSeconds) / 4.0);
    std::size_t first = 0;
    while (first < count && records[first].seconds < s.firstSeconds + settle)
        ++first;
    // Falling back to 0 also keeps records[first] inside the array if the loop ran to the end.
    if (count - first < 3)
        first = 0;
    const std::size_t n = count - first;
    s.steadyFirst = first;
    s.steadyCallbacks = n;
    s.steadyFromSeconds = records[first].seconds;
    if (n < 2)
        return;

    const double secondsPerSwitch = FittedSecondsPerSwitch(records, first, n);
    if (secondsPerSwitch > 0.0)
    {
        // With 480 frames and 0.01 s per switch this is 48000 frames/s, a ratio of 1.0 at 48000
        // Hz.
        s.framesPerSecond = static_cast<double>(limits.bufferFrames) / secondsPerSwitch;
        s.rateRatio = limits.sampleRate > 0.0 ? s.framesPerSecond / limits.sampleRate : 0.0;
    }
    else
    {
        // Every switch at the same instant: no pacing at all.
        s.framesPerSecond = std::numeric_limits<double>::infinity();
        // JudgeStream's isfinite test turns this into a failed rate check. A negative slope ends
        // here too.
        s.rateRatio = std::numeric_limits<double>::infinity();
    }
    const double intervals = static_cast<double>(n - 1);
    // The sum of the intervals is simply last minus first. Unlike the fitted rate, this is the
    // plain mean, which the deviations below must be taken from.
    s.meanIntervalSeconds = (records[count - 1].seconds - records[first].seconds) / intervals;
    double squares = 0.0;
    for (std::size_t i = first + 1; i < count; ++i)
    {
        const double d = records[i].seconds - records[i - 1].seconds - s.meanIntervalSeconds;
        squares += d * d;
    }
    // Divides by the number of intervals: 10, 10 and 13 ms have mean 11, squares 1 + 1 + 4, and so
    // a jitter of about 1.41 ms.
    s.jitterSeconds = std::sqrt(squares / intervals);
}

void CheckPositions(const CallbackRecord* records, std::size_t count, const StreamLimits& limits,
                    StreamStatistics& s)
{
    std::size_t lastValid = kNoIndex;
    std::size_t lastTime = kNoIndex;
    for (std::size_t i = 0; i < count; ++i)
    {
        const CallbackRecord& r = records[i];
        if (i == 0)
        {
            s.firstPositionValid = r.positionValid;
            s.firstPosition = r.position;
        }
        if (!r.positionValid)
        {
            ++s.positionsInvalid;
        }
        else
        {
            if (lastValid != kNoIndex)
            {
                // Counts on from the last valid position, not the last record, so an invalid
                // switch between is no break. With 512 frames, position 1536 at switch 3 and
                // switch 4 invalid, switch 5 must show 1536 + 2 * 512 = 2560.
                const std::uint64_t expected =
                    records[lastValid].position
                    + static_cast<std::uint64_t>(i - lastValid)
                          * static_cast<std::uint64_t>(limits.bufferFrames);
                if (r.position != expected)
                {
                    if (s.positionBreaks++ == 0)
                    {
                        s.firstPositionBreak = i;
                        s.breakExpected = expected;
                        s.breakSeen = r.position;
                    }
                }
            }
            // The position just seen becomes the new base even after a break, so a single jump is
            // counted once and not again at each later switch.
            lastValid = i;
        }
        if (r.systemTimeValid)
        {
            // Equal times are accepted; only a smaller one counts as going back.
            if (lastTime != kNoIndex && r.systemTimeNs < records[lastTime].systemTimeNs)
                ++s.systemTimeBackwards;
            lastTime = i;
        }
    }
}

void CheckHalvesAndKinds(const CallbackRecord* records, std::size_t count,
                         const StreamLimits& limits, StreamStatistics& s)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const CallbackRecord& r = records[i];
        if (i == 0)
            s.firstHalf = r.half;
        const bool inRange = r.half == 0 || r.half == 1;
        // The range test comes first, so switch 0 can break as well. Halves 0, 1, 1, 0 give one
        // break, at switch 2.
        if (!inRange || (i > 0 && r.half == records[i - 1].half))
        {
            if (s.halfBreaks++ == 0)
                s.firstHalfBreak = i;
        }
        if (r.timeInfo)
        {
            ++s.timeInfoCallbacks;
            // The rate is compared only when its flag is set, and then exactly, without a
            // tolerance.
            const bool rateOk = (r.timeFlags & kSampleRateValid) == 0
                                || r.timeRate == limits.sampleRate;
            if ((r.timeFlags & kRequiredTimeFlags) != kRequiredTimeFlags || !rateOk)
                ++s.timeInfoInvalid;
        }
        else
        {
            ++s.plainCallbacks;
        }
        if (r.timeInfo != limits.timeInfo)
            ++s.wrongKind;
    }
}

std::string Milliseconds(double seconds) { return FormatText("%.2f ms", seconds * 1000.0); }
} // namespace

StreamLimits DefaultStreamLimits(long bufferFrames, double sampleRate, bool timeInfo)
{
    StreamLimits limits;
    limits.bufferFrames = bufferFrames;
    limits.sampleRate = sampleRate;
    limits.timeInfo = timeInfo;
    const double block = sampleRate > 0.0 ? static_cast<double>(bufferFrames) / sampleRate : 0.0;
    // 4096 frames at 44100 Hz allow about 0.37 s; 480 at 48000 would give 0.04 and are raised to
    // 0.25. A rate of 0 makes the block 0 and also ends at 0.25.
    limits.maxGapSeconds = std::max(4.0 * block, 0.25);
    return limits;
}

StreamStatistics ComputeStreamStatistics(const CallbackRecord* records, std::size_t count,
                                         const StreamLimits& limits, const StreamSpan& span)
{
    StreamStatistics s;
    s.callbacks = count;
    MeasureTiming(records, count, limits, span, s);
    CheckPositions(records, count, limits, s);
    CheckHalvesAndKinds(records, count, limits, s);
    return s;
}

std::vector<Check> JudgeStream(const StreamStatistics& s, const StreamLimits& limits)
{
    std::vector<Check> checks;
    checks.push_back({"callbacks made", s.callbacks >= 3,
                      FormatText("%zu (time info %zu, plain %zu); first %s after start was called",
                                 s.callbacks, s.timeInfoCallbacks, s.plainCallbacks,
                                 s.callbacks > 0 ? Milliseconds(s.firstSeconds).c_str() : "never")
                          + (s.callbacks >= 3 ? "" : "; too few to judge the stream")});

    const bool rateOk = s.steadyCallbacks >= 3 && std::isfinite(s.rateRatio)
                        && std::fabs(s.rateRatio - 1.0) <= limits.rateTolerance;
    checks.push_back(
        {"callback rate", rateOk,
         FormatText("%.1f frames/s against %.0f Hz = %.4f of real time (allowed 1 +- %.2f; fit "
                    "over %zu switches from %.2f s)",
                    s.framesPerSecond, limits.sampleRate, s.rateRatio, limits.rateTolerance,
                    s.steadyCallbacks, s.steadyFromSeconds)});

    std::string gapWhere = s.longestGapEnd == kNoIndex
                               ? std::string("before the stop call")
                               : FormatText("before switch %zu", s.longestGapEnd);
    checks.push_back({"timing", s.longestGapSeconds <= limits.maxGapSeconds,
                      "interval mean " + Milliseconds(s.meanIntervalSeconds) + ", jitter (std dev) "
                          + Milliseconds(s.jitterSeconds) + ", longest gap "
                          + Milliseconds(s.longestGapSeconds) + " " + gapWhere + " (allowed "
                          + Milliseconds(limits.maxGapSeconds) + ")"});

    std::string positions;
    if (s.callbacks == 0)
        positions = "no switch";
    else if (s.positionBreaks > 0)
        positions = FormatText("%zu breaks; the first at switch %zu: expected %llu, saw %llu",
                               s.positionBreaks, s.firstPositionBreak,
                               static_cast<unsigned long long>(s.breakExpected),
                               static_cast<unsigned long long>(s.breakSeen));
    else
        positions = FormatText("first %llu, then +%ld every switch",
                               static_cast<unsigned long long>(s.firstPosition), limits.bufferFrames);
    if (s.positionsInvalid > 0)
        positions += FormatText("; %zu %s without a valid position", s.positionsInvalid,
                                s.positionsInvalid == 1 ? "switch" : "switches");
    if (s.systemTimeBackwards > 0)
        positions += "; system time went back " + TimesText(s.systemTimeBackwards);
    checks.push_back({"sample positions",
                      s.callbacks > 0 && s.positionBreaks == 0 && s.positionsInvalid == 0
                          && s.systemTimeBackwards == 0,
                      positions});

    checks.push_back(
        {"half index", s.callbacks > 0 && s.halfBreaks == 0,
         s.halfBreaks == 0
             ? FormatText("alternates, starting with %ld", s.firstHalf)
             : FormatText("%zu breaks; the first at switch %zu", s.halfBreaks, s.firstHalfBreak)});

    std::string kind = limits.timeInfo ? "every switch through bufferSwitchTimeInfo"
                                       : "every switch through bufferSwitch";
    if (s.wrongKind > 0)
        kind = FormatText("%zu switches through %s", s.wrongKind,
                          limits.timeInfo ? "bufferSwitch although time info was offered"
                                          : "bufferSwitchTimeInfo although time info was declined");
    if (s.timeInfoInvalid > 0)
        kind += FormatText("; %zu time infos without valid position and system time or with "
                           "another rate",
                           s.timeInfoInvalid);
    else if (limits.timeInfo && s.wrongKind == 0)
        kind += ", position, system time and rate valid";
    checks.push_back({"callback kind", s.callbacks > 0 && s.wrongKind == 0 && s.timeInfoInvalid == 0,
                      kind});
    return checks;
}
