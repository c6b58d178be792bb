// SetFormat derives every field of the format record from one request;
// BuildChannelTable places the channels by count and mask.
#include "driver/AudioFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
// Requests go in through SetFormat, and the resulting record is compared field by field with rows
// worked out by hand; the channel table is also checked on its own by assigning a count and
// calling BuildChannelTable. TableOf condenses a built table into position codes and the entry
// holding level 10, so a layout compares in two checks. Table-driven cases start from a fresh
// AudioFormat, because SetFormat keeps flag bits that are not its own. Two tests reuse one object
// on purpose, to show what a second call clears and what it preserves.
const GUID kNull = {};
const GUID kPcm = AudioSubFormat(kSubFormatPcm);
const GUID kFloat = AudioSubFormat(kSubFormatIeeeFloat);
// Outside the family that AudioSubFormat builds, so no tag can be read from it: the rows expect
// tag 1, or 0xFFFE when extensible, with the GUID itself unchanged.
const GUID kOther = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Makes a failed comparison readable. It prints only the first two bytes of Data4, so GUIDs that
// differ later give the same text; equality still has to be checked with IsEqualGUID.
std::string GuidText(const GUID& g)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%08lX-%04X-%04X-%02X%02X", static_cast<unsigned long>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
    return text;
}

TEST(AudioFormat, SubFormatFamilyHasWaveFormatLayout)
{
    // The argument lands in Data1 and the other fields are the same for the whole family. The
    // first check compares the full GUID for 1, the second only that 0x92 reaches Data1.
    const GUID pcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    EXPECT_TRUE(IsEqualGUID(AudioSubFormat(1), pcm));
    EXPECT_EQ(AudioSubFormat(0x92).Data1, 0x92u);
}

