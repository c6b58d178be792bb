#pragma once
#include <cstdint>

namespace refplayer
{
// Messages from a driver on the audio pipe. Every message starts with a
// 16-byte little-endian header:
//   0  u32 tag (four ASCII letters)   4  u32 filler (ignored)
//   8  s64 payload length (bytes that follow in the same message)
inline constexpr uint32_t kHeaderBytes = 16;
inline constexpr uint32_t kTagStart = 0x74727473;  // "strt": u32 protocol version, u8 flag, 3 filler
inline constexpr uint32_t kTagFormat = 0x31746D66; // "fmt1": u32 rate, u32 bits, u32 channels, u32 reserved
inline constexpr uint32_t kTagData = 0x61746164;   // "data": interleaved 32-bit samples
inline constexpr uint32_t kTagStop = 0x706F7473;   // "stop": no payload, no reply
inline constexpr uint32_t kStartPayloadBytes = 8;
inline constexpr uint32_t kFormatPayloadBytes = 16;
inline constexpr uint32_t kProtocolVersion = 2;

// What the server accepts in "fmt1".
inline constexpr uint32_t kSampleBits = 32;
inline constexpr uint32_t kMinChannels = 1;
inline constexpr uint32_t kMaxChannels = 16;
inline constexpr uint32_t kMinSampleRate = 1000;
inline constexpr uint32_t kMaxSampleRate = 768000;
// Largest "data" payload taken (16 channels of 65536 frames); longer
// messages are drained and answered with Result 0.
inline constexpr uint32_t kMaxDataPayloadBytes = 16u * 65536u * 4u;
inline constexpr uint32_t kMaxMessageBytes = kHeaderBytes + kMaxDataPayloadBytes;
} // namespace refplayer
