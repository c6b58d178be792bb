/*
 * Plays a test signal through an ASIO driver for a set time and judges how the driver behaved.
 * RunStream settles rate and buffer size, allocates all memory, publishes the state through
 * g_state and only then creates the buffers and starts. From then on the driver's thread runs
 * OnSwitch, which fills the buffers, keeps an interleaved copy and records each switch, while the
 * host's thread polls, prints progress and watches the link. The two meet in the atomic `made`.
 * After stop and disposeBuffers the records become checks and notes, and the outcome keeps the
 * state alive for its copy.
 */
#include "StreamHost.h"

#include "HostText.h"
#include "Report.h"
#include "TestSignal.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>

namespace
{
// The copy of everything sent is kept in memory: bound it well inside a
// 32-bit process.
constexpr std::uint64_t kMaxCopyBytes = 256ull * 1024 * 1024;
// Room beyond the expected number of switches, for a player filling its queue
// at the start and for a driver that runs fast (which the report then shows).
constexpr double kCopyMargin = 1.25;
constexpr std::uint64_t kCopyExtraBuffers = 64;
// The longest sleep of the host's loop, and so roughly how late a link look, a progress line or
// the stop can be.
constexpr DWORD kPollMs = 20;

// Every selector the host answers, so the driver's questions can be counted.
constexpr long kCountedSelectors = kAsioOverload + 1;
} // namespace

// Everything the callbacks need. The driver holds pointers into it from createBuffers until
// disposeBuffers, so it must stay at one address for that time; it lives on the heap and only its
// owning pointer is moved.
struct CallbackState
{
    IASIO* driver = nullptr;
    long channels = 0;
    long bufferFrames = 0;
    std::uint32_t sampleRate = 0;
    // The host's answer to kAsioSupportsTimeInfo, not a record of which callback the driver then
    // used.
    bool timeInfo = false;
    std::vector<ASIOBufferInfo> infos;
    ASIOCallbacks callbacks = {};

    // Made before start; written only by the driver's thread, read by the
    // host's thread up to `made` (release/acquire).
    std::vector<float> sent;
    std::vector<CallbackRecord> records;
    std::uint64_t capacity = 0; // switches that fit in `sent` and `records`
    // The first signal frame of the next switch; touched only in OnSwitch, so it needs no atomic.
    std::uint64_t nextFrame = 0;
    // Counts all switches, including those beyond `capacity`, so limit it to `capacity` before
    // using it as an index.
    std::atomic<std::uint32_t> made{0};

    // Set before start, because the driver's thread reads it in its first switch.
    LARGE_INTEGER origin = {};
    double secondsPerTick = 0.0;

    // Indexed by the selector itself; slot 0 stays unused because OnAsioMessage counts only
    // selectors above 0 here.
    std::atomic<long> selectorCounts[kCountedSelectors] = {};
    std::atomic<long> unknownSelectors{0};
    std::atomic<long> rateChanges{0};

    double Seconds(const LARGE_INTEGER& ticks) const
    {
        // The ticks are subtracted as integers first, which keeps small differences exact even
        // when the counter is large. At 10,000,000 ticks per second, 25,000 ticks give 0.0025 s.
        return static_cast<double>(ticks.QuadPart - origin.QuadPart) * secondsPerTick;
    }
    double Now() const
    {
        LARGE_INTEGER ticks;
        QueryPerformanceCounter(&ticks);
        return Seconds(ticks);
    }
};

