#include "TestSignal.h"

#include <cmath>
#include <numbers>

std::uint32_t TestToneFrequency(std::uint32_t channel)
{
    return static_cast<std::uint32_t>(kTestToneBaseHz) * (channel + 1);
}

float TestSignalSample(std::uint32_t channel, std::uint64_t frame, std::uint32_t sampleRate)
{
    if (sampleRate == 0)
        return 0.0f;
    // (f x n) mod rate is the position within the current period in units of
    // 1/rate cycles; exact for any run shorter than 2^64 / f frames.
    const std::uint64_t step = (TestToneFrequency(channel) * (frame % sampleRate)) % sampleRate;
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(step)
                         / static_cast<double>(sampleRate);
    return static_cast<float>(kTestToneAmplitude * std::sin(phase));
}

void FillTestSignal(std::uint32_t channel, std::uint64_t firstFrame, std::size_t frames,
                    std::uint32_t sampleRate, float* out, std::size_t stride)
{
    for (std::size_t i = 0; i < frames; ++i)
        out[i * stride] = TestSignalSample(channel, firstFrame + i, sampleRate);
}
