// The registered driver driven by a host built on JUCE, the way JUCE-based
// DAWs and plugin hosts drive ASIO: JUCE's ASIO device type scans the
// registry, creates "Vantor Calyx 32", opens it at the rate and size the user
// picked and streams; the AudioDeviceManager sets a device up as an
// application's audio settings do. Every stream must reach the reference
// player at the rate the host asked, frame for frame, and JUCE must never
// restart the device by itself (it restarts on a driver's rate-change,
// reset, resync or buffer-size message, half a second later, at the rate a
// fresh driver object starts with).
#include "driver/DriverIdentity.h"
#include "driver/DriverSettings.h"
#include "tests/chost/PanelWindows.h"
#include "tests/hosttool/HostToolTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kOutputs = 16;
// Longer than JUCE's 500 ms between a driver's reset request and the restart.
constexpr DWORD kStreamMs = 1500;
constexpr DWORD kClosedWaitMs = 10000;
const char* const kDeviceName = "Vantor Calyx 32";

// Every sample names its channel and its frame within the stream:
// ((channel + 1) * 2^19 + frame) / 2^24, exact in a float and below 1.0 for
// 16 channels and frames below 2^19 (more than five seconds at 96 kHz).
constexpr int kFrameBits = 19;
constexpr int64_t kMaxNamedFrames = int64_t{1} << kFrameBits;

float NamedSample(int channel, int64_t frame)
{
    const uint32_t word = (static_cast<uint32_t>(channel + 1) << kFrameBits) |
                          (static_cast<uint32_t>(frame) & static_cast<uint32_t>(kMaxNamedFrames - 1));
    return static_cast<float>(word) / 16777216.0f;
}

uint32_t Bits(float value)
{
    uint32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// What one stream looked like from the callback's side.
struct StreamSeen
{
    double rate = 0.0;
    int bufferSize = 0;
    std::atomic<int64_t> frames{0};
};

// An application's audio callback: it writes the naming signal to every
// output and counts how often JUCE (re)starts it.
class NamingCallback final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int kMaxStreams = 16;

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        const int index = starts_.load();
        if (index < kMaxStreams)
        {
            streams_[index].rate = device->getCurrentSampleRate();
            streams_[index].bufferSize = device->getCurrentBufferSizeSamples();
            streams_[index].frames.store(0);
        }
        starts_.store(index + 1);
    }

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        const int index = starts_.load() - 1;
        if (index < 0 || index >= kMaxStreams)
            return;
        StreamSeen& stream = streams_[index];
        const int64_t first = stream.frames.load(std::memory_order_relaxed);
        for (int channel = 0; channel < numOutputs; ++channel)
            if (outputs[channel] != nullptr)
                for (int i = 0; i < numSamples; ++i)
                    outputs[channel][i] = NamedSample(channel, first + i);
        stream.frames.store(first + numSamples);
        if (numOutputs != kOutputs)
            otherWidths_.fetch_add(1);
    }

    void audioDeviceStopped() override { stops_.fetch_add(1); }

    int Starts() const { return starts_.load(); }
    int Stops() const { return stops_.load(); }
    int OtherWidths() const { return otherWidths_.load(); }
    const StreamSeen& Stream(int index) const { return streams_[index]; }

private:
    std::array<StreamSeen, kMaxStreams> streams_;
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
    std::atomic<int> otherWidths_{0};
};

// JUCE's ASIO device type tells its listeners after each restart it made.
class RestartCounter final : public juce::AudioIODeviceType::Listener
{
public:
    void audioDeviceListChanged() override { ++count; }
    int count = 0;
};

// Runs this thread's messages (JUCE's timers and asynchronous calls) for
// `ms`, sleeping in between.
void RunMessagesFor(DWORD ms)
{
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;)
    {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= end)
            return;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// JUCE's message thread is this test program's main thread, for all tests.
