// The driver's queries: fixed answers, the format record behind the rate and
// channel queries, refusals of bad input, and the debugger texts on entry.
#include "driver/VantorAsioDriver.h"

#include "DebugOutputCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <limits>

namespace
{
// A driver the host can reach only through the interface; the fixture holds
// the one reference and releases it.
class DriverQuery : public testing::Test
{
protected:
    // Construction counts no reference of its own: one AddRef followed by one Release destroys the
    // object, as the destructor texts in StopCreateAndDisposeTexts show.
    void SetUp() override
    {
        m_driver = new CVantorASIODriver();
        m_driver->AddRef();
    }
    void TearDown() override { m_driver->Release(); }

    // Gives access to the format record, time record and time code switch, which are not part of
    // the IASIO interface. Asio() makes the calls a host would make.
    CVantorASIODriver& Driver() { return *m_driver; }
    IASIO& Asio() { return *m_driver; }

private:
    CVantorASIODriver* m_driver = nullptr;
};

// Lets a test stand in the host's callbacks without preparing buffers.
class DriverWithHost : public CVantorASIODriver
{
public:
    void AttachCallbacks(ASIOCallbacks* callbacks)
    {
        if (callbacks != nullptr)
            m_prepared.emplace().callbacks = *callbacks;
        else
            m_prepared.reset();
    }
};

// The ASIO callback carries no context pointer, so the result has to go through globals. Each case
// must reset them before its call.
int g_rateChanges = 0;
double g_lastRate = 0.0;
void __cdecl OnRateChanged(ASIOSampleRate rate)
{
    ++g_rateChanges;
    g_lastRate = rate;
}

TEST_F(DriverQuery, FixedAnswers)
{
    EXPECT_EQ(Asio().init(nullptr), ASIOTrue);
    // This value is no real window handle; init must succeed with it just as it does with null.
    EXPECT_EQ(Asio().init(reinterpret_cast<void*>(0x1234)), ASIOTrue);
    EXPECT_EQ(Asio().getDriverVersion(), 1);

    // Out values start at -1, which no expected answer equals, so a value the driver failed to
    // write would be noticed.
    long inputs = -1, outputs = -1;
    EXPECT_EQ(Asio().getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 16);

    // The input latency equals the preferred buffer size of 512 frames and the output latency is
    // twice that, 1024.
    long inputLatency = -1, outputLatency = -1;
    EXPECT_EQ(Asio().getLatencies(&inputLatency, &outputLatency), ASE_OK);
    EXPECT_EQ(inputLatency, 512);
    EXPECT_EQ(outputLatency, 1024);

    long minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
    EXPECT_EQ(Asio().getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 64);
    EXPECT_EQ(maxSize, 8192);
    EXPECT_EQ(preferred, 512);
    EXPECT_EQ(granularity, 0) << "granularity is 0, not -1";

    ASIOSampleRate rate = 0.0;
    EXPECT_EQ(Asio().getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);

    // The panel's dialog is a resource of the DLL: linked into this test
    // program without it, the driver shows none and says so.
    EXPECT_EQ(Asio().controlPanel(), ASE_NotPresent);
    EXPECT_EQ(Asio().outputReady(), ASE_NotPresent);
}

// The derived fields follow from the basic ones: 2 channels of 32 bits make 2 * 32 / 8 = 8 bytes
// per frame, and 8 * 44100 = 352800 bytes per second. The record has 2 channels although
// getChannels reports 16 outputs.
TEST_F(DriverQuery, ConstructionLeavesA32BitFloatStereoRecord)
{
    const AudioFormat& format = Driver().Format();
    EXPECT_EQ(format.formatTag, AudioFormat::kTagIeeeFloat);
    EXPECT_EQ(format.sampleRate, 44100u);
    EXPECT_EQ(format.channels, 2u);
    EXPECT_EQ(format.bitsPerSample, 32u);
    EXPECT_EQ(format.blockAlign, 8u);
    EXPECT_EQ(format.avgBytesPerSec, 8u * 44100u);
    EXPECT_EQ(format.flags & AudioFormat::kFlagIntegerSamples, 0u);
    EXPECT_EQ(Driver().TimeRecord().timeInfo.flags, 0u);
    EXPECT_FALSE(Driver().TimeCodeReading());
}

TEST_F(DriverQuery, DriverNameFitsTheHostBufferInAnsi)
{
    // Eight bytes more than the host's buffer, all filled with a marker, so that any write past
    // the name can be seen. The name takes 15 characters and a zero, so bytes 16 onwards must keep
    // the marker; padding the rest with zeros would fail.
    char name[kAsioDriverNameBytes + 8];
    std::memset(name, 0x7E, sizeof(name));
    Asio().getDriverName(name);
    EXPECT_STREQ(name, "Vantor Calyx 32");
    for (std::size_t i = std::strlen("Vantor Calyx 32") + 1; i < sizeof(name); ++i)
        EXPECT_EQ(name[i], 0x7E) << "byte " << i << " written beyond the name";
}

TEST_F(DriverQuery, ErrorMessageIsEmptyUntilACallFails)
{
    char text[kAsioErrorMessageBytes + 8];
    std::memset(text, 0x7E, sizeof(text));
    Asio().getErrorMessage(text);
    EXPECT_EQ(text[0], '\0');
    for (std::size_t i = 1; i < sizeof(text); ++i)
        EXPECT_EQ(text[i], 0x7E) << "byte " << i;
    // A failed call leaves its reason for the host to show.
    EXPECT_EQ(Asio().setClockSource(3), ASE_NotPresent);
    std::memset(text, 0x7E, sizeof(text));
    Asio().getErrorMessage(text);
    EXPECT_STREQ(text, "Clock source 3 does not exist; the only one is 0, \"Internal\". Choose \"Internal\".");
    for (std::size_t i = std::strlen(text) + 1; i < sizeof(text); ++i)
        EXPECT_EQ(text[i], 0x7E) << "byte " << i;
}

// getErrorMessage takes no host-call lock, so a host may read the text while
// another of its threads makes a call that replaces it: every read is one
// whole text, the old or the new, ended by its zero within the host's
// buffer, and nothing is written past that buffer.
TEST_F(DriverQuery, ErrorMessageReadWhileAnotherThreadReplacesItIsWhole)
{
    // The two texts the writer alternates, as each reads alone.
    char text[kAsioErrorMessageBytes + 8];
    EXPECT_EQ(Asio().setClockSource(3), ASE_NotPresent);
    Asio().getErrorMessage(text);
    const std::string clockText(text);
    EXPECT_EQ(Asio().setSampleRate(0.0), ASE_NoClock);
    Asio().getErrorMessage(text);
    const std::string rateText(text);
    ASSERT_NE(clockText, rateText);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load())
        {
            Asio().setClockSource(3);
            Asio().setSampleRate(0.0);
        }
    });
    int reads = 0;
    std::string torn;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(500) && torn.empty())
    {
        std::memset(text, 0x7E, sizeof(text));
        Asio().getErrorMessage(text);
        ++reads;
        const size_t length = strnlen(text, kAsioErrorMessageBytes);
        bool pastBuffer = false;
        for (std::size_t i = kAsioErrorMessageBytes; i < sizeof(text); ++i)
            pastBuffer = pastBuffer || text[i] != 0x7E;
        const std::string read(text, length);
        if (length == kAsioErrorMessageBytes || pastBuffer || (read != clockText && read != rateText))
            torn = read;
    }
    done = true;
    writer.join();
    EXPECT_TRUE(torn.empty()) << "read " << reads << ": \"" << torn << "\" (" << torn.size() << " bytes)";
}