TEST(AudioFormat, SetFormatDerivesEveryField)
{
    // Rows are initialised by position, request first and expected values after, so a field added
    // or moved here shifts the meaning of every row below.
    struct Case
    {
        const char* name;
        uint32_t request;
        uint32_t rate;
        uint16_t channels;
        uint32_t mask;
        bool extensible;
        GUID subFormat;
        // expected
        uint16_t tag;
        // A null request is resolved by sample size: float for 32 and 64 bits, PCM for the other
        // sizes listed. The never-float mark overrides even an explicit float sub-format.
        GUID resultSub;
        // The container size. 20 bits are widened to 24 and 12 to 16, while 1 bit stays 1 instead
        // of growing to a byte.
        uint16_t bits;
        // The bits that carry signal, after any reduction mark: 16 reduced by 4 leaves 12 in a
        // 16-bit container. A reduction applies only when the size exceeds it, so 8 bits with both
        // the 8 and 4 marks skip the first and end at 4.
        uint16_t validBits;
        // Whole container bytes times channels: 20-bit stereo gives 3 * 2 = 6. One bit is less
        // than a byte, so the integer division gives 0.
        uint16_t blockAlign;
        // Taken from bits per frame, not from blockAlign: 1-bit stereo at 64000 Hz gives 2 * 64000
        // / 8 = 16000 although its block align is 0. The product wraps at 32 bits before the
        // division, so 512 * (2^24 + 1) becomes 512, and 512 / 8 = 64.
        uint32_t avgBytes;
        uint16_t extraSize;
        // The requested mask survives only if its number of set bits equals the channel count: 0x3
        // stays for stereo, 0x7 has three bits and becomes 0.
        uint32_t resultMask;
        // The integer mark does not follow the tag: kOther at 32 bits gets tag 1 but no integer
        // mark, while at 16 bits it gets the mark.
        uint32_t flags;
    };
    constexpr uint32_t kInt = AudioFormat::kFlagIntegerSamples;
    const Case cases[] = {
        {"driver default: 32-bit null sub-format is float", 32, 44100, 2, 0, false, kNull,
         3, kFloat, 32, 32, 8, 8 * 44100, 0, 0, 0},
        {"16-bit null sub-format is PCM", 16, 44100, 2, 0, false, kNull,
         1, kPcm, 16, 16, 4, 4 * 44100, 0, 0, kInt},
        {"32 bits with PCM stays integer", 32, 48000, 2, 0, false, kPcm,
         1, kPcm, 32, 32, 8, 8 * 48000, 0, 0, kInt},
        {"32 bits with float sub-format", 32, 48000, 1, 0, false, kFloat,
         3, kFloat, 32, 32, 4, 4 * 48000, 0, 0, 0},
        {"64-bit float", 64, 96000, 2, 0, false, kNull,
         3, kFloat, 64, 64, 16, 16 * 96000, 0, 0, 0},
        {"never-float flag makes 32 bits integer", 32 | AudioFormat::kRequestNeverFloat, 44100, 2,
         0, false, kFloat, 1, kPcm, 32, 32, 8, 8 * 44100, 0, 0, kInt},
        {"20 bits: 24-bit container", 20, 44100, 2, 0, false, kNull,
         1, kPcm, 24, 20, 6, 6 * 44100, 0, 0, kInt},
        {"12 bits: 16-bit container", 12, 8000, 3, 0, false, kNull,
         1, kPcm, 16, 12, 6, 6 * 8000, 0, 0, kInt},
        {"1 bit keeps its container; block align 0", 1, 64000, 2, 0, false, kNull,
         1, kPcm, 1, 1, 0, 2 * 64000 / 8, 0, 0, kInt},
        {"mask with matching bit count stays", 16, 44100, 2, 0x3, false, kNull,
         1, kPcm, 16, 16, 4, 4 * 44100, 0, 0x3, kInt},
        {"mask with too many bits becomes 0", 16, 44100, 2, 0x7, false, kNull,
         1, kPcm, 16, 16, 4, 4 * 44100, 0, 0, kInt},
        {"extensible: tag 0xFFFE and extra size 22", 32, 44100, 2, 0x3, true, kNull,
         0xFFFE, kFloat, 32, 32, 8, 8 * 44100, 22, 0x3, 0},
        {"extensible whatever the sub-format", 16, 44100, 2, 0, true, kOther,
         0xFFFE, kOther, 16, 16, 4, 4 * 44100, 22, 0, kInt},
        {"unknown sub-format stays, tag 1", 32, 44100, 2, 0, false, kOther,
         1, kOther, 32, 32, 8, 8 * 44100, 0, 0, 0},
        {"sub-format 0x92 gives tag 0x92", 16, 48000, 2, 0, false, AudioSubFormat(0x92),
         0x92, AudioSubFormat(0x92), 16, 16, 4, 4 * 48000, 0, 0, kInt},
        {"sub-format 7 gives tag 7", 8, 8000, 1, 0, false, AudioSubFormat(7),
         7, AudioSubFormat(7), 8, 8, 1, 8000, 0, 0, kInt},
        {"sub-format 0x50 gives tag 0x50", 16, 32000, 2, 0, false, AudioSubFormat(0x50),
         0x50, AudioSubFormat(0x50), 16, 16, 4, 4 * 32000, 0, 0, kInt},
        {"16 channels", 32, 44100, 16, 0, false, kNull,
         3, kFloat, 32, 32, 64, 64 * 44100, 0, 0, 0},
        // 512 bits per frame times 2^24 + 1 Hz wraps to 512 before the division.
        {"byte rate is computed in 32 bits", 32, 0x01000001u, 16, 0, false, kNull,
         3, kFloat, 32, 32, 64, 64, 0, 0, 0},
        {"reduce by 4", 16 | AudioFormat::kRequestReduce4, 44100, 1, 0, false, kNull,
         1, kPcm, 16, 12, 2, 2 * 44100, 0, 0, kInt},
        {"reduce by 8 needs more than 8 bits", 8 | AudioFormat::kRequestReduce8, 44100, 1, 0,
         false, kNull, 1, kPcm, 8, 8, 1, 44100, 0, 0, kInt},
        {"reduce by 8", 24 | AudioFormat::kRequestReduce8, 44100, 1, 0, false, kNull,
         1, kPcm, 24, 16, 3, 3 * 44100, 0, 0, kInt},
        {"reduce by 12", 24 | AudioFormat::kRequestReduce12, 44100, 1, 0, false, kNull,
         1, kPcm, 24, 12, 3, 3 * 44100, 0, 0, kInt},
        {"reduce by 14", 16 | AudioFormat::kRequestReduce14, 44100, 1, 0, false, kNull,
         1, kPcm, 16, 2, 2, 2 * 44100, 0, 0, kInt},
        {"reduce by 16 needs more than 16 bits", 16 | AudioFormat::kRequestReduce16, 44100, 1, 0,
         false, kNull, 1, kPcm, 16, 16, 2, 2 * 44100, 0, 0, kInt},
        {"first applicable reduction wins", 8 | AudioFormat::kRequestReduce8
                                                | AudioFormat::kRequestReduce4,
         44100, 1, 0, false, kNull, 1, kPcm, 8, 4, 1, 44100, 0, 0, kInt},
        {"request marks copied to flags",
         32 | AudioFormat::kRequestMarkA | AudioFormat::kRequestMarkB, 44100, 2, 0, false, kNull,
         3, kFloat, 32, 32, 8, 8 * 44100, 0, 0,
         AudioFormat::kFlagMarkA | AudioFormat::kFlagMarkB},
        {"no channels", 32, 44100, 0, 0, false, kNull,
         3, kFloat, 32, 32, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // A new record per row, so no flag or table entry from the previous row can hide a field
        // that SetFormat failed to write.
        AudioFormat format;
        format.SetFormat(c.request, c.rate, c.channels, c.mask, c.extensible, c.subFormat);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format.formatTag, c.tag);
        EXPECT_EQ(GuidText(format.subFormat), GuidText(c.resultSub));
        // Covers the six bytes of Data4 that the text comparison above leaves out.
        EXPECT_TRUE(IsEqualGUID(format.subFormat, c.resultSub));
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.sampleRate, c.rate);
        EXPECT_EQ(format.bitsPerSample, c.bits);
        EXPECT_EQ(format.validBitsPerSample, c.validBits);
        EXPECT_EQ(format.blockAlign, c.blockAlign);
        EXPECT_EQ(format.avgBytesPerSec, c.avgBytes);
        EXPECT_EQ(format.extraSize, c.extraSize);
        EXPECT_EQ(format.channelMask, c.resultMask);
        // Compares the whole word, which also requires a fresh record to start without foreign
        // bits, since SetFormat would keep them.
        EXPECT_EQ(format.flags, c.flags);
    }
}