namespace
{
// ASIO callbacks carry no user pointer, so they find their stream here. That allows one stream at
// a time, and the pointer must be set before createBuffers.
CallbackState* g_state = nullptr;

std::uint64_t Join(unsigned long hi, unsigned long lo)
{
    // Widened before the shift, because unsigned long has 32 bits on Windows: hi 1 and lo 2 give
    // 4294967298.
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// The work of one buffer switch: no allocation, no lock, no output.
void OnSwitch(long half, bool timeInfo, const ASIOTime* time)
{
    CallbackState& s = *g_state;
    LARGE_INTEGER ticks;
    // Taken before any other work, so the recorded time is that of the switch and not of filling
    // the buffers.
    QueryPerformanceCounter(&ticks);
    // Relaxed is enough here, since this thread is the only one that writes `made`.
    const std::uint32_t index = s.made.load(std::memory_order_relaxed);

    CallbackRecord record;
    record.seconds = s.Seconds(ticks);
    record.half = half;
    record.timeInfo = timeInfo;
    if (timeInfo)
    {
        // Without a time structure the record keeps its default values and is still stored.
        if (time != nullptr)
        {
            const ASIOTimeInfo& info = time->timeInfo;
            record.timeFlags = info.flags;
            record.timeRate = info.sampleRate;
            // Position and time are stored whatever the flags say; the two valid fields tell later
            // readers whether to use them.
            record.position = Join(info.samplePosition.hi, info.samplePosition.lo);
            record.positionValid = (info.flags & kSamplePositionValid) != 0;
            record.systemTimeNs = Join(info.systemTime.hi, info.systemTime.lo);
            record.systemTimeValid = (info.flags & kSystemTimeValid) != 0;
        }
    }
    else
    {
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        // The plain callback brings no time, so the driver is asked for it. One answer covers both
        // values, so both valid fields follow it.
        const bool ok = s.driver->getSamplePosition(&position, &stamp) == ASE_OK;
        record.position = Join(position.hi, position.lo);
        record.systemTimeNs = Join(stamp.hi, stamp.lo);
        record.positionValid = ok;
        record.systemTimeValid = ok;
    }

    // Once the copy is full the driver still gets its signal; only copying and recording end.
    const bool keep = index < s.capacity;
    const std::size_t frames = static_cast<std::size_t>(s.bufferFrames);
    const std::size_t channels = static_cast<std::size_t>(s.channels);
    // Each switch has a fixed place in the copy: switch 3 with 512 frames and 2 channels starts at
    // sample 3 * 512 * 2 = 3072.
    float* copy = keep ? s.sent.data() + static_cast<std::size_t>(index) * frames * channels : nullptr;
    for (std::size_t j = 0; j < channels; ++j)
    {
        // An index other than 0 or 1 names no buffer: nothing is written then.
        float* out = half == 0 || half == 1 ? static_cast<float*>(s.infos[j].buffers[half]) : nullptr;
        // The loop runs even without an output buffer, so the copy holds the signal that was due
        // in that switch.
        for (std::size_t f = 0; f < frames; ++f)
        {
            const float value = TestSignalSample(static_cast<std::uint32_t>(j), s.nextFrame + f,
                                                 s.sampleRate);
            if (out != nullptr)
                out[f] = value;
            // The driver's buffers hold one channel each, while the copy interleaves them: frame
            // 10 of channel 1 in a stereo block is sample 21.
            if (copy != nullptr)
                copy[f * channels + j] = value;
        }
    }
    // Advances on every switch, also on one with a bad index or beyond the copy, so the signal
    // stays tied to the number of switches.
    s.nextFrame += frames;
    if (keep)
        s.records[index] = record;
    // Must come last: the release makes the record and the samples visible to a host thread that
    // reads this count with acquire.
    s.made.store(index + 1, std::memory_order_release);
}

void __cdecl OnBufferSwitch(long index, ASIOBool /*directProcess*/)
{
    OnSwitch(index, false, nullptr);
}

ASIOTime* __cdecl OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool /*directProcess*/)
{
    OnSwitch(index, true, params);
    return params;
}

void __cdecl OnSampleRateDidChange(ASIOSampleRate /*rate*/)
{
    // The new rate is not taken over; the signal goes on at the rate RunStream settled, and the
    // report shows the number of calls.
    g_state->rateChanges.fetch_add(1, std::memory_order_relaxed);
}

long __cdecl OnAsioMessage(long selector, long value, void* /*message*/, double* /*opt*/)
{
    CallbackState& s = *g_state;
    // The range check guards the array index; zero, negative and higher selectors share one
    // counter.
    if (selector > 0 && selector < kCountedSelectors)
        s.selectorCounts[selector].fetch_add(1, std::memory_order_relaxed);
    else
        s.unknownSelectors.fetch_add(1, std::memory_order_relaxed);
    switch (selector)
    {
    case kAsioSelectorSupported:
        // Says whether the host knows a selector, not whether the feature is on:
        // kAsioSupportsTimeCode gets 1 here but 0 when it is asked directly.
        return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo
                       || value == kAsioSupportsTimeCode || value == kAsioResetRequest
                       || value == kAsioResyncRequest || value == kAsioLatenciesChanged
                       || value == kAsioBufferSizeChange || value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return s.timeInfo ? 1 : 0;
    case kAsioSupportsTimeCode:
        return 0;
    case kAsioResetRequest:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
    case kAsioBufferSizeChange:
    case kAsioOverload:
        // These notices are acknowledged and counted, and the stream goes on unchanged.
        return 1;
    default:
        return 0;
    }
}

// How often the stream's link is looked at while it runs.
constexpr double kLinkLookSeconds = 0.1;
// What the driver says while no player takes the audio, and after a stream
// some of whose blocks reached none.
constexpr char kLostText[] = "blocks are being dropped";
constexpr char kDroppedText[] = "reached no player";

// The driver's word on its link, looked at while the stream runs: when it
// was lost and when it was made again, printed as it happens.
struct LinkWatch
{
    bool lost = false;
    int losses = 0;
    double lostAt = 0.0;
    std::vector<std::string> events;

