#pragma once
#include "tools/player/UniqueHandle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace refplayer
{
// Writes one stream as a RIFF WAVE file of 32-bit IEEE floats:
//   "RIFF" size "WAVE"
//   "fmt " 18: tag 3 (IEEE float), channels, rate, bytes/s, block align, 32 bits, cbSize 0
//   "fact" 4:  frames per channel (required for every non-PCM format)
//   "data" size: the samples exactly as received
// The sizes are written when the file is closed.
class WavWriter
{
public:
    static constexpr uint32_t kHeaderBytes = 58;
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::wstring& path, uint32_t sampleRate, uint16_t channels);
    // Appends whole frames; false when the file cannot take them (write
    // error, or the 4 GiB limit of the format), in which case nothing is added.
    bool Append(const uint8_t* bytes, size_t count);
    // Flushes, writes the sizes and closes; true when the file is complete.
    bool Close();
    bool IsOpen() const { return file_.Valid(); }
    uint64_t Frames() const { return dataBytes_ / blockAlign_; }

private:
    bool Flush();
    UniqueHandle file_;
    uint32_t blockAlign_ = 4;
    uint64_t dataBytes_ = 0;
    std::vector<uint8_t> pending_;
    bool failed_ = false;
};
} // namespace refplayer
