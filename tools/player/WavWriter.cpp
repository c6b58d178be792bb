/*
 * Stores a stream of float samples in a WAVE file whose header is rewritten after each appended
 * block. Open creates the file with a header for zero data bytes, Append puts samples behind those
 * already stored and then updates the sizes, and Close reports whether any write failed.
 * dataBytes_ ties the steps together: it gives the next write position and the sizes in the
 * header.
 */
#include "tools/player/WavWriter.h"

#include <cstring>

namespace refplayer
{
namespace
{
constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint32_t kFormatChunkBytes = 18;
// RIFF sizes are 32-bit: the data chunk may hold at most this many bytes.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (WavWriter::kHeaderBytes - 8);

void Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
} // namespace

bool WavWriter::Open(const std::wstring& path, uint32_t sampleRate, uint16_t channels)
{
    // A file still open from an earlier call is closed first, even when the new arguments are then
    // refused.
    Close();
    if (channels == 0 || sampleRate == 0)
        return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    file_.Reset(file);
    sampleRate_ = sampleRate;
    channels_ = channels;
    blockAlign_ = 4u * channels;
    dataBytes_ = 0;
    failed_ = false;
    if (!WriteHeader())
    {
        file_.Reset();
        return false;
    }
    return true;
}

bool WavWriter::WriteAt(uint64_t offset, const uint8_t* bytes, size_t count)
{
    while (count > 0)
    {
        // A positional write on a synchronous handle: the offset comes from the record.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // WriteFile takes a 32-bit count, so a larger block goes out in pieces of at most 256 MiB;
        // after a short write the loop carries on behind the bytes that were taken.
        DWORD chunk = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(file_.Get(), bytes, chunk, &written, &position) || written == 0)
            return false;
        bytes += written;
        offset += written;
        count -= written;
    }
    return true;
}

bool WavWriter::WriteHeader()
{
    uint8_t header[kHeaderBytes] = {};
    uint32_t data = static_cast<uint32_t>(dataBytes_);
    std::memcpy(header + 0, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk head: 512 stereo frames are 4096 data bytes,
    // which gives 4146 here and 512 in the fact chunk.
    Put32(header + 4, kHeaderBytes - 8 + data);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    Put32(header + 16, kFormatChunkBytes);
    Put16(header + 20, kFormatIeeeFloat);
    Put16(header + 22, channels_);
    Put32(header + 24, sampleRate_);
    Put32(header + 28, sampleRate_ * blockAlign_);
    Put16(header + 32, static_cast<uint16_t>(blockAlign_));
    Put16(header + 34, 32);
    Put16(header + 36, 0);
    std::memcpy(header + 38, "fact", 4);
    Put32(header + 42, 4);
    Put32(header + 46, static_cast<uint32_t>(dataBytes_ / blockAlign_));
    std::memcpy(header + 50, "data", 4);
    Put32(header + 54, data);
    return WriteAt(0, header, sizeof header);
}

bool WavWriter::Append(const uint8_t* bytes, size_t count)
{
    // dataBytes_ stays at or below kMaxDataBytes, so this subtraction cannot wrap. After a failed
    // write failed_ refuses further blocks until the next Open.
    if (!file_.Valid() || failed_ || count % blockAlign_ != 0 || count > kMaxDataBytes - dataBytes_)
        return false;
    if (!WriteAt(kHeaderBytes + dataBytes_, bytes, count))
    {
        // Whatever part of the block reached the file lies past the data
        // chunk's recorded size; the file stays readable as it was.
        failed_ = true;
        return false;
    }
    dataBytes_ += count;
    if (!WriteHeader())
    {
        failed_ = true;
        return false;
    }
    return true;
}

bool WavWriter::Close()
{
    if (!file_.Valid())
        return false;
    file_.Reset();
    return !failed_;
}
} // namespace refplayer