TEST(AudioFormat, SetFormatLeavesForeignFlagBitsAndClearsItsOwn)
{
    AudioFormat format;
    // The marks are set beforehand but not requested below, so they must disappear, while the top
    // and bottom bits belong to nobody here and must survive.
    format.flags = 0x80000001u | AudioFormat::kFlagMarkA | AudioFormat::kFlagMarkB;
    format.SetFormat(16, 44100, 2, 0, false, kNull);
    EXPECT_EQ(format.flags, 0x80000001u | AudioFormat::kFlagIntegerSamples);
    // Same object again: the integer mark left by the 16-bit call has to be cleared by the float
    // one.
    format.SetFormat(32, 44100, 2, 0, false, kNull);
    EXPECT_EQ(format.flags, 0x80000001u);
}

TEST(AudioFormat, SetFormatRebuildsTheWholeChannelTable)
{
    AudioFormat format;
    format.SetFormat(32, 44100, 16, 0, false, kNull);
    // Proves that the 16-channel call filled the last entry; otherwise the emptiness checks after
    // the stereo call would pass without showing anything.
    ASSERT_TRUE(format.channelTable[15].enabled);
    format.SetFormat(32, 44100, 2, 0, false, kNull);
    for (std::size_t i = 2; i < AudioFormat::kChannelTableSize; ++i)
    {
        EXPECT_FALSE(format.channelTable[i].enabled) << i;
        EXPECT_EQ(format.channelTable[i].position, 0) << i;
    }
}

struct Layout
{
    std::vector<int32_t> codes; // entries 0 .. N-1
    int lfeEntry;               // entry with level 10, or -1
};

// Sets only the count and skips SetFormat, so a mask reaches the table without the bit-count
// check. Seven channels with 0x60F (six bits) can be tested only this way, as SetFormat would turn
// that mask into 0. Checks here are EXPECT because ASSERT needs a function returning void.
Layout TableOf(uint16_t channels, uint32_t mask)
{
    AudioFormat format;
    format.channels = channels;
    format.BuildChannelTable(mask);
    Layout layout{{}, -1};
    for (std::size_t i = 0; i < AudioFormat::kChannelTableSize; ++i)
    {
        const AudioChannelEntry& entry = format.channelTable[i];
        if (i < channels)
        {
            EXPECT_TRUE(entry.enabled) << "entry " << i << " of " << channels;
            layout.codes.push_back(entry.position);
        }
        else
        {
            EXPECT_FALSE(entry.enabled) << "entry " << i << " of " << channels;
            EXPECT_EQ(entry.position, 0) << "entry " << i << " of " << channels;
        }
        // A level is either exactly 10 or exactly 0; the else branch fails on anything between.
        if (entry.level == 10.0f)
        {
            // Must run before the assignment: a value other than -1 means an earlier entry already
            // carried the level.
            EXPECT_EQ(layout.lfeEntry, -1) << "two entries with the low-frequency level";
            layout.lfeEntry = static_cast<int>(i);
        }
        else
        {
            EXPECT_EQ(entry.level, 0.0f) << "entry " << i << " of " << channels;
        }
    }
    return layout;
}

