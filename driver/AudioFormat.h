#pragma once
// The stream's format record: the Windows wave-format description of the
// samples (the first ten fields, in WAVEFORMATEXTENSIBLE's order and widths),
// a table of channel positions and a flag word. SetFormat rebuilds it as a
// whole and derives every dependent field; the driver's createBuffers also
// writes the speaker mask of the channel count on its own (the channel table
// is left as SetFormat made it).
#include <windows.h>

#include <cstddef>
#include <cstdint>

// One channel position. Position codes: 1 mono, 2 front left, 3 front right,
// 4 front centre, 5 low-frequency effects, 6 side left, 7 side right, 8 back
// left, 9 back right, 10 back centre; from 13 up further numbered channels;
// 0 unplaced.
struct AudioChannelEntry
{
    int32_t position;
    bool enabled;
    float level;

    bool operator==(const AudioChannelEntry&) const = default;
};

struct AudioFormat
{
    // Format tags.
    static constexpr uint16_t kTagPcm = 0x0001;
    static constexpr uint16_t kTagIeeeFloat = 0x0003;
    static constexpr uint16_t kTagExtensible = 0xFFFE;
    static constexpr uint16_t kExtensibleExtraSize = 22;

    // Request word of SetFormat: bits per sample in the low 16 bits, flags above.
    static constexpr uint32_t kRequestBitsMask = 0xFFFF;
    static constexpr uint32_t kRequestNeverFloat = 0x10000;
    static constexpr uint32_t kRequestMarkA = 0x20000;    // copied to kFlagMarkA
    static constexpr uint32_t kRequestReduce4 = 0x40000;  // valid bits 4 fewer (bits >= 8)
    static constexpr uint32_t kRequestReduce8 = 0x80000;  // 8 fewer (bits > 8)
    static constexpr uint32_t kRequestReduce12 = 0x100000; // 12 fewer (bits >= 16)
    static constexpr uint32_t kRequestReduce14 = 0x200000; // 14 fewer (bits >= 16)
    static constexpr uint32_t kRequestReduce16 = 0x400000; // 16 fewer (bits > 16)
    static constexpr uint32_t kRequestMarkB = 0x800000;   // copied to kFlagMarkB

    // Flag word. Bits other than these are never touched by SetFormat.
    static constexpr uint32_t kFlagIntegerSamples = 0x4;
    static constexpr uint32_t kFlagMarkA = 0x8;
    static constexpr uint32_t kFlagMarkB = 0x10;

    static constexpr std::size_t kChannelTableSize = 64;

    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extraSize = 0;
    uint16_t validBitsPerSample = 0;
    uint32_t channelMask = 0;
    GUID subFormat = {};
    AudioChannelEntry channelTable[kChannelTableSize] = {};
    uint32_t flags = 0;

    // Rebuilds the record. `request`: bits per sample and request flags as above.
    void SetFormat(uint32_t request, uint32_t rate, uint16_t channelCount, uint32_t mask,
                   bool extensible, const GUID& requestedSubFormat);

    // Fills the channel table from the channel count and `mask`.
    void BuildChannelTable(uint32_t mask);

    bool IsExtensible() const { return formatTag == kTagExtensible; }

    bool operator==(const AudioFormat&) const = default;
};

// Sub-format identifiers of the wave-format family
// {000000XX-0000-0010-8000-00AA00389B71}.
GUID AudioSubFormat(uint32_t firstField);
inline constexpr uint32_t kSubFormatPcm = 0x01;
inline constexpr uint32_t kSubFormatIeeeFloat = 0x03;
inline constexpr uint32_t kSubFormatMuLaw = 0x07;     // tag 7
inline constexpr uint32_t kSubFormatMpeg = 0x50;      // tag 0x50
inline constexpr uint32_t kSubFormatAc3Spdif = 0x92;  // tag 0x92

// The first ten fields are laid out as the system's wave-format record.
static_assert(offsetof(AudioFormat, channels) == 2);
static_assert(offsetof(AudioFormat, sampleRate) == 4);
static_assert(offsetof(AudioFormat, avgBytesPerSec) == 8);
static_assert(offsetof(AudioFormat, blockAlign) == 12);
static_assert(offsetof(AudioFormat, bitsPerSample) == 14);
static_assert(offsetof(AudioFormat, extraSize) == 16);
static_assert(offsetof(AudioFormat, validBitsPerSample) == 18);
static_assert(offsetof(AudioFormat, channelMask) == 20);
static_assert(offsetof(AudioFormat, subFormat) == 24);
static_assert(offsetof(AudioFormat, channelTable) == 40);