class JuceMessageThread final : public ::testing::Environment
{
public:
    void SetUp() override { juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};
[[maybe_unused]] ::testing::Environment* const g_juceMessageThread =
    ::testing::AddGlobalTestEnvironment(new JuceMessageThread);

std::string Joined(const juce::StringArray& texts)
{
    return texts.joinIntoString(", ").toStdString();
}

void PrintDeviceAnswers(juce::AudioIODevice& device)
{
    const juce::Array<double> rates = device.getAvailableSampleRates();
    const juce::Array<int> sizes = device.getAvailableBufferSizes();
    std::printf("JUCE device \"%s\" (type %s)\n", device.getName().toRawUTF8(), device.getTypeName().toRawUTF8());
    std::printf("  outputs: %s\n", Joined(device.getOutputChannelNames()).c_str());
    std::printf("  inputs: %d\n", device.getInputChannelNames().size());
    juce::StringArray rateTexts;
    for (const double rate : rates)
        rateTexts.add(juce::String(static_cast<int>(rate)));
    std::printf("  rates (Hz): %s\n", Joined(rateTexts).c_str());
    if (!sizes.isEmpty())
        std::printf("  buffer sizes: %d from %d to %d, default %d\n", sizes.size(), sizes.getFirst(), sizes.getLast(),
                    device.getDefaultBufferSize());
    std::fflush(stdout);
}

void PrintStream(juce::AudioIODevice& device)
{
    std::printf("  stream: %.0f Hz, %d frames, %d bits, latency in %d out %d, xruns %d, outputs %s\n",
                device.getCurrentSampleRate(), device.getCurrentBufferSizeSamples(), device.getCurrentBitDepth(),
                device.getInputLatencyInSamples(), device.getOutputLatencyInSamples(), device.getXRunCount(),
                device.getActiveOutputChannels().toString(2).toRawUTF8());
    std::fflush(stdout);
}

// One capture the player wrote, by its client (driver link) and number.
struct Capture
{
    int client = 0;
    int number = 0;
    standin::WavFile wav;
};

std::string Hex(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
    return text;
}

// A capture against the stream that made it: silence while JUCE had no
// callback installed, then every frame the callback wrote, in order. After
// them each frame is silence or the frame two buffers earlier: while JUCE
// closes the device it lets switches pass without touching the halves, so a
// half goes out again as it was (as a sound card would play it).
::testing::AssertionResult HoldsTheNamedFrames(const standin::WavFile& wav, int64_t framesSent, int bufferSize)
{
    if (wav.channels != kOutputs || wav.bitsPerSample != 32)
        return ::testing::AssertionFailure() << wav.channels << " channels of " << wav.bitsPerSample << " bits";
    const size_t frames = wav.samples.size() / kOutputs;
    const auto frameAt = [&](size_t frame) { return wav.samples.begin() + frame * kOutputs; };
    const auto silent = [&](size_t frame) {
        return std::all_of(frameAt(frame), frameAt(frame + 1), [](uint32_t word) { return word == 0; });
    };
    size_t first = 0;
    while (first < frames && silent(first))
        ++first;
    const size_t end = first + static_cast<size_t>(framesSent);
    if (framesSent <= 0 || end > frames)
        return ::testing::AssertionFailure() << framesSent << " frames sent, " << frames << " captured, the first "
                                             << first << " silent";
    for (int64_t k = 0; k < framesSent; ++k)
        for (int channel = 0; channel < kOutputs; ++channel)
        {
            const uint32_t got = frameAt(first + static_cast<size_t>(k))[channel];
            if (got != Bits(NamedSample(channel, k)))
                return ::testing::AssertionFailure() << "frame " << k << " channel " << channel << " holds "
                                                     << Hex(got) << ", not " << Hex(Bits(NamedSample(channel, k)))
                                                     << " (named frames from captured frame " << first << ")";
        }
    const size_t twoBuffers = 2 * static_cast<size_t>(bufferSize);
    for (size_t frame = end; frame < frames; ++frame)
        if (!silent(frame) && !std::equal(frameAt(frame), frameAt(frame + 1), frameAt(frame - twoBuffers)))
            return ::testing::AssertionFailure() << "frame " << frame - end << " after the " << framesSent
                                                 << " frames sent is neither silence nor a half sent again: "
                                                 << Hex(frameAt(frame)[0]) << " on channel 0";
    return ::testing::AssertionSuccess();
}

class JuceHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(standin::FindPlayerWindow(), nullptr) << "a player from elsewhere is running";
        ASSERT_EQ(registration_.Result(), S_OK);
        ASSERT_TRUE(player_.Start());
        // The player is a 32-bit program: a 64-bit host streams to it under WoW64.
        BOOL wow64 = FALSE;
        ASSERT_TRUE(IsWow64Process(player_.Handle(), &wow64));
        EXPECT_EQ(wow64 != FALSE, sizeof(void*) == 8);
    }

    juce::AudioIODeviceType* AsioType()
    {
        for (juce::AudioIODeviceType* type : manager_.getAvailableDeviceTypes())
            if (type->getTypeName() == "ASIO")
                return type;
        return nullptr;
    }

    // Once every driver object is gone (each closed its link): the player's
    // captures in the order they were made.
    std::vector<Capture> Captures()
    {
        std::vector<Capture> captures;
        const int links = player_.CountLog(": connected pid=");
        EXPECT_TRUE(player_.WaitForLog(": closed blocks=", kClosedWaitMs, links)) << player_.Log();
        const std::string log = player_.Log();
        const std::string mark = "wav: closed client=";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        {
            Capture capture;
            if (std::sscanf(log.c_str() + at + mark.size(), "%d capture=%d", &capture.client, &capture.number) != 2)
                continue;
            std::string why;
            EXPECT_TRUE(standin::ReadWav(player_.WavPath(capture.client, capture.number), capture.wav, why))
                << "capture " << capture.client << "-" << capture.number << ": " << why;
            captures.push_back(std::move(capture));
        }
        std::sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
            return a.client != b.client ? a.client < b.client : a.number < b.number;
        });
        return captures;
    }

    // The host's streams are the captures of all 16 outputs (JUCE's probe
    // of a new device object streams two channels without a callback).
    void ExpectStreamsReachedThePlayer(const std::vector<double>& rates)
    {
        std::vector<Capture> streams;
        for (Capture& capture : Captures())
        {
            std::printf("  capture %d-%d: %u Hz, %u channels, %zu frames\n", capture.client, capture.number,
                        capture.wav.sampleRate, capture.wav.channels,
                        capture.wav.channels != 0 ? capture.wav.samples.size() / capture.wav.channels : 0);
            if (capture.wav.channels == kOutputs)
                streams.push_back(std::move(capture));
        }
        std::fflush(stdout);
        ASSERT_EQ(streams.size(), rates.size()) << "one capture of all outputs per stream the host made";
        for (size_t i = 0; i < rates.size(); ++i)
        {
            SCOPED_TRACE("stream " + std::to_string(i + 1) + " at " + std::to_string(rates[i]) + " Hz");
            EXPECT_EQ(streams[i].wav.sampleRate, static_cast<uint32_t>(rates[i])) << "the rate the host asked for";
            const StreamSeen& seen = callback_.Stream(static_cast<int>(i));
            const int64_t sent = seen.frames.load();
            ASSERT_LT(sent, kMaxNamedFrames);
            EXPECT_TRUE(HoldsTheNamedFrames(streams[i].wav, sent, seen.bufferSize));
        }
    }

    // Ended in reverse order: the manager closes its device before the
    // player is ended and the driver's entries are removed.
    hosttool_test::DriverRegistration registration_{hosttool_test::ModuleFolder() + kDriverFileName};
    standin::PlayerProcess player_;
    // Declared before the manager: a test that ends early leaves them
    // installed, and the manager closes its device and types first.
    NamingCallback callback_;
    RestartCounter restarts_;
    juce::AudioDeviceManager manager_;
};