    // Prints and records changes only. The first look compares with "not lost", so a stream that
    // begins without a player counts as one loss. The times are those of the looks, not of the
    // change itself.
    void Look(IASIO& driver, double now)
    {
        const std::string text = DriverErrorText(driver);
        const bool lostNow = text.find(kLostText) != std::string::npos;
        if (lostNow == lost)
            return;
        lost = lostNow;
        if (lostNow)
        {
            ++losses;
            lostAt = now;
            events.push_back(FormatText("link lost at %.1f s: %s", now, text.c_str()));
        }
        else
        {
            events.push_back(FormatText("link made again at %.1f s (%.1f s without a player)", now, now - lostAt));
        }
        std::printf("  %s\n", events.back().c_str());
        std::fflush(stdout);
    }
};

std::string Level(double rms)
{
    // Silence has no logarithm, so it gets a text of the same six-character width. An rms of 1.0
    // gives 0.0 and one of 0.5 gives -6.0.
    if (rms <= 0.0)
        return "  -inf";
    return FormatText("%6.1f", 20.0 * std::log10(rms));
}

void PrintProgress(const CallbackState& s, double seconds)
{
    // Pairs with the release in OnSwitch: the records and samples of the switches counted here are
    // complete.
    const std::uint32_t made = s.made.load(std::memory_order_acquire);
    std::string line = FormatText("  %5.1f s  switches %6lu", seconds, static_cast<unsigned long>(made));
    // Returning here also keeps `kept - 1` below from wrapping around.
    if (made == 0)
    {
        std::printf("%s  (no buffer switch yet)\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    // When the copy is full, position and level stay those of the last kept switch while the
    // switch count goes on rising.
    const std::uint64_t kept = made < s.capacity ? made : s.capacity;
    const CallbackRecord& last = s.records[static_cast<std::size_t>(kept - 1)];
    line += FormatText("  position %9llu  level dBFS", static_cast<unsigned long long>(last.position));
    const std::size_t frames = static_cast<std::size_t>(s.bufferFrames);
    const std::size_t channels = static_cast<std::size_t>(s.channels);
    // The last kept block is never written again, so it can be read while the driver's thread
    // fills later ones.
    const float* block = s.sent.data() + static_cast<std::size_t>(kept - 1) * frames * channels;
    for (std::size_t j = 0; j < channels; ++j)
    {
        double sum = 0.0;
        for (std::size_t f = 0; f < frames; ++f)
        {
            const double v = block[f * channels + j];
            sum += v * v;
        }
        // Appended in two steps, not as " " + Level(...): g++ 12 at -O3 inlines
        // that operator+ into a memcpy it wrongly reports as overlapping
        // (-Wrestrict inside char_traits, a known compiler false positive).
        line += ' ';
        line += Level(std::sqrt(sum / static_cast<double>(frames)));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The driver's rate as the whole number the test signal needs.
bool WholeRate(double rate, std::uint32_t& out)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. 44100.5 is in range but fails the floor test.
    if (!(rate >= kMinHostRate && rate <= kMaxHostRate) || std::floor(rate) != rate)
        return false;
    out = static_cast<std::uint32_t>(rate);
    return true;
}
} // namespace

// The special members are defined in this file because destroying the owned CallbackState needs
// its full definition.
StreamOutcome::StreamOutcome() = default;
StreamOutcome::~StreamOutcome()
{
    // Clears the global only if it points at this outcome's own state; an outcome that was moved
    // from no longer owns one and leaves a running stream's pointer alone.
    if (g_state == state.get())
        g_state = nullptr;
}
StreamOutcome::StreamOutcome(StreamOutcome&&) noexcept = default;
StreamOutcome& StreamOutcome::operator=(StreamOutcome&&) noexcept = default;

// Every failure return lies before `started` is set, so an outcome with a failure text has
// `started` as its default left it. Each failure after createBuffers has succeeded disposes of the
// buffers first.
StreamOutcome RunStream(IASIO& driver, const HostArguments& arguments)
{
    StreamOutcome outcome;
    // Moves the outcome out, so its result must be returned at once and `outcome` not used
    // afterwards.
    auto fail = [&](std::string why) {
        outcome.failure = std::move(why);
        std::printf("  %s\n", outcome.failure.c_str());
        std::fflush(stdout);
        return std::move(outcome);
    };
    std::printf("\nstream: %ld channel%s, %s buffer, %s, time info %s, %.2f s\n", arguments.channels,
                arguments.channels == 1 ? "" : "s",
                arguments.bufferFrames > 0 ? FormatText("%ld-frame", arguments.bufferFrames).c_str()
                                           : "preferred",
                arguments.sampleRate > 0 ? FormatText("%lu Hz", arguments.sampleRate).c_str()
                                         : "the driver's rate",
                arguments.timeInfo ? "on" : "off", arguments.seconds);

    long inputs = 0;
    long outputs = 0;
    ASIOError result = driver.getChannels(&inputs, &outputs);
    if (result != ASE_OK)
        return fail("getChannels: " + ResultName(result));
    if (arguments.channels > outputs)
        return fail(FormatText("the driver has %ld output channels, %ld were asked for", outputs,
                               arguments.channels));

    // A rate of 0 means that the driver keeps the rate it has.
    if (arguments.sampleRate > 0)
    {
        const double wanted = static_cast<double>(arguments.sampleRate);
        result = driver.canSampleRate(wanted);
        if (result != ASE_OK)
            return fail(FormatText("canSampleRate(%lu): ", arguments.sampleRate) + ResultName(result));
        result = driver.setSampleRate(wanted);
        if (result != ASE_OK)
            return fail(WithDriverError(driver, FormatText("setSampleRate(%lu): ", arguments.sampleRate)
                                                    + ResultName(result)));
    }
    ASIOSampleRate rate = 0.0;
    result = driver.getSampleRate(&rate);
    if (result != ASE_OK)
        return fail("getSampleRate: " + ResultName(result));
    // An accepted setSampleRate is not enough: the signal is computed for the requested rate, so
    // the driver must report exactly that one.
    if (arguments.sampleRate > 0 && rate != static_cast<double>(arguments.sampleRate))
        return fail(FormatText("after setSampleRate(%lu) the driver reports %.3f Hz",
                               arguments.sampleRate, rate));
    std::uint32_t sampleRate = 0;
    if (!WholeRate(rate, sampleRate))
        return fail(FormatText("the driver's rate %.3f Hz is not a whole number from 8000 to 384000", rate));

    long bufferFrames = arguments.bufferFrames;
    if (bufferFrames == 0)
    {
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        result = driver.getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        if (result != ASE_OK || preferred <= 0 || preferred > kMaxHostBufferFrames)
            return fail(FormatText("getBufferSize: %s, preferred %ld", ResultName(result).c_str(), preferred));
        bufferFrames = preferred;
    }

    // 10 s at 48000 Hz with 480 frames expects 1000 switches; the capacity is then 1250 + 64 =
    // 1314, and two channels of 4-byte samples need 5,045,760 bytes.
    const double expected = arguments.seconds * sampleRate / static_cast<double>(bufferFrames);
    const std::uint64_t capacity = static_cast<std::uint64_t>(std::ceil(expected * kCopyMargin))
                                   + kCopyExtraBuffers;
    const std::uint64_t copyBytes = capacity * static_cast<std::uint64_t>(bufferFrames)
                                    * static_cast<std::uint64_t>(arguments.channels) * 4;
    if (copyBytes > kMaxCopyBytes)
        return fail(FormatText("keeping a copy of %.0f s on %ld channels needs %llu MiB; at most %llu "
                               "MiB are kept: stream shorter or on fewer channels",
                               arguments.seconds, arguments.channels,
                               static_cast<unsigned long long>(copyBytes >> 20),
                               static_cast<unsigned long long>(kMaxCopyBytes >> 20)));

    auto state = std::make_unique<CallbackState>();
    CallbackState& s = *state;
    // All memory is taken before the stream starts, so that OnSwitch never has to allocate.
    try
    {
        s.sent.assign(static_cast<std::size_t>(copyBytes / 4), 0.0f);
        s.records.assign(static_cast<std::size_t>(capacity), CallbackRecord{});
    }
    catch (const std::bad_alloc&)
    {
        return fail(FormatText("no memory for the copy of what is sent (%llu MiB)",
                               static_cast<unsigned long long>(copyBytes >> 20)));
    }
    s.driver = &driver;
    s.channels = arguments.channels;
    s.bufferFrames = bufferFrames;
    s.sampleRate = sampleRate;
    s.timeInfo = arguments.timeInfo;
    s.capacity = capacity;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    s.secondsPerTick = 1.0 / static_cast<double>(frequency.QuadPart);
    s.infos.resize(static_cast<std::size_t>(arguments.channels));
    for (long j = 0; j < arguments.channels; ++j)
        s.infos[static_cast<std::size_t>(j)] = {ASIOFalse, j, {nullptr, nullptr}};
    // Both switches are offered; the answer to kAsioSupportsTimeInfo decides.
    s.callbacks = {OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage, OnBufferSwitchTimeInfo};
    // Only the pointer moves, so `s` stays valid. The global is set before createBuffers because
    // the driver may already send messages from inside that call.
    outcome.state = std::move(state);
    g_state = &s;
    outcome.channels = static_cast<std::uint32_t>(arguments.channels);
    outcome.sampleRate = sampleRate;
    // Points into the state's vector, which is not resized from here on; it is valid as long as
    // the outcome owns the state.
    outcome.sent = s.sent.data();

    result = driver.createBuffers(s.infos.data(), s.channels, bufferFrames, &s.callbacks);
    std::printf("  createBuffers(%ld channel%s, %ld frames): %s\n", s.channels,
                s.channels == 1 ? "" : "s", bufferFrames,
                ResultName(result).c_str());
    if (result != ASE_OK)
        return fail(WithDriverError(driver, "the buffers could not be created"));
    // Both halves are needed for double buffering, so a missing one ends the run before start
    // instead of leaving a channel silent.
    for (const ASIOBufferInfo& info : s.infos)
        if (info.buffers[0] == nullptr || info.buffers[1] == nullptr)
        {
            driver.disposeBuffers();
            return fail(FormatText("createBuffers left channel %ld without both halves", info.channelNum));
        }
    long inputLatency = 0, outputLatency = 0;
    result = driver.getLatencies(&inputLatency, &outputLatency);
    std::printf("  latencies: %ld in, %ld out frames (%s); rate %u Hz\n", inputLatency, outputLatency,
                ResultName(result).c_str(), sampleRate);

    // The wall clock is read right beside the counter's origin, so both name nearly the same
    // moment.
    GetSystemTimeAsFileTime(&outcome.startTime);
    // Set before start, because the first switches can come before that call returns.
    QueryPerformanceCounter(&s.origin);
    result = driver.start();
    const double startReturned = s.Now();
    std::printf("  start: %s after %.1f ms\n", ResultName(result).c_str(), startReturned * 1000.0);
    std::fflush(stdout);
    if (result != ASE_OK)
    {
        // Read before disposeBuffers, which may fail (and say so) in turn.
        const std::string why = WithDriverError(driver, "the stream did not start");
        driver.disposeBuffers();
        return fail(why);
    }
    outcome.started = true;

    double nextProgress = 1.0;
    double nextLinkLook = 0.0;
    LinkWatch link;
    for (;;)
    {
        // The playing time counts from the return of start, so a slow start does not shorten the
        // stream.
        const double now = s.Now() - startReturned;
        if (now >= arguments.seconds)
            break;
        if (now >= nextLinkLook)
        {
            link.Look(driver, now);
            // Set from the present time, so late looks are not made up for; progress below adds
            // whole seconds instead and does not drift.
            nextLinkLook = now + kLinkLookSeconds;
        }
        if (now >= nextProgress)
        {
            PrintProgress(s, now);
            nextProgress += 1.0;
        }
        const double left = arguments.seconds - now;
        // The added 1 makes up for the cut to whole milliseconds: 5.4 ms left sleeps 6. Without it
        // the last fraction would become Sleep(0) and spin.
        Sleep(left * 1000.0 < kPollMs ? static_cast<DWORD>(left * 1000.0) + 1 : kPollMs);
    }
    const double stopCalled = s.Now();
    const ASIOError stopped = driver.stop();
    // Read straight after stop returns, as the mark against which later switches are counted.
    const std::uint32_t madeAtStop = s.made.load(std::memory_order_acquire);
    // A stopped driver makes no more switches: watch for a few blocks' time.
    const double block = static_cast<double>(bufferFrames) / sampleRate;
    // Three blocks, but at least 50 ms and at most 500: 480 frames at 48000 Hz make 30 ms and are
    // raised to 50, while 8192 frames make 512 ms and are cut to 500.
    const double watch = block * 3.0 < 0.05 ? 0.05 : (block * 3.0 > 0.5 ? 0.5 : block * 3.0);
    Sleep(static_cast<DWORD>(watch * 1000.0));
    // Read before disposeBuffers, after the watch; anything above `madeAtStop` came from a driver
    // that went on after stop.
    const std::uint32_t made = s.made.load(std::memory_order_acquire);
    PrintProgress(s, stopCalled - startReturned);
    const ASIOError disposed = driver.disposeBuffers();
    std::printf("  stop: %s; disposeBuffers: %s\n", ResultName(stopped).c_str(), ResultName(disposed).c_str());
    std::fflush(stdout);

    const std::uint64_t kept = made < s.capacity ? made : s.capacity;
    // Covers kept switches only, including any that came after stop, so it never reaches past the
    // filled part of the copy.
    outcome.sentFrames = kept * static_cast<std::uint64_t>(bufferFrames);
    const StreamLimits limits = DefaultStreamLimits(bufferFrames, sampleRate, arguments.timeInfo);
    // Judges only switches counted by the time stop returned; later ones go into the "stop" check
    // below. The last argument bounds the time between start's return and the call of stop.
    const StreamStatistics statistics = ComputeStreamStatistics(
        s.records.data(), static_cast<std::size_t>(madeAtStop < kept ? madeAtStop : kept), limits,
        {startReturned, stopCalled});
    outcome.checks = JudgeStream(statistics, limits);
    outcome.checks.push_back({"stop", stopped == ASE_OK && disposed == ASE_OK && made == madeAtStop,
                              FormatText("stop %s, disposeBuffers %s, %lu switches after stop "
                                         "returned (watched %.0f ms)",
                                         ResultName(stopped).c_str(), ResultName(disposed).c_str(),
                                         static_cast<unsigned long>(made - madeAtStop), watch * 1000.0)});
    // The driver's text after the stream says whether blocks reached no
    // player, even when the link was lost between two looks.
    const std::string afterStream = DriverErrorText(driver);
    const bool dropped = afterStream.find(kDroppedText) != std::string::npos;
    // Passes only if neither source saw a loss; the driver's own text is preferred as the reason
    // over the count of losses.
    outcome.checks.push_back(
        {"every block delivered", !dropped && link.losses == 0,
         dropped ? afterStream
                 : link.losses > 0 ? "the link was lost " + TimesText(static_cast<unsigned long long>(link.losses))
                                   : std::string("no block was dropped")});
    for (const std::string& event : link.events)
        outcome.notes.push_back(event);
    // This check is added only when it fails, so a normal report does not list it.
    if (made > s.capacity)
        outcome.checks.push_back({"copy of what was sent", false,
                                  FormatText("kept %llu of %lu switches; the rest was not recorded",
                                             static_cast<unsigned long long>(s.capacity),
                                             static_cast<unsigned long>(made))});

    std::string asked;
    static const struct
    {
        long selector;
        const char* name;
    } kNames[] = {
        {kAsioSelectorSupported, "kAsioSelectorSupported"}, {kAsioEngineVersion, "kAsioEngineVersion"},
        {kAsioResetRequest, "kAsioResetRequest"},           {kAsioBufferSizeChange, "kAsioBufferSizeChange"},
        {kAsioResyncRequest, "kAsioResyncRequest"},         {kAsioLatenciesChanged, "kAsioLatenciesChanged"},
        {kAsioSupportsTimeInfo, "kAsioSupportsTimeInfo"},   {kAsioSupportsTimeCode, "kAsioSupportsTimeCode"},
        {kAsioOverload, "kAsioOverload"},
    };
    // Names only the selectors the driver really sent; each listed value must lie within the
    // counter array, as it is used directly as the index.
    for (const auto& named : kNames)
        if (const long count = s.selectorCounts[named.selector].load())
            asked += FormatText("%s%s x%ld", asked.empty() ? "" : ", ", named.name, count);
    if (const long count = s.unknownSelectors.load())
        asked += FormatText("%sother selectors x%ld", asked.empty() ? "" : ", ", count);
    outcome.notes.push_back("driver messages: " + (asked.empty() ? std::string("none") : asked));
    outcome.notes.push_back(FormatText("sampleRateDidChange: %ld calls", s.rateChanges.load()));
    return outcome;
}
