// The growable byte block.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/VnBuffer.h"

// Drives the byte block through reservations, resizing, appends and a move, checking size,
// capacity and contents along the way. The steps of a test build on each other, since each starts
// from the size and capacity the last one left. Reserve takes a byte count, whether to zero the
// new bytes, the least growth step and whether the size advances, and returns the address just
// past the used bytes.
TEST(VnBufferTest, ReserveGrowsByItsRuleAndKeepsTheUsedBytes)
{
    VnBuffer b;
    EXPECT_EQ(b.Data(), nullptr);
    uint8_t* header = b.Reserve(16, true, 0x4000, true);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(b.Size(), 16);
    EXPECT_EQ(b.Capacity(), 0x4000) << "max(size + count, capacity + growBy)";
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(header[i], 0);
    std::memset(header, 0xAB, 16);

    uint8_t* more = b.Reserve(100, false, 0x4000, true);
    EXPECT_EQ(more, b.Data() + 16);
    EXPECT_EQ(b.Capacity(), 0x4000) << "fits: no reallocation";
    EXPECT_EQ(b.Size(), 116);

    // 116 + 20000 = 20116 bytes no longer fit in 16384, and 16384 + 16384 = 32768 is the larger
    // candidate.
    b.Reserve(20000, false, 0x4000, true);
    EXPECT_EQ(b.Capacity(), 0x8000);
    EXPECT_EQ(b.Data()[0], 0xAB) << "used bytes copied";
    EXPECT_EQ(b.Data()[15], 0xAB);

    b.Reserve(0x10000, false, 0, true);
    EXPECT_EQ(b.Capacity(), 116 + 20000 + 0x10000) << "growBy 0: exactly what is needed";

    const int size = b.Size();
    uint8_t* peek = b.Reserve(10, true, 0, false);
    EXPECT_EQ(b.Size(), size) << "without commit the size stays";
    // The block was exactly full, so even this uncommitted reservation had to grow it; Data() is
    // therefore read again after the call.
    EXPECT_EQ(peek, b.Data() + size);
    b.Reserve(-5, false, 0, true);
    EXPECT_EQ(b.Size(), size) << "a negative count counts as 0";

    b.Free();
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0);
    EXPECT_EQ(b.Capacity(), 0);
}

TEST(VnBufferTest, PipeReaderReservationAndConvenience)
{
    VnBuffer b;
    b.Reserve(16384, false, 0, true);
    EXPECT_EQ(b.Capacity(), 16384);
    b.SetSize(3);
    EXPECT_EQ(b.Size(), 3);
    EXPECT_EQ(b.Capacity(), 16384);
    b.SetSize(20000);
    EXPECT_EQ(b.Size(), 20000);
    EXPECT_EQ(b.Data()[19999], 0) << "grown bytes are zero";
    b.SetSize(-1);
    EXPECT_EQ(b.Size(), 0);

    b.Append("abcd", 4);
    // The source must stay readable while the block is extended: bytes 1 and 2 are "bc".
    b.Append(b.Data() + 1, 2); // bytes of the buffer itself
    EXPECT_EQ(b.Size(), 6);
    EXPECT_EQ(std::memcmp(b.Data(), "abcdbc", 6), 0);

    VnBuffer moved(static_cast<VnBuffer&&>(b));
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(moved.Size(), 6);
}
