#include "tools/player/WavWriter.h"

#include <cstring>

namespace refplayer
{
namespace
{
constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint32_t kFormatChunkBytes = 18;
constexpr size_t kPendingLimit = 64 * 1024;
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

bool WriteAll(HANDLE file, const uint8_t* bytes, size_t count)
{
    while (count > 0)
    {
        DWORD chunk = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}
} // namespace

bool WavWriter::Open(const std::wstring& path, uint32_t sampleRate, uint16_t channels)
{
    Close();
    if (channels == 0 || sampleRate == 0)
        return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    file_.Reset(file);
    blockAlign_ = 4u * channels;
    dataBytes_ = 0;
    failed_ = false;
    pending_.clear();
    pending_.reserve(kPendingLimit);

    uint8_t header[kHeaderBytes] = {};
    std::memcpy(header + 0, "RIFF", 4);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    Put32(header + 16, kFormatChunkBytes);
    Put16(header + 20, kFormatIeeeFloat);
    Put16(header + 22, channels);
    Put32(header + 24, sampleRate);
    Put32(header + 28, sampleRate * blockAlign_);
    Put16(header + 32, static_cast<uint16_t>(blockAlign_));
    Put16(header + 34, 32);
    Put16(header + 36, 0);
    std::memcpy(header + 38, "fact", 4);
    Put32(header + 42, 4);
    std::memcpy(header + 50, "data", 4);
    // Sizes (RIFF at 4, fact frames at 46, data at 54) stay 0 until Close.
    if (!WriteAll(file_.Get(), header, sizeof header))
    {
        file_.Reset();
        return false;
    }
    return true;
}

bool WavWriter::Append(const uint8_t* bytes, size_t count)
{
    if (!file_.Valid() || failed_ || count % blockAlign_ != 0 || count > kMaxDataBytes - dataBytes_)
        return false;
    if (pending_.size() + count > kPendingLimit)
    {
        if (!Flush())
            return false;
        if (count > kPendingLimit)
        {
            if (!WriteAll(file_.Get(), bytes, count))
            {
                failed_ = true;
                return false;
            }
            dataBytes_ += count;
            return true;
        }
    }
    pending_.insert(pending_.end(), bytes, bytes + count);
    dataBytes_ += count;
    return true;
}

bool WavWriter::Flush()
{
    if (pending_.empty())
        return true;
    if (!WriteAll(file_.Get(), pending_.data(), pending_.size()))
    {
        // The pending bytes were counted; take them back so the header stays true.
        dataBytes_ -= pending_.size();
        pending_.clear();
        failed_ = true;
        return false;
    }
    pending_.clear();
    return true;
}

bool WavWriter::Close()
{
    if (!file_.Valid())
        return false;
    bool ok = Flush();
    uint8_t size[4];
    auto patch = [&](LONG offset, uint32_t value) {
        Put32(size, value);
        DWORD written = 0;
        return SetFilePointer(file_.Get(), offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               WriteFile(file_.Get(), size, 4, &written, nullptr) && written == 4;
    };
    uint32_t data = static_cast<uint32_t>(dataBytes_);
    ok = patch(4, kHeaderBytes - 8 + data) && ok;
    ok = patch(46, static_cast<uint32_t>(dataBytes_ / blockAlign_)) && ok;
    ok = patch(54, data) && ok;
    file_.Reset();
    return ok && !failed_;
}
} // namespace refplayer