// JUCE's ASIO device type, as a host's device menu uses it: scan, create the
// device, open and stream at several rate and size pairs (48 kHz first, as
// JUCE's probe leaves the driver at its constructed 44.1 kHz), close, and
// reopen with another size.
TEST_F(JuceHost, DeviceTypeStreamsEveryRateAndSizeTheHostAsks)
{
    juce::AudioIODeviceType* asio = AsioType();
    ASSERT_NE(asio, nullptr);
    asio->addListener(&restarts_);
    asio->scanForDevices();
    std::printf("JUCE ASIO devices: %s\n", Joined(asio->getDeviceNames()).c_str());
    ASSERT_TRUE(asio->getDeviceNames().contains(kDeviceName));

    struct Step
    {
        double rate;
        int size;
        bool closeFirst;
    };
    const Step steps[] = {{48000.0, 256, false}, {44100.0, 512, false}, {96000.0, 128, false}, {48000.0, 512, true}};
    {
        std::unique_ptr<juce::AudioIODevice> device(asio->createDevice(kDeviceName, kDeviceName));
        ASSERT_NE(device, nullptr);
        PrintDeviceAnswers(*device);
        EXPECT_EQ(device->getOutputChannelNames().size(), kOutputs);
        EXPECT_EQ(device->getInputChannelNames().size(), 0);
        juce::BigInteger outputs;
        outputs.setRange(0, kOutputs, true);
        for (const Step& step : steps)
        {
            SCOPED_TRACE(std::to_string(step.rate) + " Hz, " + std::to_string(step.size) + " frames");
            if (step.closeFirst)
            {
                device->close();
                EXPECT_FALSE(device->isOpen());
            }
            const juce::String error = device->open({}, outputs, step.rate, step.size);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
            EXPECT_EQ(device->getCurrentSampleRate(), step.rate);
            EXPECT_EQ(device->getCurrentBufferSizeSamples(), step.size);
            device->start(&callback_);
            RunMessagesFor(kStreamMs);
            PrintStream(*device);
            EXPECT_EQ(device->getCurrentSampleRate(), step.rate) << "still the rate asked for";
            EXPECT_TRUE(device->isPlaying()) << "still this host's stream";
            device->stop();
        }
        device->close();
    }
    asio->removeListener(&restarts_);
    EXPECT_EQ(restarts_.count, 0) << "JUCE restarted the device by itself";
    EXPECT_EQ(callback_.Starts(), 4) << "one start per stream, none by JUCE";
    EXPECT_EQ(callback_.Stops(), 4);
    EXPECT_EQ(callback_.OtherWidths(), 0);
    for (int i = 0; i < std::min(callback_.Starts(), 4); ++i)
    {
        EXPECT_EQ(callback_.Stream(i).rate, steps[i].rate);
        EXPECT_EQ(callback_.Stream(i).bufferSize, steps[i].size);
    }
    ExpectStreamsReachedThePlayer({48000.0, 44100.0, 96000.0, 48000.0});
}

