// The driver's streaming against the reference player: buffers, start and
// stop, the buffer-switch cycle with its time record, the audio that reaches
// the player, and every way the player or the host can let it down.
#include "driver/DebugOutput.h"
#include "tests/driver/DebugOutputCapture.h"
#include "tests/driver/DebugOutputListener.h"
#include "tests/driver/QuietHost.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
// Measured on the steady clock, so a change of the system time during a test cannot stretch or
// shrink the result.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the text the player logs for a format request it accepts; only rate and channel count
// vary. FormatLine(48000, 2) gives "fmt1 rate=48000 bits=32 channels=2 reserved=0 -> result=1".
// The result is part of the text, so a refused format does not match.
std::string FormatLine(uint32_t rate, uint32_t channels)
{
    return "fmt1 rate=" + std::to_string(rate) + " bits=32 channels=" + std::to_string(channels) +
           " reserved=0 -> result=1";
}

// The log lines of one client in order, the timestamp dropped.
std::vector<std::string> ClientLines(const PlayerProcess& player, int client)
{
    std::vector<std::string> lines;
    const std::string log = player.Log();
    // The colon and space end the number, so client 1 does not also match the lines of client 10.
    // The space after the number in the next marker does the same for the wav lines.
    const std::string marker = "client " + std::to_string(client) + ": ";
    const std::string wavMarker = "client=" + std::to_string(client) + " ";
    size_t at = 0;
    while (at < log.size())
    {
        // A last line without a line break still counts: its end is then the end of the log.
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The timestamp is taken to be everything up to the first space; a line without a space is
        // kept whole.
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            line = line.substr(space + 1);
        // rfind with position 0 tests for a prefix. Lines about closed wav files do not start with
        // the client marker, so they are matched by their client field instead, and are cut before
        // " path=" because the path is no part of what the tests compare.
        if (line.rfind(marker, 0) == 0)
            lines.push_back(line.substr(marker.size()));
        else if (line.rfind("wav: closed ", 0) == 0 && line.find(wavMarker) != std::string::npos)
            lines.push_back(line.substr(0, line.find(" path=")));
        // When the last line had no line break, this moves past the end of the log and the loop
        // ends.
        at = end + 1;
    }
    return lines;
}

// Compares one capture of the player's client 1 with the pattern of the given run, which need not
// have the same number as the capture. The block count has to be read after the stream has
// stopped, or callbacks still to come make the sizes differ. A failed ASSERT in here leaves this
// helper but not the calling test.
void ExpectCapture(const PlayerProcess& player, int capture, uint32_t run, int blocks, uint32_t channels,
                   uint32_t frames, uint32_t rate = 44100)
{
    standin::WavFile wav;
    std::string why;
    ASSERT_TRUE(standin::ReadWav(player.WavPath(1, capture), wav, why)) << why;
    // Format tag 3 is IEEE float in a WAV header. The samples are nevertheless compared as 32-bit
    // words further down, so that a difference in a single bit shows.
    EXPECT_EQ(wav.formatTag, 3);
    EXPECT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.sampleRate, rate);
    EXPECT_EQ(wav.bitsPerSample, 32);
    const std::vector<uint32_t> expected =
        InterleavedPattern(run, static_cast<uint32_t>(blocks), channels, frames);
    // The sizes are compared first: this keeps the loop inside both vectors and catches a lost or
    // repeated block. In the loop's message, word 2048 of a capture with 2 channels and 512 frames
    // is in block 2048 / 1024 = 2.
    ASSERT_EQ(wav.samples.size(), expected.size()) << "capture " << capture;
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(wav.samples[i], expected[i]) << "capture " << capture << ", sample word " << i << " (block "
                                               << i / (channels * frames) << ")";
}

class StreamingTest : public ::testing::Test
{
protected:
    // Runs even when a failed ASSERT has left the test body early; the body's local objects, its
    // PlayerProcess included, are already destroyed by then.
    void TearDown() override { EndPlayersByWindow(); }
};
} // namespace

