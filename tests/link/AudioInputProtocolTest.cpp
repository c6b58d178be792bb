/*
 * Checks the audio input messages byte by byte, and the functions that judge the replies, first in
 * memory and then over a pipe to a server process. Small helpers assemble reply texts from a root
 * element and its items, so a table row shows just what sets that case apart. A VnBuffer is reused
 * for successive messages, which also checks that a builder replaces what the buffer held. The
 * conversation test keeps the protocol's order: start message, format message, data block, stop
 * message, with each reply read before the next write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "LinkTestServer.h"
#include "foundation/VnBuffer.h"
#include "link/AudioInputProtocol.h"
#include "link/VnIpcClient.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Returns a copy, so the result stays valid after the buffer is rebuilt, and a mismatch is printed
// byte by byte.
Bytes Contents(const VnBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

audio_input::StartReply Start(const std::string& text)
{
    return audio_input::ReadStartReply(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Wraps the items in a root with the name and version the readers accept; an empty argument gives
// a well-formed reply without a Result.
std::string Reply(const std::string& items)
{
    return "<VNIPC version=\"1.0\">\r\n" + items + "</VNIPC>\r\n";
}
std::string Item(const char* name, const char* value)
{
    return std::string("<Item Name=\"") + name + "\">" + value + "</Item>\r\n";
}
} // namespace

TEST(AudioInputProtocol, MessagesHaveTheirWireLayout)
{
    VnBuffer message;
    // The 20 stale bytes leave out the terminator. If the builder appended instead of replacing,
    // the message would be 44 bytes long, not 24.
    message.Append("garbage that must go", 20);
    audio_input::BuildStartMessage(message);
    // The 16-byte header holds the tag, four zero bytes and, from byte 8, the payload length in
    // little-endian order. Here the length is 8, and the payload starts with the value 2.
    EXPECT_EQ(Contents(message), (Bytes{'s', 't', 'r', 't', 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,
                                        2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(message.Size(), static_cast<int>(audio_input::kStartMessageBytes));

    audio_input::BuildFormatMessage(message, 44100, 32, 16);
    // 44100 is 0xAC44, so its low byte 0x44 comes first. Rate, bits and channels take 12 bytes,
    // and four zero bytes fill the payload up to its stated 16.
    EXPECT_EQ(Contents(message), (Bytes{'f', 'm', 't', '1', 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                                        0x44, 0xAC, 0, 0, 32, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}));

    audio_input::BuildStopMessage(message);
    EXPECT_EQ(Contents(message), (Bytes{'s', 't', 'o', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AudioInputProtocol, DataPayloadSize)
{
    struct Case
    {
        uint32_t blockAlign, channels, bits, frames;
        int32_t bytes;
    };
    // Without an alignment, 2 channels x 32 bits make 8 bytes a frame, and 512 frames make 4096.
    // In the last row 0x20000000 x 8 is 2^32, whose low 32 bits are 0.
    const Case cases[] = {
        {8, 2, 32, 512, 4096},
        {0, 2, 32, 512, 4096},      // no alignment: channels x bits
        {64, 16, 32, 8192, 524288}, // the largest block the driver sends
        {0, 16, 32, 64, 4096},
        {6, 2, 24, 3, 18},          // the alignment wins over channels x bits
        {0x10000000, 1, 32, 8, static_cast<int32_t>(0x80000000u)}, // low 32 bits, taken as signed
        {0x20000000, 1, 32, 8, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audio_input::DataPayloadBytes(c.blockAlign, c.channels, c.bits, c.frames), c.bytes)
            << c.blockAlign << " " << c.channels << " " << c.frames;
}

TEST(AudioInputProtocol, DataBlockIsPreparedInTheReusedBuffer)
{
    VnBuffer block;
    // The returned pointer goes into the block's own storage, just behind the 16-byte header, so
    // it must be fetched again after each call that may move the storage.
    uint8_t* payload = audio_input::PrepareDataBlock(block, 4096);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(block.Size(), 16 + 4096);
    EXPECT_EQ(payload, block.Data() + 16);
    EXPECT_EQ(block.Capacity(), 16384); // the header's growth step
    audio_input::MessageHeader header;
    std::memcpy(&header, block.Data(), sizeof header);
    EXPECT_EQ(header.tag, audio_input::kTagData);
    // Compares the tag as it lies in memory, which pins the byte order that the numeric comparison
    // above cannot show.
    EXPECT_EQ(std::memcmp(block.Data(), "data", 4), 0);
    EXPECT_EQ(header.filler, 0u);
    EXPECT_EQ(header.payloadLength, 4096);

    // The next cycle reuses the storage and clears what the last one wrote.
    std::memset(payload, 0x5A, 4096);
    // The second block needs 4112 bytes again and the capacity is 16384, so the address must not
    // change.
    const uint8_t* storage = block.Data();
    payload = audio_input::PrepareDataBlock(block, 4096);
    EXPECT_EQ(block.Data(), storage);
    EXPECT_EQ(block.Size(), 16 + 4096);
    // Gathers the whole scan into one flag, so a failure is reported once and not up to 4096
    // times.
    bool zero = true;
    for (int i = 0; i < 4096; ++i)
        zero = zero && payload[i] == 0;
    EXPECT_TRUE(zero);

    // A larger block grows the storage to exactly what is needed.
    payload = audio_input::PrepareDataBlock(block, 524288);
    EXPECT_EQ(block.Size(), 16 + 524288);
    EXPECT_EQ(block.Capacity(), 16 + 524288);
    std::memcpy(&header, block.Data(), sizeof header);
    EXPECT_EQ(header.payloadLength, 524288);

    // A negative size is refused with null. DataPayloadBytes can return one: 0x10000000 x 8 frames
    // gives 0x80000000, which is negative as a signed value.
    EXPECT_EQ(audio_input::PrepareDataBlock(block, -1), nullptr);
}

TEST(AudioInputProtocol, StartReplyIsAcceptedOnlyWithResultOneAndVersionTwo)
{
    struct Case
    {
        std::string text;
        bool accepted;
        double latency;
        int32_t zone;
    };
    // Item names match in any case, and a comma serves as decimal separator, so "12,5" reads as
    // 12.5. The zone is cut toward zero: "-2.9" gives -2 and "7.99" gives 7. The last rows fail on
    // the root's version, the root's name, or the lack of any markup.
    const Case cases[] = {
        {Reply(Item("Result", "1") + Item("Version", "2") + Item("TargetLatencyMS", "50") + Item("Zone", "0")), true, 50.0, 0},
        {Reply(Item("Result", "1") + Item("Version", "3")), false, 0, 0},
        {Reply(Item("Version", "2")), false, 0, 0},
        // Missing keys take the reply's defaults.
        {Reply(Item("result", "1") + Item("VERSION", "2")), true, 0.0, 0},
        {Reply(Item("Result", "1") + Item("Version", "2") + Item("TargetLatencyMS", "12,5") + Item("Zone", "-2.9")), true, 12.5, -2},
        {Reply(Item("Result", "1") + Item("Version", "2") + Item("Zone", "7.99")), true, 0.0, 7},
        // Beyond the 32-bit range the zone is held at its end.
        {Reply(Item("Result", "1") + Item("Version", "2") + Item("Zone", "1e20")), true, 0.0, INT32_MAX},
        {Reply(Item("Result", "1") + Item("Version", "2") + Item("Zone", "-1e20")), true, 0.0, INT32_MIN},
        {"<VNIPC version=\"1.1\">" + Item("Result", "1") + Item("Version", "2") + "</VNIPC>", false, 0, 0},
        {"<Reply version=\"1.0\">" + Item("Result", "1") + Item("Version", "2") + "</Reply>", false, 0, 0},
        {"Result=1 Version=2", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const audio_input::StartReply reply = Start(c.text);
        EXPECT_EQ(reply.accepted, c.accepted);
        // Latency and zone are compared for accepted replies alone; the zeros in the rejected rows
        // are placeholders and promise nothing about those fields.
        if (c.accepted)
        {
            EXPECT_DOUBLE_EQ(reply.targetLatencyMs, c.latency);
            EXPECT_EQ(reply.zone, c.zone);
        }
    }
}

TEST(AudioInputProtocol, FormatReplyNeedsResultOne)
{
    struct Case
    {
        std::string text;
        bool accepted;
    };
    // " +1" shows that the value is read as a number, with leading space and sign allowed, and "2"
    // that being non-zero is not enough.
    const Case cases[] = {
        {Reply(Item("Result", "1")), true},
        {Reply(Item("Result", " +1")), true},
        {Reply(Item("Result", "2")), false},
        {Reply(Item("Result", "0")), false},
        {Reply(""), false},
        {"garbage", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audio_input::IsFormatAccepted(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
                  c.accepted)
            << c.text;
}

TEST(AudioInputProtocol, TruncationTowardZero)
{
    struct Case
    {
        double value;
        int32_t expected;
    };
    // 2147483647.9 is cut to INT32_MAX by truncation itself, while 1e300 and negative infinity are
    // held at the ends of the range. NaN has no nearest end and gives 0.
    const Case cases[] = {
        {-2.9, -2}, {2.9, 2}, {-0.5, 0}, {2147483647.9, INT32_MAX}, {-2147483648.0, INT32_MIN},
        {1e300, INT32_MAX}, {-std::numeric_limits<double>::infinity(), INT32_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audio_input::TruncateToInt32(c.value), c.expected) << c.value;
}

// One start of link and one format exchange over a real pipe: each message
// leaves in one write and arrives whole.
TEST(AudioInputProtocol, ConversationOverThePipe)
{
    const std::string formatReply = Reply(Item("Result", "1"));
    // Declared before the server, so it is destroyed after it: the file exists for as long as the
    // server process may read it.
    TempFile formatFile(formatReply);
    // The replies are used up in order, one for each message: the start reply, an echo of the
    // format message, then the file's text after the data block.
    LinkTestServer server(L"--reply vnipc --reply echo --reply \"file:" + formatFile.Path() + L"\"");
    ASSERT_TRUE(server.Started());
    VnIpcClient client(VnString(server.Name().c_str()));
    // The connection keeps a pointer to the client, so the client is declared first and outlives
    // it.
    VnPipeConnection connection(&client, client.ConnectPipe());
    ASSERT_NE(connection.pipe, INVALID_HANDLE_VALUE);

    VnBuffer message, reply;
    audio_input::BuildStartMessage(message);
    ASSERT_TRUE(VnIpcClient::WritePipe(&connection, message.Data(), static_cast<uint32_t>(message.Size()),
                                       audio_input::kStartWriteTimeoutMs));
    ASSERT_TRUE(VnIpcClient::ReadPipe(&connection, reply));
    const audio_input::StartReply start = audio_input::ReadStartReply(reply.Data(), static_cast<size_t>(reply.Size()));
    EXPECT_TRUE(start.accepted);
    EXPECT_DOUBLE_EQ(start.targetLatencyMs, 50.0);
    EXPECT_EQ(start.zone, 0);

    // The server echoes the format message: the bytes it received are the built ones.
    audio_input::BuildFormatMessage(message, 48000, 32, 2);
    ASSERT_TRUE(VnIpcClient::WritePipe(&connection, message.Data(), static_cast<uint32_t>(message.Size()),
                                       audio_input::kFormatWriteTimeoutMs));
    ASSERT_TRUE(VnIpcClient::ReadPipe(&connection, reply));
    // Must come before the message buffer is used for the data block, which overwrites the format
    // message compared here.
    EXPECT_EQ(Contents(reply), Contents(message));

    // 64 frames of 8 bytes make a payload of 512 bytes, which the loop fills with 0 to 255 twice.
    uint8_t* payload = audio_input::PrepareDataBlock(message, audio_input::DataPayloadBytes(8, 2, 32, 64));
    for (int i = 0; i < 512; ++i)
        payload[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(VnIpcClient::WritePipe(&connection, message.Data(), static_cast<uint32_t>(message.Size()),
                                       audio_input::kDataWriteTimeoutMs));
    ASSERT_TRUE(VnIpcClient::ReadPipe(&connection, reply));
    // This is the server's third reply, so the format verdict is read after the data block; the
    // second was the echo.
    EXPECT_TRUE(audio_input::IsFormatAccepted(reply.Data(), static_cast<size_t>(reply.Size())));

    // The stop message is the header alone, and no reply to it is read.
    audio_input::BuildStopMessage(message);
    EXPECT_TRUE(VnIpcClient::WritePipe(&connection, message.Data(), static_cast<uint32_t>(message.Size()),
                                       audio_input::kStopWriteTimeoutMs));
}

// A format reply over the limit fails the read, so the format is not accepted.
TEST(AudioInputProtocol, OversizedFormatReplyIsNotAccepted)
{
    std::string padded = Reply(Item("Result", "1"));
    // Pads with spaces behind the root element to 16385 bytes, one over the 16384 a read takes.
    // The markup stays valid, so length is the sole reason for the failure.
    padded.append(16385 - padded.size(), ' ');
    TempFile file(padded);
    LinkTestServer server(L"--reply \"file:" + file.Path() + L"\"");
    ASSERT_TRUE(server.Started());
    VnIpcClient client(VnString(server.Name().c_str()));
    VnPipeConnection connection(&client, client.ConnectPipe());
    ASSERT_NE(connection.pipe, INVALID_HANDLE_VALUE);
    VnBuffer message, reply;
    audio_input::BuildFormatMessage(message, 44100, 32, 2);
    ASSERT_TRUE(VnIpcClient::WritePipe(&connection, message.Data(), static_cast<uint32_t>(message.Size()), 10000));
    EXPECT_FALSE(VnIpcClient::ReadPipe(&connection, reply));
    // The failed read leaves the reply at size 0, so the check sees an empty text, which has no
    // Result.
    EXPECT_FALSE(audio_input::IsFormatAccepted(reply.Data(), static_cast<size_t>(reply.Size())));
    // The same text one byte shorter is read and accepted.
    EXPECT_TRUE(audio_input::IsFormatAccepted(reinterpret_cast<const uint8_t*>(padded.data()), 16384));
}
