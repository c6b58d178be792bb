/*
 * Turns one packed request into a consistent wave-format record, then lays the channels out as
 * speaker positions. The work runs in dependency order: the sample type and valid bits come from
 * the requested depth, the frame size and byte rate from the rounded container, and the tag from
 * the settled sub-format. The table builder takes its count from the record and not from an
 * argument, so the channel count must be stored before it runs.
 */
#include "driver/AudioFormat.h"

#include <bit>
#include <initializer_list>

namespace
{
constexpr GUID kNullGuid = {};

// Position codes of the channel table.
constexpr int32_t kMono = 1;
constexpr int32_t kFrontLeft = 2;
constexpr int32_t kFrontRight = 3;
constexpr int32_t kFrontCentre = 4;
constexpr int32_t kLowFrequency = 5;
constexpr int32_t kSideLeft = 6;
constexpr int32_t kSideRight = 7;
constexpr int32_t kBackLeft = 8;
constexpr int32_t kBackRight = 9;
constexpr int32_t kBackCentre = 10;
// Entries 8 to 31 of a larger layout are numbered from 13 up (index + 5);
// entries from 32 on are left unplaced.
constexpr int32_t kNumberedOffset = 5;
constexpr std::size_t kLastNumberedEntry = 31;

constexpr float kLowFrequencyLevel = 10.0f;

// Standard speaker masks that select a layout variant.
constexpr uint32_t kMaskThreeFront = 0x7;   // front left, right, centre
constexpr uint32_t kMaskQuadWithLfe = 0xF;  // front left, right, centre, low frequency
constexpr uint32_t kMaskBackTrio = 0x700;   // back centre, side left, side right

bool SameGuid(const GUID& a, const GUID& b)
{
    return IsEqualGUID(a, b) != FALSE;
}
} // namespace

