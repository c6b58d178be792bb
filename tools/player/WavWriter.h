#pragma once
#include "tools/player/UniqueHandle.h"

#include <cstdint>
#include <string>

namespace refplayer
{
// Writes one stream as a RIFF WAVE file of 32-bit IEEE floats:
//   "RIFF" size "WAVE"
//   "fmt " 18: tag 3 (IEEE float), channels, rate, bytes/s, block align, 32 bits, cbSize 0
//   "fact" 4:  frames per channel (required for every non-PCM format)
//   "data" size: the samples exactly as received
// Every block is written through and the sizes are brought up to date with
// it, so the file is complete up to the last answered block even when the
// player is killed.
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
    // error, or the 4 GiB limit of the format), in which case the sizes
    // still describe what was written before.
    bool Append(const uint8_t* bytes, size_t count);
    // Closes; true when every block was written.
    bool Close();
    bool IsOpen() const { return file_.Valid(); }
    uint64_t Frames() const { return dataBytes_ / blockAlign_; }

private:
    bool WriteAt(uint64_t offset, const uint8_t* bytes, size_t count);
    bool WriteHeader();

    UniqueHandle file_;
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    uint32_t blockAlign_ = 4;
    uint64_t dataBytes_ = 0;
    bool failed_ = false;
};
} // namespace refplayer