TEST_F(DriverQuery, CanSampleRateAcceptsEveryRealRateAndRefusesImpossibleOnes)
{
    struct Case
    {
        double rate;
        ASIOError expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {44100.0, ASE_OK},
        {48000.0, ASE_OK},
        {1.0, ASE_OK},
        {44100.7, ASE_OK},
        // The highest rate whose 16 channels of 32 bits the format's 32-bit
        // average still holds, and a fraction above it (stored as it).
        {8388607.0, ASE_OK},
        {8388607.9, ASE_OK},
        // Stored as 0 Hz, or beyond what the format holds.
        {0.5, ASE_NoClock},
        {0.999, ASE_NoClock},
        {8388608.0, ASE_NoClock},
        {4294967295.0, ASE_NoClock},
        {0.0, ASE_NoClock},
        {-0.0, ASE_NoClock},
        {-44100.0, ASE_NoClock},
        {4294967296.0, ASE_NoClock},
        {1e300, ASE_NoClock},
        {inf, ASE_NoClock},
        {-inf, ASE_NoClock},
        {std::numeric_limits<double>::quiet_NaN(), ASE_NoClock},
        {std::numeric_limits<double>::denorm_min(), ASE_NoClock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Asio().canSampleRate(c.rate), c.expected) << c.rate;
}

// The host's own rate change is never echoed through sampleRateDidChange:
// hosts answer that callback by stopping or resetting the device.
TEST(DriverSampleRate, SetSampleRateFollowsTheFormatRecordWithoutCallingTheHostBack)
{
    struct Case
    {
        const char* name;
        double rate;
        ASIOError result;
        uint32_t recordRate;   // format record afterwards
        bool flagged;          // rate-changed flag in the time record
        double timeRecordRate; // when flagged
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"new whole rate", 48000.0, ASE_OK, 48000, true, 48000.0},
        {"fraction kept in the time record only", 44100.7, ASE_OK, 44100, true, 44100.7},
        {"fraction of a new rate", 96000.25, ASE_OK, 96000, true, 96000.25},
        {"current rate changes nothing", 44100.0, ASE_OK, 44100, false, 0.0},
        {"largest rate", 8388607.0, ASE_OK, 8388607u, true, 8388607.0},
        {"half a Hz refused", 0.5, ASE_NoClock, 44100, false, 0.0},
        {"one above the largest refused", 8388608.0, ASE_NoClock, 44100, false, 0.0},
        {"NaN refused", nan, ASE_NoClock, 44100, false, 0.0},
        {"infinity refused", std::numeric_limits<double>::infinity(), ASE_NoClock, 44100, false,
         0.0},
        {"zero refused", 0.0, ASE_NoClock, 44100, false, 0.0},
        {"negative refused", -48000.0, ASE_NoClock, 44100, false, 0.0},
        {"2^32 refused", 4294967296.0, ASE_NoClock, 44100, false, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto* driver = new DriverWithHost();
        driver->AddRef();
        ASIOCallbacks callbacks = {};
        callbacks.sampleRateDidChange = &OnRateChanged;
        driver->AttachCallbacks(&callbacks);
        g_rateChanges = 0;
        g_lastRate = 0.0;
        const AudioFormat before = driver->Format();

        EXPECT_EQ(driver->setSampleRate(c.rate), c.result);
        const AudioFormat& after = driver->Format();
        EXPECT_EQ(after.sampleRate, c.recordRate);
        ASIOSampleRate reported = 0.0;
        EXPECT_EQ(driver->getSampleRate(&reported), ASE_OK);
        EXPECT_EQ(reported, static_cast<double>(c.recordRate));
        // Every derived field follows the rate; nothing else of the record moves.
        EXPECT_EQ(after.avgBytesPerSec, static_cast<uint32_t>(after.blockAlign * 8u * c.recordRate / 8u));
        EXPECT_EQ(after.channels, before.channels);
        EXPECT_EQ(after.bitsPerSample, before.bitsPerSample);
        EXPECT_EQ(after.formatTag, before.formatTag);
        if (c.recordRate == before.sampleRate)
        {
            EXPECT_TRUE(after == before);
        }

        const ASIOTimeInfo& info = driver->TimeRecord().timeInfo;
        EXPECT_EQ((info.flags & kSampleRateChanged) != 0, c.flagged);
        EXPECT_EQ(info.sampleRate, c.timeRecordRate);
        EXPECT_EQ(g_rateChanges, 0) << "last rate heard: " << g_lastRate;
        driver->AttachCallbacks(nullptr);
        driver->Release();
    }
}

// The callback pointer is null here, so the driver has to test it before calling; the flag and the
// byte rate, 8 * 88200 = 705600, must change all the same.
TEST_F(DriverQuery, SetSampleRateWithoutHostCallbacksStillFlagsTheChange)
{
    EXPECT_EQ(Asio().setSampleRate(88200.0), ASE_OK);
    EXPECT_NE(Driver().TimeRecord().timeInfo.flags & kSampleRateChanged, 0u);
    EXPECT_EQ(Driver().Format().avgBytesPerSec, 8u * 88200u);
    // Back to the old rate is a change again.
    EXPECT_EQ(Asio().setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(Driver().Format().sampleRate, 44100u);
}

TEST_F(DriverQuery, ClockSourcesReportOneInternalClockWithinTheHostsRoom)
{
    // The count in is the room of the host's array; the count out is always
    // the one clock the driver has. Without room nothing is written.
    for (long offered : {0L, 1L, 4L, -3L})
    {
        SCOPED_TRACE(offered);
        // Two entries suffice even when four are offered, as the driver writes one at most. The
        // second serves as a guard.
        ASIOClockSource clocks[2];
        std::memset(clocks, 0x7E, sizeof(clocks));
        long count = offered;
        EXPECT_EQ(Asio().getClockSources(clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&clocks[1])[0], 0x7E) << "second entry untouched";
        // Covers 0 and -3: the call still succeeds and reports one clock, but every byte of the
        // first entry must keep the marker.
        if (offered < 1)
        {
            const unsigned char* first = reinterpret_cast<const unsigned char*>(&clocks[0]);
            for (size_t i = 0; i < sizeof(clocks[0]); ++i)
                EXPECT_EQ(first[i], 0x7E) << "byte " << i << " written without room";
            continue;
        }
        EXPECT_EQ(clocks[0].index, 0);
        EXPECT_EQ(clocks[0].associatedChannel, -1);
        EXPECT_EQ(clocks[0].associatedGroup, -1);
        EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
        EXPECT_STREQ(clocks[0].name, "Internal");
    }
}

TEST_F(DriverQuery, SetClockSourceAcceptsOnlyTheInternalClock)
{
    for (long reference : {1L, -1L, 16L, LONG_MIN})
    {
        EXPECT_EQ(Asio().setClockSource(reference), ASE_NotPresent) << reference;
        // A refused source must leave no trace in the time record, or the host would be told of a
        // change that never took place.
        EXPECT_EQ(Driver().TimeRecord().timeInfo.flags & kClockSourceChanged, 0u);
    }
    // Choosing the clock that is already current still sets the flag, unlike setSampleRate, which
    // ignores the current rate. Comparing the whole flags field shows that no other flag is set.
    EXPECT_EQ(Asio().setClockSource(0), ASE_OK);
    EXPECT_EQ(Driver().TimeRecord().timeInfo.flags, kClockSourceChanged);
}

TEST_F(DriverQuery, ChannelInfoForEveryOutputAndRefusals)
{
    struct Case
    {
        long channel;
        ASIOBool isInput;
        ASIOError result;
        ASIOBool active;
    };
    // Valid channels are 0 to 15, and without any buffers only 0 and 1 are active. Every input is
    // refused, as the driver has none, and any non-zero isInput counts as an input.
    const Case cases[] = {
        {0, ASIOFalse, ASE_OK, ASIOTrue},
        {1, ASIOFalse, ASE_OK, ASIOTrue},
        {2, ASIOFalse, ASE_OK, ASIOFalse},
        {15, ASIOFalse, ASE_OK, ASIOFalse},
        {16, ASIOFalse, ASE_InvalidParameter, 0},
        {-1, ASIOFalse, ASE_InvalidParameter, 0},
        {LONG_MAX, ASIOFalse, ASE_InvalidParameter, 0},
        {LONG_MIN, ASIOFalse, ASE_InvalidParameter, 0},
        {0, ASIOTrue, ASE_InvalidParameter, 0},
        {1, 2, ASE_InvalidParameter, 0}, // any non-zero is-input
    };
    for (const Case& c : cases)
    {
        ASIOChannelInfo info;
        std::memset(&info, 0x7E, sizeof(info));
        // The channel and isInput fields are the question and must be set after the fill; the
        // driver writes the others as its answer.
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(Asio().getChannelInfo(&info), c.result) << c.channel << " input " << c.isInput;
        if (c.result != ASE_OK)
            continue;
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.isActive, c.active) << c.channel;
        EXPECT_EQ(info.channelGroup, 0);
        EXPECT_EQ(info.type, ASIOSTFloat32LSB);
        // Nine bytes cover the eight characters, with the trailing blank, and the terminator. No
        // channel number follows the blank.
        EXPECT_EQ(std::memcmp(info.name, "Channel \0", 9), 0) << "one name for every channel";
    }
}

TEST_F(DriverQuery, FutureSelectors)
{
    struct Case
    {
        long selector;
        ASIOError result;
    };
    const Case cases[] = {
        {kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioSetInputMonitor, ASE_SUCCESS},    {kAsioCanInputMonitor, ASE_SUCCESS},
        {kAsioCanTimeInfo, ASE_SUCCESS},        {kAsioCanTimeCode, ASE_SUCCESS},
        {0, ASE_NotPresent},                    {kAsioTransport, ASE_NotPresent},
        {kAsioSetInputGain, ASE_NotPresent},    {kAsioGetInputMeter, ASE_NotPresent},
        {kAsioSetOutputGain, ASE_NotPresent},   {kAsioGetOutputMeter, ASE_NotPresent},
        {kAsioCanTransport, ASE_NotPresent},    {-1, ASE_NotPresent},
        {0x23111961, ASE_NotPresent},
    };
    // The argument points to memory that cannot be read, so a driver that followed it for one of
    // these selectors would crash the test.
    for (const Case& c : cases)
        EXPECT_EQ(Asio().future(c.selector, reinterpret_cast<void*>(0x10)), c.result) << c.selector;
    // future has a success value of its own, so a caller that compares its result with ASE_OK
    // would take success for failure.
    EXPECT_NE(ASE_SUCCESS, ASE_OK);
}

TEST_F(DriverQuery, FutureSwitchesTimeCodeReading)
{
    ASSERT_FALSE(Driver().TimeCodeReading());
    Asio().future(kAsioEnableTimeCodeRead, nullptr);
    EXPECT_TRUE(Driver().TimeCodeReading());
    // Asking whether time code is supported must not change the switch; only the enable and
    // disable selectors do.
    Asio().future(kAsioCanTimeCode, nullptr);
    EXPECT_TRUE(Driver().TimeCodeReading());
    Asio().future(kAsioDisableTimeCodeRead, nullptr);
    EXPECT_FALSE(Driver().TimeCodeReading());
}

TEST_F(DriverQuery, StreamingSlotsBeforeBuffersExist)
{
    EXPECT_EQ(Asio().start(), ASE_NotPresent) << "start before createBuffers";
    EXPECT_EQ(Asio().stop(), ASE_OK) << "stop while not running";
    EXPECT_EQ(Asio().disposeBuffers(), ASE_OK);

    // Starts at 7, so the zeros checked below must have been written by the driver.
    ASIOSamples position = {7, 7};
    ASIOTimeStamp stamp = {7, 7};
    EXPECT_EQ(Asio().getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(stamp.hi, 0u);
    EXPECT_EQ(stamp.lo, 0u);

    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = {};
    struct Case
    {
        ASIOBufferInfo* infos;
        long bufferSize;
        ASIOCallbacks* callbacks;
    };
    // Each row has a single fault and is otherwise valid, so the refusal can be traced to it. 63
    // and 8193 lie just outside the 64 to 8192 range that getBufferSize reports.
    const Case refused[] = {
        {nullptr, 512, &callbacks},
        {infos, 512, nullptr},
        {infos, 63, &callbacks},
        {infos, 8193, &callbacks},
        {infos, 0, &callbacks},
        {infos, -512, &callbacks},
    };
    for (const Case& c : refused)
        EXPECT_EQ(Asio().createBuffers(c.infos, 2, c.bufferSize, c.callbacks), ASE_InvalidParameter)
            << c.bufferSize;
    // A refused createBuffers must not leave the driver looking prepared, so start still has no
    // buffers to run with.
    EXPECT_EQ(Asio().start(), ASE_NotPresent);
}

TEST_F(DriverQuery, NullOutPointersAreRefused)
{
    long value = 0;
    ASIOClockSource clock = {};
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    // Each call passes one null pointer and valid pointers otherwise. For getBufferSize only the
    // first and the last are tried.
    const std::function<ASIOError()> calls[] = {
        [&] { return Asio().getChannels(nullptr, &value); },
        [&] { return Asio().getChannels(&value, nullptr); },
        [&] { return Asio().getLatencies(nullptr, &value); },
        [&] { return Asio().getLatencies(&value, nullptr); },
        [&] { return Asio().getBufferSize(nullptr, &value, &value, &value); },
        [&] { return Asio().getBufferSize(&value, &value, &value, nullptr); },
        [&] { return Asio().getSampleRate(nullptr); },
        [&] { return Asio().getClockSources(nullptr, &value); },
        [&] { return Asio().getClockSources(&clock, nullptr); },
        [&] { return Asio().getChannelInfo(nullptr); },
        [&] { return Asio().getSamplePosition(nullptr, &stamp); },
        [&] { return Asio().getSamplePosition(&position, nullptr); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i)
        EXPECT_EQ(calls[i](), ASE_InvalidParameter) << "call " << i;
    // These two return nothing to check; the test passes if they come back without a crash.
    Asio().getDriverName(nullptr);
    Asio().getErrorMessage(nullptr);
}

TEST_F(DriverQuery, EachQueryNamesItselfToTheDebugger)
{
    struct Case
    {
        const char* text; // null: the method writes nothing
        std::function<void(IASIO&)> call;
    };
    char name[kAsioErrorMessageBytes];
    long a = 0, b = 0, c = 0, d = 0;
    double rate = 0.0;
    ASIOClockSource clock = {};
    ASIOChannelInfo info = {};
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    const Case cases[] = {
        {nullptr, [](IASIO& asio) { asio.init(nullptr); }},
        {nullptr, [&](IASIO& asio) { asio.getDriverName(name); }},
        {nullptr, [](IASIO& asio) { asio.getDriverVersion(); }},
        {nullptr, [&](IASIO& asio) { asio.getErrorMessage(name); }},
        {nullptr, [](IASIO& asio) { asio.outputReady(); }},
        {"CVantorASIODriver::start", [](IASIO& asio) { asio.start(); }},
        {"CVantorASIODriver::getChannels", [&](IASIO& asio) { asio.getChannels(&a, &b); }},
        {"CVantorASIODriver::getLatencies", [&](IASIO& asio) { asio.getLatencies(&a, &b); }},
        {"CVantorASIODriver::getBufferSize",
         [&](IASIO& asio) { asio.getBufferSize(&a, &b, &c, &d); }},
        {"CVantorASIODriver::canSampleRate", [](IASIO& asio) { asio.canSampleRate(48000.0); }},
        {"CVantorASIODriver::getSampleRate", [&](IASIO& asio) { asio.getSampleRate(&rate); }},
        {"CVantorASIODriver::setSampleRate", [](IASIO& asio) { asio.setSampleRate(44100.0); }},
        {"CVantorASIODriver::getClockSources",
         [&](IASIO& asio) { asio.getClockSources(&clock, &a); }},
        {"CVantorASIODriver::setClockSource", [](IASIO& asio) { asio.setClockSource(0); }},
        // Called every cycle: its text goes out only while a debugger or a
        // listener hears it (SamplePositionDebugTextTest), and nobody does here.
        {nullptr, [&](IASIO& asio) { asio.getSamplePosition(&position, &stamp); }},
        {"CVantorASIODriver::getChannelInfo", [&](IASIO& asio) { asio.getChannelInfo(&info); }},
        {"CVantorASIODriver::controlPanel", [](IASIO& asio) { asio.controlPanel(); }},
        {"CVantorASIODriver::future", [](IASIO& asio) { asio.future(kAsioCanTimeInfo, nullptr); }},
    };
    for (const Case& c : cases)
    {
        DebugOutputCapture capture;
        c.call(Asio());
        if (c.text == nullptr)
        {
            EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
        }
        else
        {
            EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.text});
        }
    }
}

TEST(DriverDebugText, StopCreateAndDisposeTexts)
{
    auto* driver = new CVantorASIODriver();
    driver->AddRef();
    {
        DebugOutputCapture capture;
        driver->stop();
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"CVantorASIODriver::stop",
                                                             "not running",
                                                             "CVantorASIODriver::stop 2"}));
    }
    {
        DebugOutputCapture capture;
        // All arguments are invalid, yet the name is written, so the text has to come before the
        // argument checks.
        driver->createBuffers(nullptr, 0, 0, nullptr);
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CVantorASIODriver::createBuffers"});
    }
    {
        DebugOutputCapture capture;
        driver->disposeBuffers();
        // Only the first line is fixed here; further texts from disposeBuffers are allowed. The
        // ASSERT keeps front() away from an empty list.
        ASSERT_FALSE(capture.Lines().empty());
        EXPECT_EQ(capture.Lines().front(), "CVantorASIODriver::disposeBuffers");
    }
    {
        DebugOutputCapture capture;
        // The only reference goes, so the driver pointer must not be used after this. The
        // destructor writes its own text first and then runs stop and disposeBuffers, even though
        // both were already called above.
        driver->Release();
        EXPECT_TRUE(capture.ContainsInOrder({"~CVantorASIODriver", "CVantorASIODriver::stop",
                                             "not running", "CVantorASIODriver::stop 2",
                                             "CVantorASIODriver::disposeBuffers"}));
    }
}

TEST(DriverDebugText, ConstructionNamesTheDriver)
{
    DebugOutputCapture capture;
    auto* driver = new CVantorASIODriver();
    // Checked before the reference calls below, whose Release destroys the driver and writes more
    // texts into the same capture.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CVantorASIODriver"});
    driver->AddRef();
    driver->Release();
}
} // namespace