// Only the first field varies within the family, and its low 16 bits equal the plain format tag,
// which lets SetFormat cast the same constants to tags.
GUID AudioSubFormat(uint32_t firstField)
{
    return GUID{firstField, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

void AudioFormat::SetFormat(uint32_t request, uint32_t rate, uint16_t channelCount, uint32_t mask,
                            bool extensible, const GUID& requestedSubFormat)
{
    const uint16_t bits = static_cast<uint16_t>(request & kRequestBitsMask);
    const GUID pcm = AudioSubFormat(kSubFormatPcm);
    const GUID ieeeFloat = AudioSubFormat(kSubFormatIeeeFloat);

    bool isFloat = false;
    // Any sub-format but PCM, the null one included, means float at 32 or 64 bits. Integer samples
    // of those depths need the PCM sub-format or kRequestNeverFloat.
    if ((request & kRequestNeverFloat) == 0)
        isFloat = !SameGuid(requestedSubFormat, pcm) && (bits == 32 || bits == 64);

    flags &= ~(kFlagIntegerSamples | kFlagMarkA | kFlagMarkB);
    if (!isFloat)
        flags |= kFlagIntegerSamples;
    if (request & kRequestMarkA)
        flags |= kFlagMarkA;
    if (request & kRequestMarkB)
        flags |= kFlagMarkB;

    // At most one reduction applies, the first whose flag and depth both fit. The depth limits
    // keep the later subtraction from wrapping: 16 bits less 14 leaves 2.
    uint16_t reduction = 0;
    if ((request & kRequestReduce4) && bits >= 8)
        reduction = 4;
    else if ((request & kRequestReduce8) && bits > 8)
        reduction = 8;
    else if ((request & kRequestReduce12) && bits >= 16)
        reduction = 12;
    else if ((request & kRequestReduce14) && bits >= 16)
        reduction = 14;
    else if ((request & kRequestReduce16) && bits > 16)
        reduction = 16;

    // The 22 bytes are the valid bits (2), mask (4) and sub-format (16). Those fields are filled
    // in even when the size is 0.
    extraSize = extensible ? kExtensibleExtraSize : 0;

    // Containers are whole bytes, except the 1-bit format.
    uint16_t container = bits;
    // Rounds up, so 20 bits travel in 24 while validBitsPerSample stays 20.
    if (container != 1 && container % 8 != 0)
        container = static_cast<uint16_t>((container / 8 + 1) * 8);
    bitsPerSample = container;

    sampleRate = rate;
    channels = channelCount;
    blockAlign = static_cast<uint16_t>(channels * (container / 8));
    // A 1-bit container gives a block align of 0, so the rate is then counted in bits: two
    // channels make 2 bits per frame. 24-bit stereo at 48000 gives 6 bytes, 48 bits and 288000
    // bytes per second.
    const uint32_t frameBits = blockAlign != 0 ? uint32_t{blockAlign} * 8u
                                               : uint32_t{channels} * uint32_t{container};
    avgBytesPerSec = frameBits * rate / 8u;
    validBitsPerSample = static_cast<uint16_t>(bits - reduction);

    // A mask must name exactly one speaker per channel; 0x3F with two channels becomes 0, which
    // selects the fallback layouts.
    channelMask = static_cast<uint32_t>(std::popcount(mask)) == channels ? mask : 0;
    BuildChannelTable(channelMask);

    // Float asked for at 16 bits ends up as PCM here; other sub-formats pass through unchanged.
    if (SameGuid(requestedSubFormat, kNullGuid) || SameGuid(requestedSubFormat, pcm)
        || SameGuid(requestedSubFormat, ieeeFloat))
        subFormat = isFloat ? ieeeFloat : pcm;
    else
        subFormat = requestedSubFormat;

    if (extensible)
        formatTag = kTagExtensible;
    else if (SameGuid(subFormat, ieeeFloat))
        formatTag = kTagIeeeFloat;
    else if (SameGuid(subFormat, AudioSubFormat(kSubFormatAc3Spdif)))
        formatTag = static_cast<uint16_t>(kSubFormatAc3Spdif);
    else if (SameGuid(subFormat, AudioSubFormat(kSubFormatMuLaw)))
        formatTag = static_cast<uint16_t>(kSubFormatMuLaw);
    else if (SameGuid(subFormat, AudioSubFormat(kSubFormatMpeg)))
        formatTag = static_cast<uint16_t>(kSubFormatMpeg);
    else
        formatTag = kTagPcm;
}

void AudioFormat::BuildChannelTable(uint32_t mask)
{
    // Clearing all entries keeps positions of an earlier, wider layout from surviving, which would
    // also upset the record's equality test.
    for (AudioChannelEntry& entry : channelTable)
        entry = AudioChannelEntry{};

    const std::size_t count = channels;
    std::size_t next = 0;
    auto place = [&](int32_t position) {
        if (next >= kChannelTableSize)
            return;
        AudioChannelEntry& entry = channelTable[next++];
        entry.position = position;
        entry.enabled = true;
        if (position == kLowFrequency)
            entry.level = kLowFrequencyLevel;
    };
    // Codes 5 only carry the low-frequency level in the layouts that mark it;
    // the three-channel layout's fallback code 5 keeps level 0.
    auto placeUnmarked = [&](int32_t position) {
        place(position);
        // Relies on place having just added an entry, which holds for the third of three channels.
        channelTable[next - 1].level = 0.0f;
    };

    switch (count)
    {
    case 0:
        break;
    case 1:
        place(kMono);
        break;
    case 2:
        place(kFrontLeft);
        place(kFrontRight);
        break;
    case 3:
        place(kFrontLeft);
        place(kFrontRight);
        if (mask == kMaskThreeFront)
            place(kFrontCentre);
        else
            placeUnmarked(kLowFrequency);
        break;
    case 4:
        place(kFrontLeft);
        place(kFrontRight);
        if (mask == kMaskQuadWithLfe)
        {
            place(kFrontCentre);
            place(kLowFrequency);
        }
        else
        {
            place(kSideLeft);
            place(kSideRight);
        }
        break;
    case 5:
        for (int32_t position : {kFrontLeft, kFrontRight, kFrontCentre, kSideLeft, kSideRight})
            place(position);
        break;
    case 6:
        for (int32_t position :
             {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency, kSideLeft, kSideRight})
            place(position);
        break;
    case 7:
        // Tests only these three bits, so 0x70F matches. The branches differ just in whether the
        // back centre precedes the sides.
        if ((mask & kMaskBackTrio) == kMaskBackTrio)
        {
            for (int32_t position : {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency,
                                     kBackCentre, kSideLeft, kSideRight})
                place(position);
        }
        else
        {
            for (int32_t position : {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency,
                                     kSideLeft, kSideRight, kBackCentre})
                place(position);
        }
        break;
    default:
        for (int32_t position : {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency, kBackLeft,
                                 kBackRight, kSideLeft, kSideRight})
            place(position);
        // The table bound is needed here too: place stops advancing `next` once the table is full,
        // so a count above 64 would loop forever.
        while (next < count && next < kChannelTableSize)
        {
            // Entry 8 gets 13 and entry 31 gets 36; entries 32 to 63 get 0 but are still enabled.
            const int32_t position =
                next <= kLastNumberedEntry ? static_cast<int32_t>(next) + kNumberedOffset : 0;
            place(position);
        }
        break;
    }
}
