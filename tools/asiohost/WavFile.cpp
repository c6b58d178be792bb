/*
 * Parses a capture's chunks up to its samples, compares the samples with the host's buffer and
 * words the outcome as one Check. The parser sees only a window of bytes from the start of the
 * file and yields a WavInfo; the comparison then reads the samples piece by piece from the offset
 * found there. Failures travel as text inside the results, and each stage that fails ends the
 * work, leaving later fields at their defaults. JudgeWav therefore tests the stages in the same
 * order before it prints their fields. Choosing a file by its last write time is a separate step
 * that yields only a path.
 */
#include "WavFile.h"

#include "HostText.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace
{
constexpr std::uint16_t kTagIeeeFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The extensible header's sub-format for IEEE float: the tag in the first two
// bytes, then the fixed tail of every wave-format sub-format identifier.
constexpr std::uint8_t kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Every chunk before the samples must fit in this window. Of the data chunk only the 8-byte chunk
// header has to.
constexpr std::size_t kHeaderWindow = 64 * 1024;
// A multiple of 4, so no sample is split between two reads.
constexpr std::size_t kCompareChunkBytes = 256 * 1024;

std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
// Builds the little-endian value byte by byte, so `at` needs no alignment: 80 BB 00 00 gives
// 0xBB80 = 48000. The bytes are widened to unsigned before the shift, since a set top bit shifted
// by 24 would not fit a signed int.
std::uint32_t Get32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8)
           | (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Owns the file handle for its scope. Copying is deleted because two owners would close the same
// handle twice. The constructor does not report a failure, so Valid() must be asked before any
// read.
class ReadFileHandle
{
public:
    explicit ReadFileHandle(const std::wstring& path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~ReadFileHandle()
    {
        if (Valid())
            CloseHandle(m_handle);
    }
    ReadFileHandle(const ReadFileHandle&) = delete;
    ReadFileHandle& operator=(const ReadFileHandle&) = delete;
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }

    bool Size(std::uint64_t& size) const
    {
        LARGE_INTEGER value;
        if (!GetFileSizeEx(m_handle, &value))
            return false;
        size = static_cast<std::uint64_t>(value.QuadPart);
        return true;
    }
    // Reads exactly `count` bytes at `offset`.
    bool ReadAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const
    {
        while (count > 0)
        {
            // On a handle opened without the overlapped flag this only carries the read position,
            // and the call still blocks. The 64-bit offset is split in two: 0x100000010 becomes
            // Offset 0x10 and OffsetHigh 1.
            OVERLAPPED position = {};
            position.Offset = static_cast<DWORD>(offset);
            position.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            // A short read goes round the loop again for the rest; an error or the end of the file
            // before `count` bytes fails the whole read. The cast to DWORD loses nothing, as the
            // callers here ask for 256 KB at most.
            if (!ReadFile(m_handle, bytes, static_cast<DWORD>(count), &got, &position) || got == 0)
                return false;
            bytes += got;
            offset += got;
            count -= got;
        }
        return true;
    }

private:
    HANDLE m_handle;
};

WavInfo Failed(std::string why)
{
    // ok stays false by default, so setting the text is enough to mark the failure.
    WavInfo info;
    info.error = std::move(why);
    return info;
}

WavInfo ReadInfo(const ReadFileHandle& file)
{
    std::uint64_t size = 0;
    if (!file.Size(size))
        return Failed(FormatText("cannot read its size (error %lu)", GetLastError()));
    // A file shorter than the window is read whole. An empty one skips the read and is turned down
    // by the parser's size test.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderWindow)));
    if (!head.empty() && !file.ReadAt(0, head.data(), head.size()))
        return Failed(FormatText("cannot read it (error %lu)", GetLastError()));
    return ParseWavHeader(head.data(), head.size(), size);
}
} // namespace

