#pragma once
// The test signal the host tool streams: channel k carries a sine of
// 220 Hz x (k + 1) at a quarter of full scale (-12 dBFS peak), so every
// channel is told apart by its pitch in a spectrogram and by ear.
//
// Each sample is a function of the channel and the absolute frame number
// only (the phase is reduced in integer arithmetic), so the signal never
// drifts and any stretch of it can be generated again exactly.
#include <cstddef>
#include <cstdint>

inline constexpr double kTestToneBaseHz = 220.0;
inline constexpr float kTestToneAmplitude = 0.25f;

// The tone of channel `channel` (0-based), in Hz.
std::uint32_t TestToneFrequency(std::uint32_t channel);

// Sample `frame` of channel `channel` at `sampleRate` Hz (a whole number > 0).
float TestSignalSample(std::uint32_t channel, std::uint64_t frame, std::uint32_t sampleRate);

// Writes `frames` samples of `channel`, from `firstFrame` on, to out[0],
// out[stride], out[2 * stride], ... No allocation: safe on an audio thread.
void FillTestSignal(std::uint32_t channel, std::uint64_t firstFrame, std::size_t frames,
                    std::uint32_t sampleRate, float* out, std::size_t stride = 1);