TEST_F(StreamingTest, TwoRunsReachThePlayerBitForBitInWireOrder)
{
    struct Case
    {
        long channels;
        long frames;
    };
    // The two shapes differ in channels and in block size: 2 * 512 samples of 4 bytes are 4096
    // bytes, 16 * 100 samples are 6400 bytes.
    const Case cases[] = {{2, 512}, {16, 100}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--immediate"}));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(c.channels, c.frames), ASE_OK);

        ASSERT_TRUE(host.StreamRun(1, 200));
        // The 200 asked for is a minimum, since callbacks go on until the stop takes effect. The
        // real count is kept here because the next run starts counting from zero, and the log and
        // the capture must agree with it exactly.
        const int first = host.Count();
        // The second run: "fmt1" again on the same connection.
        ASSERT_TRUE(host.StreamRun(2, 200));
        const int second = host.Count();
        EXPECT_EQ(host.Asio().disposeBuffers(), ASE_OK);
        // The player logs the close once the driver has let go of the connection, so the release
        // has to come before the wait, and the wait before the log and the captures are read.
        host.Release();
        ASSERT_TRUE(player.WaitForLog("client 1: closed"));

        const std::string fmt = FormatLine(44100, static_cast<uint32_t>(c.channels));
        const std::string frames = std::to_string(c.frames);
        // The order shows how a run ends for the player: stopping the first run sends nothing, and
        // its capture is closed by the next format request. The single "stop" comes when the
        // buffers and the driver are given up, after the second run. The closing line counts the
        // blocks of both runs.
        const std::vector<std::string> expected = {
            "connected pid=" + std::to_string(GetCurrentProcessId()),
            "strt version=2 flag=0 -> result=1",
            fmt,
            "data first block of capture 1 frames=" + frames,
            "wav: closed client=1 capture=1 frames=" + std::to_string(first * c.frames) +
                " blocks=" + std::to_string(first),
            fmt,
            "data first block of capture 2 frames=" + frames,
            "stop",
            "wav: closed client=1 capture=2 frames=" + std::to_string(second * c.frames) +
                " blocks=" + std::to_string(second),
            "closed blocks=" + std::to_string(first + second),
        };
        EXPECT_EQ(ClientLines(player, 1), expected);
        ExpectCapture(player, 1, 1, first, static_cast<uint32_t>(c.channels), static_cast<uint32_t>(c.frames));
        ExpectCapture(player, 2, 2, second, static_cast<uint32_t>(c.channels), static_cast<uint32_t>(c.frames));
    }
}

