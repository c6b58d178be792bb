// The ASIO records as a host compiled by MSVC lays them out: every offset and
// size, so that a field moved by a declaration change is caught by name. The
// records that hold pointers differ between 32-bit and 64-bit hosts; each
// build checks the layout of its own target.
#include "driver/AsioTypes.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace
{
#if defined(_WIN64)
// The one number that differs between the builds. Expected pointer offsets are written as
// multiples of it, so a single table serves both targets.
constexpr std::size_t kPointerBytes = 8;
#else
constexpr std::size_t kPointerBytes = 4;
#endif

// One row for either an offset or a size. `actual` is worked out by the compiler from the driver's
// declaration, `expected` is written by hand, and `field` is the text printed on a mismatch.
struct FieldCase
{
    const char* field;
    std::size_t actual;
    std::size_t expected;
};

// Makes the printed name from the same tokens that offsetof measures, so the two cannot drift
// apart. Nested members and array elements work as well: `timeInfo.flags` in ASIOTime is shown as
// "ASIOTime::timeInfo.flags".
#define VN_FIELD(record, member, offset) {#record "::" #member, offsetof(record, member), offset}

TEST(AsioLayout, FieldOffsetsMatchPublishedRecords)
{
    // Nested rows add the offset of the inner record to that of the field in it. In ASIOTime,
    // `timeInfo` starts at 16, so its sample rate is at 16 + 24 = 40 and its flags at 16 + 32 =
    // 48; `timeCode` follows at 16 + 48 = 64, with its flags at 64 + 16 = 80.
    const FieldCase cases[] = {
        VN_FIELD(ASIOSamples, hi, 0),
        VN_FIELD(ASIOSamples, lo, 4),
        VN_FIELD(ASIOTimeStamp, hi, 0),
        VN_FIELD(ASIOTimeStamp, lo, 4),
        VN_FIELD(ASIOTimeCode, speed, 0),
        VN_FIELD(ASIOTimeCode, timeCodeSamples, 8),
        VN_FIELD(ASIOTimeCode, flags, 16),
        VN_FIELD(ASIOTimeCode, future, 20),
        VN_FIELD(ASIOTimeInfo, speed, 0),
        VN_FIELD(ASIOTimeInfo, systemTime, 8),
        VN_FIELD(ASIOTimeInfo, samplePosition, 16),
        VN_FIELD(ASIOTimeInfo, sampleRate, 24),
        VN_FIELD(ASIOTimeInfo, flags, 32),
        VN_FIELD(ASIOTimeInfo, reserved, 36),
        VN_FIELD(ASIOTime, reserved, 0),
        VN_FIELD(ASIOTime, timeInfo, 16),
        VN_FIELD(ASIOTime, timeInfo.sampleRate, 40),
        VN_FIELD(ASIOTime, timeInfo.flags, 48),
        VN_FIELD(ASIOTime, timeCode, 64),
        VN_FIELD(ASIOTime, timeCode.flags, 80),
        VN_FIELD(ASIOClockSource, index, 0),
        VN_FIELD(ASIOClockSource, associatedChannel, 4),
        VN_FIELD(ASIOClockSource, associatedGroup, 8),
        VN_FIELD(ASIOClockSource, isCurrentSource, 12),
        VN_FIELD(ASIOClockSource, name, 16),
        VN_FIELD(ASIOChannelInfo, channel, 0),
        VN_FIELD(ASIOChannelInfo, isInput, 4),
        VN_FIELD(ASIOChannelInfo, isActive, 8),
        VN_FIELD(ASIOChannelInfo, channelGroup, 12),
        VN_FIELD(ASIOChannelInfo, type, 16),
        VN_FIELD(ASIOChannelInfo, name, 20),
        VN_FIELD(ASIOBufferInfo, isInput, 0),
        VN_FIELD(ASIOBufferInfo, channelNum, 4),
        VN_FIELD(ASIOBufferInfo, buffers, 8),
        VN_FIELD(ASIOBufferInfo, buffers[1], 8 + kPointerBytes),
        VN_FIELD(ASIOCallbacks, bufferSwitch, 0),
        VN_FIELD(ASIOCallbacks, sampleRateDidChange, 1 * kPointerBytes),
        VN_FIELD(ASIOCallbacks, asioMessage, 2 * kPointerBytes),
        VN_FIELD(ASIOCallbacks, bufferSwitchTimeInfo, 3 * kPointerBytes),
    };
    // A mismatch does not stop the loop, so one run names each field that moved.
    for (const FieldCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.field;
}

// Offsets alone miss padding at the end of a record, and hosts pass buffer records as an array. A
// wrong size would shift each record after the first.
TEST(AsioLayout, RecordSizesAndAlignmentMatchPublishedRecords)
{
    // ASIOTime adds up to 16 + 48 + 88 = 152 bytes, and two of them to 304. It must be aligned to
    // 8 on 32-bit too, whereas ASIOChannelInfo needs only 4, which is why its size can stay at 52.
    const FieldCase cases[] = {
        {"ASIOSamples", sizeof(ASIOSamples), 8},
        {"ASIOTimeStamp", sizeof(ASIOTimeStamp), 8},
        {"ASIOTimeCode", sizeof(ASIOTimeCode), 88},
        {"ASIOTimeInfo", sizeof(ASIOTimeInfo), 48},
        {"ASIOTime", sizeof(ASIOTime), 152},
        {"ASIOClockSource", sizeof(ASIOClockSource), 48},
        {"ASIOChannelInfo", sizeof(ASIOChannelInfo), 52},
#if defined(_WIN64)
        {"ASIOBufferInfo", sizeof(ASIOBufferInfo), 24},
        {"ASIOCallbacks", sizeof(ASIOCallbacks), 32},
        {"two ASIOBufferInfo records", sizeof(ASIOBufferInfo[2]), 48},
#else
        {"ASIOBufferInfo", sizeof(ASIOBufferInfo), 16},
        {"ASIOCallbacks", sizeof(ASIOCallbacks), 16},
        {"two ASIOBufferInfo records", sizeof(ASIOBufferInfo[2]), 32},
#endif
        {"alignof ASIOBufferInfo", alignof(ASIOBufferInfo), kPointerBytes},
        {"alignof ASIOTime", alignof(ASIOTime), 8},
        {"alignof ASIOChannelInfo", alignof(ASIOChannelInfo), 4},
        {"two ASIOTime records", sizeof(ASIOTime[2]), 304},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST(AsioLayout, ConstantsHavePublishedValues)
{
    // Separate from FieldCase because the error codes are negative and would not fit its unsigned
    // sizes.
    struct Case
    {
        const char* name;
        long actual;
        long expected;
    };
    // The numbers are spelled out because a host has them compiled in: renaming a constant is
    // harmless, changing its value is not. The slot count is the three of IUnknown and 21 more.
    const Case cases[] = {
        {"ASE_OK", ASE_OK, 0},
        {"ASE_SUCCESS", ASE_SUCCESS, 0x3f4847a0},
        {"ASE_NotPresent", ASE_NotPresent, -1000},
        {"ASE_InvalidParameter", ASE_InvalidParameter, -998},
        {"ASE_InvalidMode", ASE_InvalidMode, -997},
        {"ASE_NoClock", ASE_NoClock, -995},
        {"ASIOSTFloat32LSB", ASIOSTFloat32LSB, 19},
        {"kAsioSupportsTimeInfo", kAsioSupportsTimeInfo, 7},
        {"kAsioEnableTimeCodeRead", kAsioEnableTimeCodeRead, 1},
        {"kAsioCanTimeCode", kAsioCanTimeCode, 11},
        {"kSampleRateChanged", static_cast<long>(kSampleRateChanged), 0x10},
        {"kClockSourceChanged", static_cast<long>(kClockSourceChanged), 0x20},
        {"interface slots", kIAsioSlotCount, 24},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}
} // namespace