// The AudioDeviceManager, as an application's audio settings set a device
// up: opened with a preferred setup, then changed with setAudioDeviceSetup.
TEST_F(JuceHost, DeviceManagerSetupStreamsAtTheRateTheHostAsks)
{
    juce::AudioIODeviceType* asio = AsioType();
    ASSERT_NE(asio, nullptr);
    asio->addListener(&restarts_);
    manager_.addAudioCallback(&callback_);

    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.outputDeviceName = kDeviceName;
    preferred.inputDeviceName = kDeviceName;
    preferred.sampleRate = 88200.0;
    preferred.bufferSize = 256;
    preferred.useDefaultInputChannels = false;
    preferred.useDefaultOutputChannels = false;
    preferred.outputChannels.setRange(0, kOutputs, true);
    const juce::String opened = manager_.initialise(0, kOutputs, nullptr, false, kDeviceName, &preferred);
    ASSERT_TRUE(opened.isEmpty()) << opened.toStdString();
    juce::AudioIODevice* device = manager_.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getName(), juce::String(kDeviceName));
    EXPECT_EQ(device->getCurrentSampleRate(), 88200.0);
    EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256);
    RunMessagesFor(kStreamMs);
    PrintStream(*device);

    juce::AudioDeviceManager::AudioDeviceSetup setup = manager_.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    setup.bufferSize = 128;
    const juce::String changed = manager_.setAudioDeviceSetup(setup, true);
    ASSERT_TRUE(changed.isEmpty()) << changed.toStdString();
    device = manager_.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    RunMessagesFor(kStreamMs);
    PrintStream(*device);
    const juce::AudioDeviceManager::AudioDeviceSetup after = manager_.getAudioDeviceSetup();
    EXPECT_EQ(after.sampleRate, 48000.0);
    EXPECT_EQ(after.bufferSize, 128);
    EXPECT_EQ(after.outputChannels.countNumberOfSetBits(), kOutputs);

    manager_.removeAudioCallback(&callback_);
    manager_.closeAudioDevice();
    asio->removeListener(&restarts_);
    EXPECT_EQ(restarts_.count, 0) << "JUCE restarted the device by itself";
    EXPECT_EQ(callback_.Starts(), 2) << "one start per setup, none by JUCE";
    EXPECT_EQ(callback_.OtherWidths(), 0);
    if (callback_.Starts() >= 2)
    {
        EXPECT_EQ(callback_.Stream(0).rate, 88200.0);
        EXPECT_EQ(callback_.Stream(1).rate, 48000.0);
        EXPECT_EQ(callback_.Stream(1).bufferSize, 128);
    }
    ExpectStreamsReachedThePlayer({88200.0, 48000.0});
}