TEST_F(StreamingTest, TimeInfoCallbacksCarryPositionStampAndTimeCode)
{
    // The player's own clock paces the replies here.
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    StreamingTestHost::Options options;
    options.timeInfoAnswer = 1;
    StreamingTestHost host(options);
    ASSERT_EQ(host.Create(2, 512), ASE_OK);
    const ASIOTime& record = host.Driver().TimeRecord();
    EXPECT_EQ(record.timeInfo.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    EXPECT_EQ(record.timeCode.flags, kTcValid | kTcRunning);

    // Changes made while prepared show in the first callback only.
    ASSERT_EQ(host.Asio().setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(host.RateChanges(), 0) << "the host's own rate change is not echoed back to it";
    ASSERT_EQ(host.Asio().setClockSource(0), ASE_OK);
    ASSERT_EQ(host.Asio().future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.StreamRun(1, 50));
    const double seconds = SecondsSince(start);
    // 50 blocks of 512 frames at 48 kHz play for 0.53 s; the player holds at
    // most its 50 ms of latency ahead.
    EXPECT_GE(seconds, 0.45) << "the player's replies pace the host";
    ASSERT_TRUE(player.WaitForLog(FormatLine(48000, 2)));

    const int made = host.RecordCount();
    ASSERT_GE(made, 50);
    DWORD previousStamp = 0;
    for (int k = 0; k < made; ++k)
    {
        SCOPED_TRACE("callback " + std::to_string(k));
        const CallbackRecord& r = host.Record(k);
        EXPECT_TRUE(r.timeInfo);
        EXPECT_EQ(r.half, k % 2);
        EXPECT_EQ(r.directProcess, ASIOFalse);
        EXPECT_EQ(r.position.hi, 0u);
        EXPECT_EQ(r.position.lo, static_cast<unsigned long>(512 * (k + 1)));
        const unsigned long expectedFlags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid |
                                            (k == 0 ? kSampleRateChanged | kClockSourceChanged : 0);
        EXPECT_EQ(r.flags, expectedFlags);
        EXPECT_EQ(r.speed, 1.0);
        EXPECT_EQ(r.sampleRate, 48000.0);
        EXPECT_EQ(r.timeCode.hi, 0u);
        EXPECT_EQ(r.timeCode.lo, 600u * 48000u + r.position.lo) << "ten minutes ahead of the position";
        EXPECT_EQ(r.timeCodeFlags, kTcValid | kTcRunning);
        EXPECT_EQ(r.timeCodeSpeed, 1.0);
        // The stamp is the cycle's start on the millisecond clock, in ns.
        const uint64_t ns = (static_cast<uint64_t>(r.stamp.hi) << 32) | r.stamp.lo;
        ASSERT_EQ(ns % 1000000u, 0u);
        const DWORD stampMs = static_cast<DWORD>(ns / 1000000u);
        EXPECT_LE(r.millisecondClock - stampMs, 1000u) << "stamped before the callback, not long before";
        EXPECT_GE(stampMs, previousStamp);
        previousStamp = stampMs;
    }

    // Time code off: the field keeps its last value; the position starts over.
    const ASIOSamples lastTimeCode = host.Record(made - 1).timeCode;
    ASSERT_EQ(host.Asio().future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_TRUE(host.StreamRun(2, 4));
    EXPECT_EQ(host.Record(0).position.lo, 512u);
    EXPECT_EQ(host.Record(0).flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    EXPECT_EQ(host.Record(3).timeCode.lo, lastTimeCode.lo);
}

TEST_F(StreamingTest, PlainCallbacksAlternateHalvesAndSeeThePosition)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    StreamingTestHost host; // answers no to time info
    ASSERT_EQ(host.Create(4, 100), ASE_OK);
    ASSERT_TRUE(host.StreamRun(1, 30));
    for (int k = 0; k < host.RecordCount(); ++k)
    {
        SCOPED_TRACE("callback " + std::to_string(k));
        EXPECT_FALSE(host.Record(k).timeInfo);
        EXPECT_EQ(host.Record(k).half, k % 2);
        EXPECT_EQ(host.Record(k).directProcess, ASIOFalse);
        EXPECT_EQ(host.Record(k).position.lo, static_cast<unsigned long>(100 * (k + 1)));
    }
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    // The position is still readable after the stop and must match all callbacks made: 30
    // callbacks of 100 frames would give 3000.
    ASSERT_EQ(host.Asio().getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, static_cast<unsigned long>(100 * host.Count())) << "one buffer per callback";
}

TEST_F(StreamingTest, EveryCycleNamesItselfToTheDebugger)
{
    // The cycle writes its text while a debugger or a listener is there.
    const DebugOutputListener listener;
    ASSERT_TRUE(listener.Listening());
    Sleep(static_cast<DWORD>(kDebugListenerCheckMs) + 150);
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    for (long answer : {0L, 1L})
    {
        SCOPED_TRACE(answer != 0 ? "time info" : "plain");
        StreamingTestHost::Options options;
        options.timeInfoAnswer = answer;
        StreamingTestHost host(options);
        ASSERT_EQ(host.Create(2, 64), ASE_OK);
        host.BeginRun(1);
        DebugOutputCapture capture;
        ASSERT_EQ(host.Asio().start(), ASE_OK);
        EXPECT_TRUE(capture.ContainsInOrder({"CVantorASIODriver::start"}));
        const DWORD worker = host.Driver().WorkerThreadId();
        capture.Clear();
        capture.FollowThread(worker);
        ASSERT_TRUE(host.WaitCallbacks(host.Count() + 20, 10000));
        // Only the worker writes to the capture until it has ended.
        ASSERT_EQ(host.Asio().stop(), ASE_OK);
        // The cycle's text, then the position query's: in time-info mode the
        // driver fills the time record with it, in plain mode this host asks.
        const std::vector<std::string>& lines = capture.Lines();
        ASSERT_GE(lines.size(), 10u);
        const size_t period = 2;
        size_t first = 0;
        while (first < lines.size() && lines[first] != "CVantorASIODriver::bufferSwitch")
            ++first;
        // The capture may begin in the middle of a cycle, so at most its
        // second line is the first cycle's text; later means it is missing.
        ASSERT_LT(first, period) << "no cycle named itself: " << lines.front();
        for (size_t i = first; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], (i - first) % period == 0 ? "CVantorASIODriver::bufferSwitch"
                                                           : "CVantorASIODriver::getSamplePosition")
                << i;
        EXPECT_EQ(lines.back(), "CVantorASIODriver::getSamplePosition") << "the last cycle ran to its end";
    }
}

TEST_F(StreamingTest, MissingHostCallbacksAreNeverCalled)
{
    struct Case
    {
        const char* name;
        StreamingTestHost::Options options;
        bool expectPlain;
        bool expectTimeInfo;
    };
    // The options are, in order, the answer to the time info question, then whether the message
    // callback, the plain switch and the time-info switch exist. Time info needs the last as well
    // as a message callback to ask through; with either missing, the driver has to fall back to
    // the plain switch.
    const Case cases[] = {
        {"no message callback", {1, false, true, true}, true, false},
        {"time info without its switch", {1, true, true, false}, true, false},
        {"time info with both switches", {1, true, true, true}, false, true},
        {"no buffer switch at all", {1, true, false, false}, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--immediate"}));
        StreamingTestHost host(c.options);
        ASSERT_EQ(host.Create(2, 64), ASE_OK);
        host.BeginRun(1);
        ASSERT_EQ(host.Asio().start(), ASE_OK);
        // The stream runs whether or not there is a callback to call.
        ASSERT_TRUE(player.WaitForLog("data first block of capture 1"));
        if (c.expectPlain || c.expectTimeInfo)
        {
            ASSERT_TRUE(host.WaitCallbacks(20, 10000));
        }
        ASSERT_EQ(host.Asio().stop(), ASE_OK);
        // Without a switch there is no record to look at, so the case ends after checking that
        // nothing was counted.
        if (!c.expectPlain && !c.expectTimeInfo)
        {
            EXPECT_EQ(host.Count(), 0);
            continue;
        }
        // The first and the last record are both checked, so a stream that changes its kind of
        // callback midway fails.
        EXPECT_EQ(host.Record(0).timeInfo, c.expectTimeInfo);
        EXPECT_EQ(host.Record(host.RecordCount() - 1).timeInfo, c.expectTimeInfo);
    }
}

TEST_F(StreamingTest, BuffersAndStreamAreLeftAloneWhileRunning)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Create(2, 256), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    ASSERT_TRUE(host.WaitCallbacks(10, 10000));

    // Three entries and 1024 frames differ from the running stream's 2 and 256, so anything taken
    // over from the refused call would show in the pointers, the latencies or the channel count.
    ASIOBufferInfo other[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 2, {}}};
    EXPECT_EQ(host.Asio().createBuffers(other, 3, 1024, &host.Callbacks()), ASE_InvalidMode);
    EXPECT_EQ(other[0].buffers[0], nullptr);
    EXPECT_EQ(host.Asio().setSampleRate(48000.0), ASE_InvalidMode);
    EXPECT_EQ(host.Asio().setSampleRate(44100.0), ASE_OK) << "the current rate changes nothing";
    EXPECT_EQ(host.Asio().start(), ASE_OK) << "running: nothing to do";
    ASSERT_TRUE(host.WaitCallbacks(host.Count() + 10, 10000));
    ASSERT_EQ(host.Asio().stop(), ASE_OK);

    long input = 0, output = 0;
    ASSERT_EQ(host.Asio().getLatencies(&input, &output), ASE_OK);
    // Input latency is one buffer and output latency two: 256 and 512. Had the refused size been
    // taken, they would be 1024 and 2048.
    EXPECT_EQ(input, 256);
    EXPECT_EQ(output, 512);
    double rate = 0.0;
    ASSERT_EQ(host.Asio().getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(host.Driver().Format().channels, 2);
    // The refused rate must not leave a pending change behind, which the next stream would report
    // in its first callback.
    EXPECT_EQ(host.Driver().TimeRecord().timeInfo.flags & kSampleRateChanged, 0u);
    const int blocks = host.Count();
    host.Release();
    ASSERT_TRUE(player.WaitForLog("client 1: closed"));
    EXPECT_EQ(player.CountLog("fmt1"), 1) << "a start while running sends no second format";
    // The capture holds one unbroken run, so the refused calls and the second start neither
    // dropped nor repeated a block.
    ExpectCapture(player, 1, 1, blocks, 2, 256);

    // Stopped again, the same calls are taken.
    StreamingTestHost later;
    ASSERT_EQ(later.Create(2, 256), ASE_OK);
    EXPECT_EQ(later.Asio().setSampleRate(48000.0), ASE_OK);
    // The same entries and size that were refused while running are accepted by a host that is not
    // streaming.
    EXPECT_EQ(later.Asio().createBuffers(other, 3, 1024, &later.Callbacks()), ASE_OK);
    EXPECT_NE(other[0].buffers[0], nullptr);
}

TEST_F(StreamingTest, CreateBuffersChecksEntriesAndSizes)
{
    StreamingTestHost host;
    ASIOCallbacks& callbacks = host.Callbacks();
    struct Case
    {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        long frames;
        ASIOError expected;
    };
    // Channel numbers wrap at 16, so the 17th entry names channel 0 again. It is therefore refused
    // for the number of entries and not for an unknown channel.
    auto outputs = [](int count) {
        std::vector<ASIOBufferInfo> infos;
        for (int j = 0; j < count; ++j)
            infos.push_back({ASIOFalse, j % 16, {}});
        return infos;
    };
    // Sizes from 64 to 8192 frames are taken, both ends included, and they need not be powers of
    // two, as 100 shows. The refused cases lie just outside a limit or hold a single wrong entry.
    const Case cases[] = {
        {"63 frames", outputs(2), 63, ASE_InvalidParameter},
        {"8193 frames", outputs(2), 8193, ASE_InvalidParameter},
        {"64 frames", outputs(2), 64, ASE_OK},
        {"100 frames", outputs(2), 100, ASE_OK},
        {"8192 frames", outputs(2), 8192, ASE_OK},
        {"an input entry", {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}}, 512, ASE_InvalidParameter},
        {"channel 16", {{ASIOFalse, 16, {}}}, 512, ASE_InvalidParameter},
        {"channel -1", {{ASIOFalse, -1, {}}}, 512, ASE_InvalidParameter},
        {"16 entries", outputs(16), 512, ASE_OK},
        {"17 entries", outputs(17), 512, ASE_InvalidParameter},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Prepared with buffers before each case, so a refusal can be seen to keep or drop them.
        ASSERT_EQ(host.Create(2, 512), ASE_OK);
        // createBuffers writes the buffer pointers into the entries, so it is given a copy and the
        // case table stays const.
        std::vector<ASIOBufferInfo> infos = c.infos;
        EXPECT_EQ(host.Asio().createBuffers(infos.data(), static_cast<long>(infos.size()), c.frames, &callbacks),
                  c.expected);
        if (c.expected != ASE_OK)
            continue;
        long input = 0, output = 0;
        ASSERT_EQ(host.Asio().getLatencies(&input, &output), ASE_OK);
        EXPECT_EQ(input, c.frames);
        EXPECT_EQ(output, 2 * c.frames);
        EXPECT_EQ(host.Driver().Format().channels, infos.size());
        for (const ASIOBufferInfo& info : infos)
        {
            auto* first = static_cast<const uint8_t*>(info.buffers[0]);
            auto* second = static_cast<const uint8_t*>(info.buffers[1]);
            ASSERT_NE(first, nullptr);
            // The two halves of a channel lie next to each other, 4 bytes for a sample: at 100
            // frames the second starts 400 bytes after the first. The zero check can therefore
            // read 8 * frames bytes from the first pointer and cover both.
            EXPECT_EQ(second - first, 4 * c.frames);
            const std::vector<uint8_t> zeros(static_cast<size_t>(8 * c.frames), 0);
            EXPECT_EQ(std::memcmp(first, zeros.data(), zeros.size()), 0) << "zero-filled";
        }
    }

    // The 17th entry released the buffers and the callbacks: nothing to start.
    ASSERT_EQ(host.Create(2, 512), ASE_OK);
    std::vector<ASIOBufferInfo> seventeen = outputs(17);
    ASSERT_EQ(host.Asio().createBuffers(seventeen.data(), 17, 512, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
}

// No entries (a stream of blocks that last no time) and a channel in two
// entries are refused with a text that says which; the stream made before
// stays as it was, the host's records untouched.
TEST_F(StreamingTest, CreateBuffersRefusesNoEntriesAndAChannelAskedForTwice)
{
    StreamingTestHost host;
    struct Case
    {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        const char* text;
    };
    const Case cases[] = {
        {"no entries", {}, "createBuffers was called with no channels; a stream needs at least one. Choose 1 to 16 "
                           "outputs."},
        {"channel 0 twice", {{ASIOFalse, 0, {}}, {ASIOFalse, 0, {}}},
         "Output channel 0 was asked for twice; each channel is created once. Choose each output only once."},
        {"channel 5 again after three others",
         {{ASIOFalse, 5, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 2, {}}, {ASIOFalse, 5, {}}},
         "Output channel 5 was asked for twice; each channel is created once. Choose each output only once."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host.Create(3, 256), ASE_OK);
        int untouched = 0;
        std::vector<ASIOBufferInfo> infos = c.infos;
        for (ASIOBufferInfo& info : infos)
            info.buffers[0] = info.buffers[1] = &untouched;
        EXPECT_EQ(host.Asio().createBuffers(infos.data(), static_cast<long>(infos.size()), 512, &host.Callbacks()),
                  ASE_InvalidParameter);
        EXPECT_EQ(quiet_host::HostText(host.Asio()), c.text);
        for (const ASIOBufferInfo& info : infos)
            EXPECT_TRUE(info.buffers[0] == &untouched && info.buffers[1] == &untouched);
        EXPECT_EQ(host.Driver().State(), StreamState::prepared);
        EXPECT_EQ(host.Driver().BufferSize(), 256);
        EXPECT_EQ(host.Driver().Format().channels, 3u);
    }
    // Distinct channels in any order are taken.
    std::vector<ASIOBufferInfo> distinct = {{ASIOFalse, 7, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 15, {}}};
    EXPECT_EQ(host.Asio().createBuffers(distinct.data(), 3, 512, &host.Callbacks()), ASE_OK);
}

TEST_F(StreamingTest, ChannelCountSetsMaskAndActiveChannels)
{
    // For 1, 2 and 4 to 8 channels the mask has as many bits set as there are channels; 0x607 for
    // 5 has bits 0, 1, 2, 9 and 10. The cases with 3, 9 and 16 channels share one mask of 18 bits,
    // so the channel count cannot be read from it.
    const struct
    {
        long channels;
        uint32_t mask;
    } cases[] = {{1, 0x4}, {2, 0x3}, {3, 0x3FFFF}, {4, 0x33}, {5, 0x607}, {6, 0x60F},
                 {7, 0x70F}, {8, 0x63F}, {9, 0x3FFFF}, {16, 0x3FFFF}};
    StreamingTestHost host;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.channels);
        ASSERT_EQ(host.Create(c.channels, 256), ASE_OK);
        EXPECT_EQ(host.Driver().Format().channelMask, c.mask);
        EXPECT_EQ(host.Driver().Format().blockAlign, 4 * c.channels);
        // Goes through all 16 channels, not just the created ones, so that a channel left without
        // a buffer must report itself inactive.
        for (long channel = 0; channel < 16; ++channel)
        {
            ASIOChannelInfo info = {};
            info.channel = channel;
            ASSERT_EQ(host.Asio().getChannelInfo(&info), ASE_OK);
            EXPECT_EQ(info.isActive, channel < c.channels ? ASIOTrue : ASIOFalse) << channel;
        }
    }
}

TEST_F(StreamingTest, StartBeforeBuffersLeavesThePlayerUntouched)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    StreamingTestHost host;
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    EXPECT_EQ(host.Asio().stop(), ASE_OK);
    host.Release();
    // A missing line cannot be waited for, so the player gets some time to log a connection before
    // the count is taken.
    Sleep(200);
    EXPECT_EQ(player.CountLog("connected"), 0);
}