// `size` must not exceed `fileSize`. Offsets are 64-bit, so even a chunk that claims 0xFFFFFFFF
// bytes cannot wrap the sums below.
WavInfo ParseWavHeader(const std::uint8_t* bytes, std::size_t size, std::uint64_t fileSize)
{
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return Failed("not a RIFF WAVE file");
    WavInfo info;
    bool haveFormat = false;
    std::uint64_t at = 12;
    while (at + 8 <= size)
    {
        const std::uint8_t* chunk = bytes + at;
        const std::uint64_t chunkBytes = Get32(chunk + 4);
        const std::uint64_t body = at + 8;
        // Handled before the window test further down, because samples normally run past the
        // window; they are held against the file size instead. With the body at 44 and 1000 bytes
        // claimed, a file of 1000 bytes fails, holding only 956.
        if (std::memcmp(chunk, "data", 4) == 0)
        {
            if (!haveFormat)
                return Failed("the data chunk comes before the fmt chunk");
            if (body + chunkBytes > fileSize)
                return Failed(FormatText("the data chunk claims %llu bytes, the file holds %llu",
                                         static_cast<unsigned long long>(chunkBytes),
                                         static_cast<unsigned long long>(fileSize - body)));
            info.dataOffset = body;
            info.dataBytes = chunkBytes;
            info.ok = true;
            // The walk ends at the samples, so whatever follows them, a late fact chunk included,
            // is not looked at.
            return info;
        }
        // Guards the reads of the fmt and fact bodies below, which take their bytes straight from
        // the window.
        if (body + chunkBytes > size)
            return Failed("a chunk before the data reaches past the header");
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (chunkBytes < 16)
                return Failed("the fmt chunk is too short");
            const std::uint8_t* fmt = bytes + body;
            info.formatTag = Get16(fmt);
            info.channels = Get16(fmt + 2);
            info.sampleRate = Get32(fmt + 4);
            info.blockAlign = Get16(fmt + 12);
            info.bitsPerSample = Get16(fmt + 14);
            info.floatSamples = info.formatTag == kTagIeeeFloat;
            if (info.formatTag == kTagExtensible)
            {
                // The sub-format takes the 16 bytes from 24 to 39, so 40 is the least that can be
                // read.
                if (chunkBytes < 40)
                    return Failed("the extensible fmt chunk is too short");
                info.floatSamples = std::memcmp(fmt + 24, kFloatSubFormat, 16) == 0;
            }
            // Later code divides by both values.
            if (info.channels == 0 || info.blockAlign == 0)
                return Failed("the fmt chunk has no channels or no block size");
            haveFormat = true;
        }
        else if (std::memcmp(chunk, "fact", 4) == 0 && chunkBytes >= 4)
        {
            info.hasFact = true;
            info.factFrames = Get32(bytes + body);
        }
        // Chunks are padded to an even size.
        at = body + chunkBytes + (chunkBytes & 1);
    }
    return Failed(haveFormat ? "no data chunk" : "no fmt chunk");
}

WavInfo ReadWavInfo(const std::wstring& path)
{
    const ReadFileHandle file(path);
    if (!file.Valid())
        return Failed(FormatText("cannot open it (error %lu)", GetLastError()));
    return ReadInfo(file);
}

WavComparison CompareWavWithSent(const std::wstring& path, const float* sent, std::uint64_t frames,
                                 std::uint32_t channels, std::uint32_t sampleRate)
{
    WavComparison result;
    result.sentFrames = frames;
    const ReadFileHandle file(path);
    if (!file.Valid())
    {
        result.info = Failed(FormatText("cannot open it (error %lu)", GetLastError()));
        return result;
    }
    result.info = ReadInfo(file);
    const WavInfo& info = result.info;
    if (!info.ok)
        return result;
    result.fileFrames = info.Frames();
    result.factMatches = !info.hasFact || info.factFrames == result.fileFrames;
    // The block size of 4 bytes per channel rules out padding between samples, so sample i lies
    // exactly at dataOffset + 4 * i. The loop below relies on that.
    result.formatMatches = info.floatSamples && info.bitsPerSample == 32 && info.channels == channels
                           && info.sampleRate == sampleRate && info.blockAlign == 4 * channels;
    if (!result.formatMatches)
        return result;

    // Both sides as 32-bit patterns: a NaN or a negative zero must match itself exactly.
    const std::uint64_t samples = std::min(frames, result.fileFrames) * channels;
    std::vector<std::uint8_t> chunk(kCompareChunkBytes);
    for (std::uint64_t done = 0; done < samples;)
    {
        // Takes at most 65536 samples at a time: 100000 stereo frames are 200000 samples, read as
        // three full chunks and one of 3392.
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(samples - done, kCompareChunkBytes / 4));
        if (!file.ReadAt(info.dataOffset + done * 4, chunk.data(), count * 4))
        {
            result.readError = FormatText("reading the samples failed at byte %llu (error %lu)",
                                          static_cast<unsigned long long>(info.dataOffset + done * 4),
                                          GetLastError());
            return result;
        }
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint32_t fileBits = 0;
            std::uint32_t sentBits = 0;
            std::memcpy(&fileBits, chunk.data() + i * 4, 4);
            std::memcpy(&sentBits, sent + done + i, 4);
            // The counter goes up only when the bits differ, and only the first difference finds
            // it at 0, so the location and patterns kept are those of the first.
            if (fileBits != sentBits && result.differingSamples++ == 0)
            {
                // Undoes the interleaving: sample 7 of a stereo stream is frame 3, channel 1.
                result.firstFrame = (done + i) / channels;
                result.firstChannel = static_cast<std::uint32_t>((done + i) % channels);
                result.sentBits = sentBits;
                result.fileBits = fileBits;
            }
        }
        done += count;
    }
    return result;
}

