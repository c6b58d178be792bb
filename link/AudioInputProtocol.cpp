#include "link/AudioInputProtocol.h"

#include <cmath>
#include <cstring>

#include "foundation/VnBuffer.h"
#include "foundation/VnPropertyMap.h"

namespace audio_input
{
namespace
{
// Appends a header (and payload space) to an emptied buffer; returns the header.
MessageHeader* StartMessage(VnBuffer& message, uint32_t tag, uint32_t payloadBytes)
{
    message.SetSize(0);
    auto* header = reinterpret_cast<MessageHeader*>(
        message.Reserve(static_cast<int>(sizeof(MessageHeader) + payloadBytes), VnBuffer::kZeroFill,
                        VnBuffer::kGrowToFit, VnBuffer::kCommit));
    header->tag = tag;
    header->filler = 0;
    header->payloadLength = payloadBytes;
    return header;
}
} // namespace

int32_t DataPayloadBytes(uint32_t blockAlign, uint32_t channelCount, uint32_t bitsPerSample, uint32_t bufferFrames)
{
    // A nonzero blockAlign wins over the channel and bit counts. With blockAlign 4 and 480 frames
    // this gives 32 * 480 / 8 = 1920 bytes, the same as 2 channels of 16 bits with blockAlign 0.
    const int64_t bitsPerFrame = blockAlign != 0 ? static_cast<int64_t>(blockAlign) * 8
                                                 : static_cast<int64_t>(channelCount) * bitsPerSample;
    const int64_t bytes = bitsPerFrame * static_cast<int64_t>(bufferFrames) / 8;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(bytes)));
}

void BuildStartMessage(VnBuffer& message)
{
    MessageHeader* header = StartMessage(message, kTagStart, sizeof(StartPayload));
    StartPayload payload{};
    payload.protocolVersion = kProtocolVersion;
    std::memcpy(header + 1, &payload, sizeof payload);
}

void BuildFormatMessage(VnBuffer& message, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channelCount)
{
    MessageHeader* header = StartMessage(message, kTagFormat, sizeof(FormatPayload));
    FormatPayload payload{};
    payload.sampleRate = sampleRate;
    payload.bitsPerSample = bitsPerSample;
    payload.channelCount = channelCount;
    std::memcpy(header + 1, &payload, sizeof payload);
}

void BuildStopMessage(VnBuffer& message) { StartMessage(message, kTagStop, 0); }

uint8_t* PrepareDataBlock(VnBuffer& block, int32_t payloadBytes, bool clearPayload)
{
    // Checked before the buffer is touched, so a refused size leaves the previous block intact.
    if (payloadBytes < 0)
        return nullptr;
    // Size back to zero, capacity kept: a steady stream allocates only once.
    block.SetSize(0);
    auto* header = reinterpret_cast<MessageHeader*>(
        block.Reserve(static_cast<int>(sizeof(MessageHeader)), VnBuffer::kLeaveBytes, kDataHeaderGrowBy,
                      VnBuffer::kCommit));
    // The header is completed before the second Reserve and not used after it, so the code does
    // not rely on the storage staying in place.
    header->tag = kTagData;
    header->filler = 0;
    header->payloadLength = payloadBytes;
    return block.Reserve(payloadBytes, clearPayload, VnBuffer::kGrowToFit, VnBuffer::kCommit);
}

int32_t TruncateToInt32(double value)
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value); // toward zero
}

StartReply ReadStartReply(const uint8_t* bytes, size_t length)
{
    VnIpcPacket packet;
    packet.LoadFromUtf8(bytes, length);
    StartReply reply;
    reply.understood = packet.Contains(L"Result") && packet.Contains(L"Version");
    if (packet.GetInt(L"Result", 0) != 1 || packet.GetInt(L"Version", 0) != 2)
        return reply;
    reply.accepted = true;
    reply.targetLatencyMs = packet.GetDouble(L"TargetLatencyMS", 0.0);
    reply.zone = TruncateToInt32(packet.GetDouble(L"Zone", 0.0));
    return reply;
}

bool IsFormatAccepted(const uint8_t* bytes, size_t length)
{
    VnIpcPacket packet;
    packet.LoadFromUtf8(bytes, length);
    return packet.GetInt(L"Result", 0) == 1;
}

FormatAnswer ReadFormatReply(const uint8_t* bytes, size_t length)
{
    VnIpcPacket packet;
    packet.LoadFromUtf8(bytes, length);
    if (!packet.Contains(L"Result"))
        return FormatAnswer::notUnderstood;
    return packet.GetInt(L"Result", 0) == 1 ? FormatAnswer::accepted : FormatAnswer::refused;
}
} // namespace audio_input