TEST_F(StreamingTest, RefusedFormatKeepsTheLinkAndRefusedLinkEndsIt)
{
    {
        SCOPED_TRACE("format refused");
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--reject-format"}));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 512), ASE_OK);
        EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
        // A refused format ends the start but not the connection, so the next start asks for the
        // format again without linking anew.
        EXPECT_TRUE(host.Driver().IsLinked());
        EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
        EXPECT_EQ(host.Count(), 0);
        Sleep(100);
        EXPECT_EQ(player.CountLog("client 1: fmt1"), 2) << "the second start used the same connection";
        EXPECT_EQ(player.CountLog("connected"), 1);
        // The failed starts send no stop; it arrives when the host releases the driver.
        EXPECT_EQ(player.CountLog("client 1: stop"), 0);
        host.Release();
        EXPECT_TRUE(player.WaitForLog("client 1: stop"));
    }
    {
        SCOPED_TRACE("link refused");
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--strt-version", L"3"}));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 512), ASE_OK);
        // Here the link itself is refused, so the driver ends it within the start: the player sees
        // the stop while the host still holds the driver, and no format was sent before it.
        EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
        EXPECT_FALSE(host.Driver().IsLinked());
        EXPECT_TRUE(player.WaitForLog("client 1: stop"));
        EXPECT_EQ(player.CountLog("fmt1"), 0);
    }
    {
        SCOPED_TRACE("format reply longer than 16 KiB");
        PlayerProcess player;
        // 16385 is 16 * 1024 + 1, one byte over the limit. Such a reply fails the start but, like
        // a refused format, keeps the link.
        ASSERT_TRUE(player.Start({L"--oversized-reply", L"fmt1:16385"}));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 512), ASE_OK);
        EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
        EXPECT_TRUE(host.Driver().IsLinked());
    }
}

