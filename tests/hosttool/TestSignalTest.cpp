// The test signal: one distinct tone per channel, exact at any frame number.
#include "tools/asiohost/TestSignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{
// Power of `samples` at `frequency` (Goertzel); exact bins when the block is
// one second long and the frequency whole.
double PowerAt(const std::vector<float>& samples, double frequency, double rate)
{
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (float sample : samples)
    {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

std::vector<float> OneSecond(std::uint32_t channel, std::uint32_t rate, std::uint64_t first = 0)
{
    std::vector<float> samples(rate);
    FillTestSignal(channel, first, samples.size(), rate, samples.data());
    return samples;
}

TEST(TestSignal, EveryChannelCarriesItsOwnToneAndNoOther)
{
    struct Case
    {
        std::uint32_t rate;
        std::uint32_t channels; // tones below half the rate
    };
    const Case cases[] = {{44100, 16}, {48000, 16}, {8000, 16}, {96000, 16}};
    for (const Case& c : cases)
    {
        for (std::uint32_t k = 0; k < c.channels; ++k)
        {
            const std::vector<float> samples = OneSecond(k, c.rate);
            const double own = PowerAt(samples, TestToneFrequency(k), c.rate);
            for (std::uint32_t other = 0; other < c.channels; ++other)
            {
                if (other == k)
                    continue;
                EXPECT_GT(own, 1e6 * PowerAt(samples, TestToneFrequency(other), c.rate))
                    << "rate " << c.rate << " channel " << k << " against tone of " << other;
            }

            int rising = 0;
            float peak = 0.0f;
            for (std::size_t n = 1; n < samples.size(); ++n)
            {
                rising += samples[n - 1] < 0.0f && samples[n] >= 0.0f ? 1 : 0;
                peak = std::max(peak, std::fabs(samples[n]));
            }
            // The last rising edge of the second falls on frame `rate`, the next second's first.
            EXPECT_EQ(rising + 1, static_cast<int>(TestToneFrequency(k))) << "rate " << c.rate << " channel " << k;
            EXPECT_LE(peak, kTestToneAmplitude);
            EXPECT_GT(peak, 0.95f * kTestToneAmplitude);
        }
    }
}

TEST(TestSignal, TonesAreSpacedByTheBaseFrequency)
{
    const std::uint32_t expected[][2] = {{0, 220}, {1, 440}, {2, 660}, {7, 1760}, {15, 3520}};
    for (const auto& pair : expected)
        EXPECT_EQ(TestToneFrequency(pair[0]), pair[1]);
}

TEST(TestSignal, DoesNotDriftOverLongStreams)
{
    // Every second repeats the first exactly, also after 2^40 frames
    // (a floating phase accumulator would have drifted away by then).
    for (std::uint32_t rate : {44100u, 48000u, 192000u})
        for (std::uint32_t k : {0u, 5u, 15u})
            for (std::uint64_t frame : {0ull, 12345ull, (1ull << 40) + 777ull})
            {
                const std::uint64_t base = frame % rate;
                EXPECT_EQ(TestSignalSample(k, frame, rate), TestSignalSample(k, base, rate));
                EXPECT_EQ(TestSignalSample(k, frame + rate, rate), TestSignalSample(k, base, rate));
            }
}

TEST(TestSignal, FillWritesEveryStrideThSampleAndNothingBetween)
{
    constexpr std::size_t kChannels = 3;
    constexpr std::size_t kFrames = 100;
    constexpr float kUntouched = 9.0f;
    std::vector<float> interleaved(kFrames * kChannels, kUntouched);
    FillTestSignal(1, 5000, kFrames, 48000, interleaved.data() + 1, kChannels);
    for (std::size_t f = 0; f < kFrames; ++f)
    {
        EXPECT_EQ(interleaved[f * kChannels + 0], kUntouched);
        EXPECT_EQ(interleaved[f * kChannels + 1], TestSignalSample(1, 5000 + f, 48000)) << f;
        EXPECT_EQ(interleaved[f * kChannels + 2], kUntouched);
    }
}
} // namespace