Check JudgeWav(const std::wstring& path, const WavComparison& c)
{
    // The verdict comes from Matches() alone; everything below only adds to the text.
    Check check{"captured WAV", c.Matches(), ToUtf8(path) + ": "};
    const WavInfo& info = c.info;
    if (!info.ok)
    {
        check.detail += info.error;
        return check;
    }
    check.detail += FormatText("%u channel%s, %u Hz, %u-bit %s, %llu frames", info.channels,
                               info.channels == 1 ? "" : "s", info.sampleRate, info.bitsPerSample,
                               info.floatSamples ? "float" : "not float",
                               static_cast<unsigned long long>(c.fileFrames));
    if (!c.formatMatches)
    {
        check.detail += "; not the 32-bit float stream that was sent";
        return check;
    }
    if (!c.factMatches)
        check.detail += FormatText("; the fact chunk counts %u frames", info.factFrames);
    if (!c.readError.empty())
        check.detail += "; " + c.readError;
    if (c.differingSamples > 0)
    {
        // The bits are copied back into floats for the decimal view. The hex pattern is printed
        // beside it because two different patterns can look the same in decimal.
        float sentValue = 0.0f;
        float fileValue = 0.0f;
        std::memcpy(&sentValue, &c.sentBits, 4);
        std::memcpy(&fileValue, &c.fileBits, 4);
        check.detail += FormatText("; %llu samples differ, the first at frame %llu channel %u "
                                   "(sent %g = 0x%08X, file %g = 0x%08X)",
                                   static_cast<unsigned long long>(c.differingSamples),
                                   static_cast<unsigned long long>(c.firstFrame), c.firstChannel,
                                   static_cast<double>(sentValue), c.sentBits,
                                   static_cast<double>(fileValue), c.fileBits);
    }
    // Only the frames both sides hold were compared, so a capture that is too short or too long
    // shows up here and not among the differing samples.
    if (c.sentFrames != c.fileFrames)
        check.detail += FormatText("; %llu frames were sent",
                                   static_cast<unsigned long long>(c.sentFrames));
    if (check.ok)
        check.detail += "; matches what was sent sample for sample";
    return check;
}

std::wstring FindNewestStreamFile(const std::wstring& folder, const FILETIME& notBefore,
                                  std::string& why)
{
    std::wstring base = folder;
    // Trailing separators are dropped so that exactly one follows: "captures//" becomes
    // "captures\".
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/'))
        base.pop_back();
    base += L'\\';
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW((base + L"stream-*.wav").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        why = "no stream-*.wav in " + ToUtf8(folder);
        return {};
    }
    std::wstring newest;
    FILETIME newestTime = {};
    bool anyOld = false;
    do
    {
        const std::size_t length = std::wcslen(found.cFileName);
        // The ending is checked again because Windows may match a pattern against short file names
        // too, which lets longer extensions through. The length test keeps the pointer inside the
        // name.
        const bool wav = length > 4 && _wcsicmp(found.cFileName + length - 4, L".wav") == 0;
        // In a do-while loop, continue still evaluates the condition, so the search moves on to
        // the next file.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !wav)
            continue;
        // A file written at exactly `notBefore` still counts. Older ones are only remembered, to
        // choose the message at the end.
        if (CompareFileTime(&found.ftLastWriteTime, &notBefore) < 0)
        {
            anyOld = true;
            continue;
        }
        // Of two files with the same time the one found first is kept.
        if (newest.empty() || CompareFileTime(&found.ftLastWriteTime, &newestTime) > 0)
        {
            newest = base + found.cFileName;
            newestTime = found.ftLastWriteTime;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (newest.empty())
        why = anyOld ? "no stream-*.wav in " + ToUtf8(folder) + " was written during this stream"
                     : "no stream-*.wav in " + ToUtf8(folder);
    return newest;
}