// Answers to the start of link and to the format that are not what they
// should be: start fails at once with a text that says what came (an answer
// too long, or one not understood), not that no answer came. An answer too
// long was read away whole: it is not owed, so the next start does not wait
// for it, and it meets the same answer.
TEST_F(StreamingTest, WrongAnswersToStartAndFormatSayWhatCame)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        const char* text;
        bool linked; // the link stays for the next start
        FormatExchange format;
    };
    const Case cases[] = {
        {"start reply over 16 KiB", {L"--oversized-reply", L"strt:20000"},
         "The player's answer to the start of the stream was over 16 KiB and was not used. Update the player or the "
         "driver.",
         false, FormatExchange::notSent},
        {"format reply over 16 KiB", {L"--oversized-reply", L"fmt1:20000"},
         "The player's answer to the stream's format was over 16 KiB and was not used. Update the player or the "
         "driver.",
         true, FormatExchange::tooLong},
        {"format reply not XML", {L"--garbage-reply", L"fmt1"},
         "The player's answer to the stream's format was not understood. Update the player or the driver.", true,
         FormatExchange::notUnderstood},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 512), ASE_OK);
        for (int start = 1; start <= 2; ++start)
        {
            SCOPED_TRACE(start);
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            EXPECT_EQ(quiet_host::HostText(host.Asio()), c.text);
            EXPECT_EQ(host.Driver().IsLinked(), c.linked);
            EXPECT_EQ(host.Driver().LastStart().format, c.format);
            EXPECT_EQ(host.Driver().LastStart().owedReplies, 0u) << "an answer read away was counted as owed";
            // Neither a reply limit nor the 2 s wait for an owed reply.
            EXPECT_LT(took, 1.5);
        }
        EXPECT_EQ(host.Count(), 0);
        EXPECT_EQ(player.CountLog("connected"), c.linked ? 1 : 2);
    }
}

