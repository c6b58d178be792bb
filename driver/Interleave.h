#pragma once
// The steps of the buffer-switch cycle that need no driver state: the
// interleave of one half of every channel buffer into the "data" payload.
#include <cstdint>

// At most this many channels are interleaved (the driver's output count).
inline constexpr int kMaxInterleavedChannels = 16;

// Copies sample word f of sources[ch] to payload word f * channels + ch, for
// every frame f < frames and channel ch < channels (at most 16). Words are
// copied bit for bit; a null source leaves its words as they are (the
// payload is zero-filled beforehand).
void InterleaveHalf(uint8_t* payload, const uint8_t* const* sources, int channels, int frames);
