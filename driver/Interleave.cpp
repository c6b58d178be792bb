// The interleave of one half of every channel buffer into the "data"
// payload, with SSE2 paths for the common channel counts.
#include "driver/Interleave.h"

#include <emmintrin.h>

#include <cstring>

namespace
{
// Words are moved as integers only: a float load or store could quiet a
// signalling NaN or flush a denormal on the way.
inline __m128i Load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Channel counts that are a multiple of 4: four frames at a time, each group
// of four channels is a 4x4 transpose of 32-bit lanes. The payload is written
// in order, a whole four-frame row of every group after the other.
void InterleaveGroupsOf4(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    const size_t frameBytes = static_cast<size_t>(channels) * 4;
    const int blocked = frames & ~3;
    for (int f = 0; f < blocked; f += 4)
    {
        const size_t sourceOffset = static_cast<size_t>(f) * 4;
        uint8_t* row = payload + static_cast<size_t>(f) * frameBytes;
        for (int ch = 0; ch < channels; ch += 4, row += 16)
        {
            const __m128i a = Load4(sources[ch] + sourceOffset);
            const __m128i b = Load4(sources[ch + 1] + sourceOffset);
            const __m128i c = Load4(sources[ch + 2] + sourceOffset);
            const __m128i d = Load4(sources[ch + 3] + sourceOffset);
            const __m128i ab01 = _mm_unpacklo_epi32(a, b); // a0 b0 a1 b1
            const __m128i ab23 = _mm_unpackhi_epi32(a, b); // a2 b2 a3 b3
            const __m128i cd01 = _mm_unpacklo_epi32(c, d);
            const __m128i cd23 = _mm_unpackhi_epi32(c, d);
            Store4(row, _mm_unpacklo_epi64(ab01, cd01));
            Store4(row + frameBytes, _mm_unpackhi_epi64(ab01, cd01));
            Store4(row + 2 * frameBytes, _mm_unpacklo_epi64(ab23, cd23));
            Store4(row + 3 * frameBytes, _mm_unpackhi_epi64(ab23, cd23));
        }
    }
    for (int f = blocked; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(payload + static_cast<size_t>(f) * frameBytes + static_cast<size_t>(ch) * 4,
                        sources[ch] + static_cast<size_t>(f) * 4, 4);
}

// Two channels: four frames of each source make two rows of pairs.
void InterleavePair(uint8_t* payload, const uint8_t* left, const uint8_t* right, int frames)
{
    const int blocked = frames & ~3;
    for (int f = 0; f < blocked; f += 4)
    {
        const __m128i a = Load4(left + static_cast<size_t>(f) * 4);
        const __m128i b = Load4(right + static_cast<size_t>(f) * 4);
        uint8_t* row = payload + static_cast<size_t>(f) * 8;
        Store4(row, _mm_unpacklo_epi32(a, b));
        Store4(row + 16, _mm_unpackhi_epi32(a, b));
    }
    for (int f = blocked; f < frames; ++f)
    {
        std::memcpy(payload + static_cast<size_t>(f) * 8, left + static_cast<size_t>(f) * 4, 4);
        std::memcpy(payload + static_cast<size_t>(f) * 8 + 4, right + static_cast<size_t>(f) * 4, 4);
    }
}

// Any count, and sources that may be null: a run of frames at a time, one
// channel after the other within it, so the sources are read in order and
// the run of the payload stays in cache.
void InterleaveGeneric(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    constexpr int kRunFrames = 256;
    const size_t frameBytes = static_cast<size_t>(channels) * 4;
    for (int first = 0; first < frames; first += kRunFrames)
    {
        const int count = frames - first < kRunFrames ? frames - first : kRunFrames;
        uint8_t* run = payload + static_cast<size_t>(first) * frameBytes;
        for (int ch = 0; ch < channels; ++ch)
        {
            if (sources[ch] == nullptr)
                continue;
            const uint8_t* source = sources[ch] + static_cast<size_t>(first) * 4;
            uint8_t* target = run + static_cast<size_t>(ch) * 4;
            for (int f = 0; f < count; ++f, source += 4, target += frameBytes)
                std::memcpy(target, source, 4);
        }
    }
}
} // namespace

void InterleaveHalf(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    if (payload == nullptr || channels <= 0 || channels > kMaxInterleavedChannels || frames <= 0)
        return;
    // The fast paths write every word, so a null source (whose words stay as
    // they are) takes the generic loop.
    bool allPresent = true;
    for (int ch = 0; ch < channels; ++ch)
        allPresent = allPresent && sources[ch] != nullptr;
    if (!allPresent)
        InterleaveGeneric(payload, sources, channels, frames);
    else if (channels == 1)
        std::memcpy(payload, sources[0], static_cast<size_t>(frames) * 4);
    else if (channels == 2)
        InterleavePair(payload, sources[0], sources[1], frames);
    else if (channels % 4 == 0)
        InterleaveGroupsOf4(payload, sources, channels, frames);
    else
        InterleaveGeneric(payload, sources, channels, frames);
}