TEST_F(StreamingTest, PlayerExitingMidStreamLeavesCallbacksAtRealTimePace)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--exit-after-blocks", L"40"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Create(2, 64), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    DWORD code = 0;
    ASSERT_TRUE(player.WaitExit(10000, code));
    EXPECT_EQ(code, 3u);

    // From here every write fails at once: the driver keeps its own time.
    ASSERT_TRUE(host.WaitCallbacks(host.Count() + 10, 5000));
    const int before = host.Count();
    const auto start = std::chrono::steady_clock::now();
    Sleep(1500);
    const int made = host.Count() - before;
    // 44100 / 64 is about 689 callbacks a second, so 1.5 s give about 1034, and between 827 and
    // 1137 are accepted. The time really elapsed is used because Sleep can take longer than asked.
    const double expected = SecondsSince(start) * 44100.0 / 64.0;
    EXPECT_GT(made, 0.8 * expected);
    EXPECT_LT(made, 1.1 * expected) << "a host must not run fast without a player";

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Asio().stop(), ASE_OK);
    EXPECT_LT(SecondsSince(stopping), 1.0);
    // The position advanced by one buffer per callback throughout.
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    ASSERT_EQ(host.Asio().getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, static_cast<unsigned long>(64 * host.Count()));
}

TEST_F(StreamingTest, StartAfterThePlayerCameBackLinksAfresh)
{
    // Held by pointer so that the first player is gone before the second one is started, while the
    // host keeps its driver and its buffers throughout.
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start({L"--immediate"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Create(2, 128), ASE_OK);
    ASSERT_TRUE(host.StreamRun(1, 20));
    first->Terminate();
    first.reset();

    PlayerProcess second;
    ASSERT_TRUE(second.Start({L"--immediate"}));
    ASSERT_TRUE(host.StreamRun(2, 20)) << "the broken pipe is replaced by a new link";
    const int blocks = host.Count();
    host.Release();
    ASSERT_TRUE(second.WaitForLog("client 1: closed"));
    const std::vector<std::string> lines = ClientLines(second, 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "strt version=2 flag=0 -> result=1");
    EXPECT_EQ(lines[2], FormatLine(44100, 2));
    // The second run is the first capture of the new player, hence capture 1 with the pattern of
    // run 2.
    ExpectCapture(second, 1, 2, blocks, 2, 128);
}

TEST_F(StreamingTest, StartAfterThePlayerQuitLaunchesItOnceThenFails)
{
    RecorderInstall install;
    ASSERT_TRUE(install.Ready());
    InstallFolderScope folder(install.Folder());
    auto player = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(player->Start({L"--immediate"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Create(2, 128), ASE_OK);
    ASSERT_TRUE(host.StreamRun(1, 10));
    player->Terminate();
    player.reset();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 9.9);
    EXPECT_LT(seconds, 13.0);
    EXPECT_EQ(install.LaunchCount(), 1);
    EXPECT_FALSE(host.Driver().IsLinked());
    // The program started, but no player came up.
    char text[kAsioErrorMessageBytes];
    host.Asio().getErrorMessage(text);
    EXPECT_STREQ(text, "The player did not answer within 10 s: start it, wait until it is ready, then start the "
                       "audio again.");
}

namespace
{
// A host that ends the stream from inside its own buffer switch, on the
// driver's worker thread, once the callback numbered `stopAt` is reached.
struct InCallbackStopper
{
    // The members are static because the ASIO callbacks are plain functions without a context
    // argument. The count and the result are atomic since the worker writes them while the test
    // thread reads; the others are set while no worker is running.
    static std::atomic<int> calls;
    static int stopAt;
    static bool dispose;
    static CVantorASIODriver* driver;
    static std::atomic<ASIOError> result;

    static void Switch(long, ASIOBool)
    {
        // The count is raised before the comparison, so the first callback is number 1 and a
        // stopAt of 0 is not reached. Testing for equality makes the request once, even if
        // callbacks were to follow it.
        if (++calls == stopAt)
            result = dispose ? driver->disposeBuffers() : driver->stop();
    }
    // Answers 0 to every question, time info included, so the driver stays with the plain switch,
    // the only one this host sets.
    static long Message(long, long, void*, double*) { return 0; }
};
std::atomic<int> InCallbackStopper::calls{0};
int InCallbackStopper::stopAt = 0;
bool InCallbackStopper::dispose = false;
CVantorASIODriver* InCallbackStopper::driver = nullptr;
std::atomic<ASIOError> InCallbackStopper::result{ASE_NotPresent};

// Polls until the driver reports that it no longer runs, and gives false after the timeout. The
// unsigned difference of tick counts stays right when the counter wraps.
bool WaitNotRunning(CVantorASIODriver& driver, DWORD timeoutMs)
{
    const DWORD begin = GetTickCount();
    while (driver.IsRunning())
    {
        if (GetTickCount() - begin > timeoutMs)
            return false;
        Sleep(10);
    }
    return true;
}
} // namespace

TEST_F(StreamingTest, StopFromTheHostsOwnBufferSwitchEndsTheStream)
{
    struct Case
    {
        const char* name;
        bool dispose;
        ASIOError restart; // start once the worker has ended
    };
    // A stop keeps the buffers, so the stream can start again. disposeBuffers also gives them up,
    // so the next start has nothing to play and is refused.
    const Case cases[] = {
        {"stop", false, ASE_OK},
        {"disposeBuffers", true, ASE_NotPresent},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--immediate"}));
        auto* driver = new CVantorASIODriver();
        driver->AddRef();
        // The static state carries over from the case before, so it is all set again before the
        // start. The result begins as a failure, so ASE_OK can come only from the call inside the
        // callback.
        InCallbackStopper::driver = driver;
        InCallbackStopper::calls = 0;
        InCallbackStopper::stopAt = 5;
        InCallbackStopper::dispose = c.dispose;
        InCallbackStopper::result = ASE_NotPresent;
        // Zeroed first, so the callbacks not set here are null.
        ASIOCallbacks callbacks = {};
        callbacks.bufferSwitch = &InCallbackStopper::Switch;
        callbacks.asioMessage = &InCallbackStopper::Message;
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(driver->createBuffers(infos, 2, 64, &callbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);

        // The worker cannot wait for its own end; the loop ends after the
        // cycle whose callback asked for it, and nothing follows it.
        const bool ended = WaitNotRunning(*driver, 10000);
        EXPECT_TRUE(ended) << "the stream went on after a stop reported as done";
        EXPECT_EQ(InCallbackStopper::result.load(), ASE_OK);
        if (ended)
        {
            EXPECT_EQ(InCallbackStopper::calls.load(), InCallbackStopper::stopAt);
        }

        // Whatever happened, the host's own thread can still end the stream.
        EXPECT_EQ(driver->stop(), ASE_OK);
        if (ended)
        {
            // Set to 0 before the restart, or the fifth callback of the new stream would end it
            // again.
            InCallbackStopper::stopAt = 0;
            InCallbackStopper::calls = 0;
            EXPECT_EQ(driver->start(), c.restart);
            if (c.restart == ASE_OK)
            {
                const DWORD begin = GetTickCount();
                while (InCallbackStopper::calls.load() < 5 && GetTickCount() - begin < 10000)
                    Sleep(10);
                EXPECT_GE(InCallbackStopper::calls.load(), 5) << "a new start streams again";
            }
            EXPECT_EQ(driver->stop(), ASE_OK);
        }
        // Released after the last stop, when no worker is left that could still call the switch
        // through the static pointer.
        driver->Release();
        InCallbackStopper::driver = nullptr;
    }
}