// The user's driver settings, none stored while the test runs and none after.
class NoStoredSettings
{
public:
    NoStoredSettings() { Clear(); }
    ~NoStoredSettings() { Clear(); }
    NoStoredSettings(const NoStoredSettings&) = delete;
    NoStoredSettings& operator=(const NoStoredSettings&) = delete;

private:
    static void Clear() { RegDeleteKeyW(HKEY_CURRENT_USER, DriverSettings::kKey); }
};

// A host that takes the buffer size from the driver's preferred size and
// sends the user to the driver's panel to change it: JUCE's
// showControlPanel, with 256 frames chosen and OK pressed from another
// thread. The driver asks for a reset once the panel has closed, and JUCE's
// own reset path (half a second later) reopens the device at the new
// preferred size with a fresh driver object; both streams reach the player
// whole.
TEST_F(JuceHost, ControlPanelSizeReopensTheDeviceThroughJucesReset)
{
    const NoStoredSettings noSettings;
    juce::AudioIODeviceType* asio = AsioType();
    ASSERT_NE(asio, nullptr);
    asio->addListener(&restarts_);
    asio->scanForDevices();
    {
        std::unique_ptr<juce::AudioIODevice> device(asio->createDevice(kDeviceName, kDeviceName));
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->hasControlPanel());
        EXPECT_EQ(device->getDefaultBufferSize(), 512);
        juce::BigInteger outputs;
        outputs.setRange(0, kOutputs, true);
        const juce::String error = device->open({}, outputs, 44100.0, 512);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        device->start(&callback_);
        RunMessagesFor(kStreamMs);

        bool found = false;
        bool chosen = false;
        std::thread user([&] {
            const HWND panel = VnFindPanel(10000);
            found = panel != nullptr;
            chosen = found && VnChoosePanelSize(panel, L"256 frames") != 0 && VnPressPanelButton(panel, L"OK") != 0;
        });
        device->showControlPanel();
        user.join();
        EXPECT_TRUE(found) << "no panel of \"Vantor Calyx 32\" appeared";
        EXPECT_TRUE(chosen) << "256 frames could not be chosen";
        RunMessagesFor(kStreamMs);
        PrintStream(*device);
        EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256) << "reopened at the size chosen in the panel";
        EXPECT_EQ(device->getCurrentSampleRate(), 44100.0);
        EXPECT_TRUE(device->isPlaying()) << "JUCE restarted the stream after its reset";
        device->stop();
        device->close();
    }
    asio->removeListener(&restarts_);
    EXPECT_EQ(restarts_.count, 1) << "one reset, by JUCE, after the driver's request";
    ASSERT_EQ(callback_.Starts(), 2) << "the stream before the panel and the one JUCE's reset made";
    EXPECT_EQ(callback_.Stream(0).bufferSize, 512);
    EXPECT_EQ(callback_.Stream(1).bufferSize, 256);
    ExpectStreamsReachedThePlayer({44100.0, 44100.0});
}
} // namespace
