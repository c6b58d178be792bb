#pragma once
// The messages the driver sends to the player's audio input server and the
// readers of its replies. The client's start of link and stop, the driver's
// start step and its buffer-switch loop all build their messages here, so the
// wire layout lives in one place.
#include <cstddef>
#include <cstdint>

class VnBuffer;

namespace audio_input
{
// Every driver message starts with this header and is written as one pipe
// message; payloadLength counts the bytes that follow in the same message.
struct MessageHeader
{
    uint32_t tag;           // four ASCII letters, first letter in the lowest byte
    uint32_t filler;        // always written as zero
    int64_t payloadLength;  // signed, little-endian
};
static_assert(sizeof(MessageHeader) == 16, "the header is 16 bytes on the wire");
static_assert(offsetof(MessageHeader, tag) == 0, "tag at offset 0");
static_assert(offsetof(MessageHeader, filler) == 4, "filler at offset 4");
static_assert(offsetof(MessageHeader, payloadLength) == 8, "payloadLength at offset 8");

constexpr uint32_t MakeTag(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
inline constexpr uint32_t kTagStart = MakeTag('s', 't', 'r', 't');
inline constexpr uint32_t kTagFormat = MakeTag('f', 'm', 't', '1');
inline constexpr uint32_t kTagData = MakeTag('d', 'a', 't', 'a');
inline constexpr uint32_t kTagStop = MakeTag('s', 't', 'o', 'p');
static_assert(kTagStart == 0x74727473 && kTagFormat == 0x31746D66 && kTagData == 0x61746164 &&
              kTagStop == 0x706F7473);

// Payload of "strt".
struct StartPayload
{
    uint32_t protocolVersion;
    uint8_t startFlag;
    uint8_t filler[3];
};
static_assert(sizeof(StartPayload) == 8, "start-of-link payload is 8 bytes");
static_assert(offsetof(StartPayload, startFlag) == 4, "startFlag at payload offset 4");

// Payload of "fmt1".
struct FormatPayload
{
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t channelCount;
    uint32_t reserved;
};
static_assert(sizeof(FormatPayload) == 16, "stream-format payload is 16 bytes");
static_assert(offsetof(FormatPayload, channelCount) == 8, "channelCount at payload offset 8");

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr uint32_t kStartMessageBytes = sizeof(MessageHeader) + sizeof(StartPayload);   // 24
inline constexpr uint32_t kFormatMessageBytes = sizeof(MessageHeader) + sizeof(FormatPayload); // 32
inline constexpr uint32_t kStopMessageBytes = sizeof(MessageHeader);                            // 16

// Time limits of the conversation, in milliseconds.
inline constexpr uint32_t kStartWriteTimeoutMs = 10000;
inline constexpr uint32_t kFormatWriteTimeoutMs = 10000;
inline constexpr uint32_t kDataWriteTimeoutMs = 500;
inline constexpr uint32_t kStopWriteTimeoutMs = 5000;

// The data block's header is appended with this growth step, so the first
// cycle's allocation already holds a typical block.
inline constexpr int kDataHeaderGrowBy = 16384;

// Bytes of interleaved samples in one "data" block: bits per frame (block
// alignment x 8, or channels x bits per sample when the alignment is 0) times
// the buffer size in frames, over 8. Formed in 64 bits; the low 32 bits are
// taken as a signed count, as the payloadLength field carries it.
int32_t DataPayloadBytes(uint32_t blockAlign, uint32_t channelCount, uint32_t bitsPerSample,
                         uint32_t bufferFrames);

// Each builder replaces the buffer's contents with one complete message.
void BuildStartMessage(VnBuffer& message);
void BuildFormatMessage(VnBuffer& message, uint32_t sampleRate, uint32_t bitsPerSample,
                        uint32_t channelCount);
void BuildStopMessage(VnBuffer& message);

// Prepares the reused data block of the buffer-switch loop: the size drops to
// zero (the capacity stays), the header is appended, then payloadBytes zeroed
// bytes. Returns the payload, where the caller interleaves the samples; the
// whole message is then the buffer's data and size. Null when payloadBytes < 0.
// A caller that overwrites every payload byte may skip the clearing
// (`clearPayload` false); the bytes then hold whatever the block held before.
uint8_t* PrepareDataBlock(VnBuffer& block, int32_t payloadBytes, bool clearPayload = true);

// What the start-of-link reply carried. targetLatencyMs and zone are only
// meaningful when accepted is true.
struct StartReply
{
    bool accepted = false;
    // Not accepted and not a refusal either: the reply names no "Result" or
    // no "Version" (garbage, or an answer to another message).
    bool understood = false;
    double targetLatencyMs = 0.0;
    int32_t zone = 0;
};

// Reads the server's answer to "strt": accepted when "Result" is 1 and
// "Version" is 2; then "TargetLatencyMS" and "Zone" (truncated toward zero).
// A reply that carries both keys is understood, whatever their values.
StartReply ReadStartReply(const uint8_t* bytes, size_t length);

// The server's answer to "fmt1": the stream may begin when "Result" is 1.
bool IsFormatAccepted(const uint8_t* bytes, size_t length);
// The same, telling a refusal ("Result" other than 1) from a reply that
// names no "Result" at all (garbage, or an answer to another message).
enum class FormatAnswer
{
    accepted,
    refused,
    notUnderstood,
};
FormatAnswer ReadFormatReply(const uint8_t* bytes, size_t length);

// A double truncated toward zero into 32 bits; values outside the range are
// held at its ends and a NaN gives 0 (the plain conversion would be undefined).
int32_t TruncateToInt32(double value);
} // namespace audio_input
