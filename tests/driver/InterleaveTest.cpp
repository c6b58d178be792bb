// InterleaveHalf against a word-by-word reference: every channel count, frame
// counts around the four-frame blocks, bit patterns a float copy would alter,
// null sources, unaligned buffers and the words past the end of the half.
#include "driver/Interleave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{
// Signalling and quiet NaNs with payloads, infinities, denormals and
// negative zero: a copy through float registers may change any of them.
constexpr uint32_t kSpecialWords[] = {0x7F800001u, 0x7FBFFFFFu, 0xFF800001u, 0x7FC00001u, 0xFFC12345u,
                                      0x7F800000u, 0xFF800000u, 0x00000001u, 0x807FFFFFu, 0x80000000u};
// Both buffers are filled with this word before the copy, so a word that should have been left
// alone still holds it in the comparison.
constexpr uint32_t kUntouched = 0xA5A55A5Au;

// memcpy instead of a pointer cast: `p` may be unaligned, and the value never passes through a
// float on its way.
uint32_t WordAt(const uint8_t* p, size_t index)
{
    uint32_t w;
    std::memcpy(&w, p + index * 4, 4);
    return w;
}

void PutWord(uint8_t* p, size_t index, uint32_t w) { std::memcpy(p + index * 4, &w, 4); }

// A null source is skipped, not written as zero, so its words keep what the payload held before.
// With 3 channels, frame 2 of channel 1 lands in word 2 * 3 + 1 = 7.
void ReferenceInterleave(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    for (int f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            if (sources[ch] != nullptr)
                PutWord(payload, static_cast<size_t>(f) * channels + ch, WordAt(sources[ch], f));
}

enum class Nulls
{
    None,
    First,
    Every3rd,
    All,
};

struct Case
{
    Nulls nulls;
    // Byte offsets of the sources and the payload from their allocations,
    // so that unaligned loads and stores are exercised too.
    size_t sourceShift;
    size_t payloadShift;
};

// Every3rd starts at channel 1 and goes on with 4, 7 and so on, so channel 0 stays present and a
// single channel has no null source at all.
bool IsNull(Nulls nulls, int ch)
{
    switch (nulls)
    {
    case Nulls::None: return false;
    case Nulls::First: return ch == 0;
    case Nulls::Every3rd: return ch % 3 == 1;
    case Nulls::All: return true;
    }
    return false;
}

TEST(InterleaveHalf, MatchesReferenceForEveryChannelCountAndFrameCount)
{
    const Case cases[] = {
        {Nulls::None, 0, 0}, {Nulls::None, 4, 8}, {Nulls::None, 1, 3},
        {Nulls::First, 0, 0}, {Nulls::Every3rd, 2, 1}, {Nulls::All, 0, 0},
    };
    const int frameCounts[] = {1, 2, 3, 4, 5, 7, 8, 63, 64, 100, 8192};
    // Extra words after the half, which no path may write.
    constexpr size_t kTailWords = 8;
    // The fixed seed gives the same words on every run, so a reported mismatch can be reproduced.
    std::mt19937 random(12345);

    for (const Case& c : cases)
    {
        for (int channels = 1; channels <= kMaxInterleavedChannels; ++channels)
        {
            for (int frames : frameCounts)
            {
                SCOPED_TRACE(::testing::Message() << "channels " << channels << " frames " << frames << " nulls "
                                                  << static_cast<int>(c.nulls) << " shifts " << c.sourceShift
                                                  << "/" << c.payloadShift);
                // Owns the bytes that `sources` points into. Each inner vector is sized before its
                // pointer is taken and not resized afterwards, which keeps the pointers valid
                // through both copies.
                std::vector<std::vector<uint8_t>> storage(static_cast<size_t>(channels));
                const uint8_t* sources[kMaxInterleavedChannels] = {};
                for (int ch = 0; ch < channels; ++ch)
                {
                    std::vector<uint8_t>& s = storage[static_cast<size_t>(ch)];
                    s.resize(static_cast<size_t>(frames) * 4 + c.sourceShift);
                    uint8_t* words = s.data() + c.sourceShift;
                    for (int f = 0; f < frames; ++f)
                    {
                        const uint32_t r = static_cast<uint32_t>(random());
                        // About a quarter of the words are special ones. The index comes from the
                        // bits above the lowest eight, because r is a multiple of 4 here: r % 10
                        // would be even each time and would reach only half of the ten entries.
                        const uint32_t w = r % 4 == 0 ? kSpecialWords[(r >> 8) % std::size(kSpecialWords)] : r;
                        PutWord(words, static_cast<size_t>(f), w);
                    }
                    sources[ch] = IsNull(c.nulls, ch) ? nullptr : words;
                }

                const size_t words = static_cast<size_t>(frames) * channels + kTailWords;
                // Only the payload under test is shifted. The comparison goes by word index, so
                // the reference can stay at the start of its own allocation.
                std::vector<uint8_t> actualStorage(words * 4 + c.payloadShift);
                std::vector<uint8_t> expectedStorage(words * 4);
                uint8_t* actual = actualStorage.data() + c.payloadShift;
                for (size_t i = 0; i < words; ++i)
                {
                    PutWord(actual, i, kUntouched);
                    PutWord(expectedStorage.data(), i, kUntouched);
                }

                InterleaveHalf(actual, sources, channels, frames);
                ReferenceInterleave(expectedStorage.data(), sources, channels, frames);

                size_t mismatches = 0;
                size_t first = 0;
                for (size_t i = 0; i < words; ++i)
                {
                    // Compared as integers: as floats a NaN would differ from itself, and negative
                    // zero would equal zero.
                    if (WordAt(actual, i) != WordAt(expectedStorage.data(), i))
                    {
                        if (mismatches == 0)
                            first = i;
                        ++mismatches;
                    }
                }
                // Stops at the first failing combination and prints one word of it. `first` is
                // meaningful only when something differed.
                ASSERT_EQ(mismatches, 0u) << "first differing word " << first << ": " << std::hex
                                          << WordAt(actual, first) << " instead of "
                                          << WordAt(expectedStorage.data(), first);
            }
        }
    }
}

TEST(InterleaveHalf, RefusesCountsOutsideItsRangeWithoutWriting)
{
    uint8_t source[64] = {1, 2, 3, 4};
    // One pointer more than the permitted maximum, each of them set, so that the case with too
    // many channels has a source for every channel and must be refused for its count alone.
    const uint8_t* sources[kMaxInterleavedChannels + 1] = {};
    for (const uint8_t*& s : sources)
        s = source;
    struct Refused
    {
        int channels;
        int frames;
    };
    // Each row has one count out of range and the other one valid, so neither check can hide
    // behind the other.
    const Refused cases[] = {{0, 4}, {-1, 4}, {kMaxInterleavedChannels + 1, 1}, {4, 0}, {4, -3}};
    for (const Refused& r : cases)
    {
        SCOPED_TRACE(::testing::Message() << "channels " << r.channels << " frames " << r.frames);
        std::vector<uint8_t> payload(4096, 0xEE);
        InterleaveHalf(payload.data(), sources, r.channels, r.frames);
        EXPECT_EQ(payload, std::vector<uint8_t>(4096, 0xEE));
    }
    InterleaveHalf(nullptr, sources, 4, 4); // must simply return
}
} // namespace