TEST(AudioFormat, BuildChannelTablePlacesChannelsByCountAndMask)
{
    struct Case
    {
        uint16_t channels;
        uint32_t mask;
        std::vector<int32_t> codes;
        int lfeEntry;
    };
    // Count alone does not decide the layout: the third of three channels is 4 with mask 0x7 but 5
    // with 0 or 0xB. Seven channels put code 10 before 6 and 7 with 0x70F, and last otherwise.
    // Code 5 does not imply the level either: it has it on entry 3, but not on entry 2 of three
    // channels.
    const Case cases[] = {
        {0, 0, {}, -1},
        {1, 0, {1}, -1},
        {2, 0x3, {2, 3}, -1},
        {3, 0x7, {2, 3, 4}, -1},
        {3, 0, {2, 3, 5}, -1},
        {3, 0xB, {2, 3, 5}, -1},
        {4, 0xF, {2, 3, 4, 5}, 3},
        {4, 0x33, {2, 3, 6, 7}, -1},
        {4, 0, {2, 3, 6, 7}, -1},
        {5, 0x607, {2, 3, 4, 6, 7}, -1},
        {6, 0x60F, {2, 3, 4, 5, 6, 7}, 3},
        {6, 0, {2, 3, 4, 5, 6, 7}, 3},
        {7, 0x70F, {2, 3, 4, 5, 10, 6, 7}, 3},
        {7, 0x60F, {2, 3, 4, 5, 6, 7, 10}, 3},
        {7, 0, {2, 3, 4, 5, 6, 7, 10}, 3},
        {8, 0x63F, {2, 3, 4, 5, 8, 9, 6, 7}, 3},
        {10, 0, {2, 3, 4, 5, 8, 9, 6, 7, 13, 14}, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, mask 0x" << std::hex << c.mask);
        const Layout layout = TableOf(c.channels, c.mask);
        EXPECT_EQ(layout.codes, c.codes);
        EXPECT_EQ(layout.lfeEntry, c.lfeEntry);
    }
}

TEST(AudioFormat, LargeLayoutsNumberUpTo31ThenLeaveUnplacedAndStopAt64)
{
    // The counts lie at the numbering limit, beyond it, at the 64-entry cap and past the cap; 70
    // must behave like 64.
    for (uint16_t channels : {uint16_t{32}, uint16_t{40}, uint16_t{64}, uint16_t{70}})
    {
        AudioFormat format;
        format.channels = channels;
        format.BuildChannelTable(0);
        const std::size_t stored = channels < 64 ? channels : 64;
        // Starts at 8 because the first eight entries follow the fixed layouts rather than index
        // plus 5.
        for (std::size_t i = 8; i < AudioFormat::kChannelTableSize; ++i)
        {
            // Entry 8 gets 13 and entry 31 gets 36. Entry 32 of 40 gets position 0 yet is still
            // enabled, so position 0 alone does not mean an unused entry.
            const int32_t expected = i < stored && i <= 31 ? static_cast<int32_t>(i) + 5 : 0;
            EXPECT_EQ(format.channelTable[i].position, expected) << channels << " ch, entry " << i;
            EXPECT_EQ(format.channelTable[i].enabled, i < stored) << channels << " ch, entry " << i;
        }
    }
}

TEST(AudioFormat, SixChannelsCarryTheLowFrequencyLevelOnTheFourthEntry)
{
    AudioFormat format;
    // 0x60F has six bits for six channels, so it passes the count check and reaches the table.
    format.SetFormat(32, 48000, 6, 0x60F, false, kNull);
    EXPECT_EQ(format.channelMask, 0x60Fu);
    EXPECT_EQ(format.channelTable[3].position, 5);
    EXPECT_EQ(format.channelTable[3].level, 10.0f);
}

TEST(AudioFormat, SetFormatBuildsTheTableFromTheResultingMask)
{
    // Mask 0xF has four bits: kept, and it selects the front layout.
    AudioFormat kept;
    kept.SetFormat(16, 44100, 4, 0xF, false, kNull);
    // With mask 0 this entry would be 6, so 4 shows that the mask was used.
    EXPECT_EQ(kept.channelTable[2].position, 4);
    // Mask 0x7 with three bits for three channels selects the centre.
    AudioFormat three;
    three.SetFormat(16, 44100, 3, 0x7, false, kNull);
    EXPECT_EQ(three.channelTable[2].position, 4);
    // A mask that does not fit the count is dropped before the table is built.
    AudioFormat dropped;
    dropped.SetFormat(16, 44100, 3, 0xF, false, kNull);
    EXPECT_EQ(dropped.channelMask, 0u);
    // 5 is the answer for three channels with mask 0, which shows the table was not built with the
    // centre that 0x7 selects.
    EXPECT_EQ(dropped.channelTable[2].position, 5);
}
} // namespace
