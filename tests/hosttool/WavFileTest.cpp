// Capture files: the header reader, the bit-for-bit comparison with what was
// sent, and the search for the newest capture in a folder.
#include "tools/asiohost/WavFile.h"

#include "HostToolTestSupport.h"
#include "tools/asiohost/TestSignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
using hosttool_test::TempFolder;
using hosttool_test::WriteWholeFile;

// Describes the file BuildWav writes. The defaults give a 32-bit float stereo capture, and a case
// changes the fields it is about. `tag` and `bits` alter the headers alone: the samples are
// written as four-byte floats whatever they say, so a header can be made to disagree with its
// data.
struct WavSpec
{
    std::uint16_t tag = 3;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 32;
    std::uint32_t fmtBytes = 18;     // 16, 18, or 40 for the extensible form
    bool floatSubFormat = true;      // of the extensible form
    bool fact = true;
    long factFrames = -1;            // -1: the data's frame count
    bool oddChunkBeforeData = false; // a 3-byte "LIST" chunk and its pad byte
    long dataClaimsExtra = 0;        // bytes the data chunk claims beyond what follows
    bool data = true;
};

// Appends the bytes as they lie in memory. Numbers come out low byte first, as RIFF wants them,
// because Windows runs on little-endian processors.
void Put(std::vector<std::uint8_t>& out, const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + count);
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) { Put(out, &v, 2); }
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) { Put(out, &v, 4); }

// Writes the chunks in file order: fmt, fact, the odd chunk, data. All but fmt can be left out by
// `spec`, and the data chunk comes last so that its end is the end of the file.
std::vector<std::uint8_t> BuildWav(const WavSpec& spec, const std::vector<float>& samples)
{
    // Two channels of 32 bits give 2 * 32 / 8 = 8 bytes per frame, so 80 data bytes count as 10
    // frames in the fact chunk.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(spec.channels * spec.bits / 8);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::vector<std::uint8_t> out;
    Put(out, "RIFF", 4);
    Put32(out, 0); // patched below
    Put(out, "WAVE", 4);
    Put(out, "fmt ", 4);
    Put32(out, spec.fmtBytes);
    Put16(out, spec.tag);
    Put16(out, spec.channels);
    Put32(out, spec.rate);
    Put32(out, spec.rate * blockAlign);
    Put16(out, blockAlign);
    Put16(out, spec.bits);
    // The 18-byte form ends with the count of the bytes that follow it: 18 - 18 = 0 there, 40 - 18
    // = 22 in the extensible form. The 16-byte form has no such field.
    if (spec.fmtBytes >= 18)
        Put16(out, static_cast<std::uint16_t>(spec.fmtBytes - 18));
    // The 22 extra bytes are 2 for the valid bits, 4 for the channel mask and 16 for the
    // sub-format, which is 2 bytes for the sample kind and the 14-byte tail. Leaving a part out
    // would shift the chunks behind it.
    if (spec.fmtBytes >= 40)
    {
        Put16(out, spec.bits);
        Put32(out, 0x3);
        const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        Put16(out, spec.floatSubFormat ? 3 : 1);
        Put(out, tail, sizeof tail);
    }
    if (spec.fact)
    {
        Put(out, "fact", 4);
        Put32(out, 4);
        Put32(out, spec.factFrames >= 0 ? static_cast<std::uint32_t>(spec.factFrames)
                                        : dataBytes / blockAlign);
    }
    if (spec.oddChunkBeforeData)
    {
        Put(out, "LIST", 4);
        // The size says 3 but four bytes are written, since RIFF chunks start at even offsets and
        // the pad byte is not counted. A reader that skips just 3 would look for the next chunk at
        // the pad byte and miss the data.
        Put32(out, 3);
        Put(out, "abc\0", 4);
    }
    if (spec.data)
    {
        Put(out, "data", 4);
        // The claim may exceed the bytes written below; 80 + 8 = 88 gives the case of a data chunk
        // longer than its file.
        Put32(out, dataBytes + static_cast<std::uint32_t>(spec.dataClaimsExtra));
        Put(out, samples.data(), dataBytes);
    }
    // The RIFF size leaves out the first 8 bytes of the file and is known once the last chunk has
    // been added.
    const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &riff, 4);
    return out;
}

// Interleaved frames of the test signal.
std::vector<float> Signal(std::uint32_t channels, std::uint64_t frames, std::uint32_t rate = 44100)
{
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::uint32_t k = 0; k < channels; ++k)
        FillTestSignal(k, 0, static_cast<std::size_t>(frames), rate, samples.data() + k, channels);
    return samples;
}

TEST(WavFile, ReadsTheCaptureHeaderForms)
{
    const std::vector<float> samples = Signal(2, 10);
    struct Case
    {
        const char* name;
        WavSpec spec;
        bool ok;
        bool floatSamples;
        const char* error;
    };
    WavSpec extensible;
    extensible.tag = 0xFFFE;
    extensible.fmtBytes = 40;
    WavSpec extensiblePcm = extensible;
    extensiblePcm.floatSubFormat = false;
    WavSpec plain16;
    plain16.fmtBytes = 16;
    plain16.fact = false;
    // Still a readable file: the header parses, and the sample kind is reported rather than
    // refused.
    WavSpec pcm;
    pcm.tag = 1;
    WavSpec odd;
    odd.oddChunkBeforeData = true;
    WavSpec tooLong;
    tooLong.dataClaimsExtra = 8;
    WavSpec noData;
    noData.data = false;
    // Keeps the extensible tag but ends the fmt chunk before the sub-format, so the sample kind
    // can't be found.
    WavSpec shortExtensible = extensible;
    shortExtensible.fmtBytes = 18;
    const Case cases[] = {
        {"the player's form: float, 18-byte fmt, fact", WavSpec{}, true, true, ""},
        {"16-byte fmt without fact", plain16, true, true, ""},
        {"extensible with the float sub-format", extensible, true, true, ""},
        {"extensible with the PCM sub-format", extensiblePcm, true, false, ""},
        {"PCM", pcm, true, false, ""},
        {"an odd-sized chunk before the data is padded", odd, true, true, ""},
        {"data chunk longer than the file", tooLong, false, false, "the data chunk claims 88 bytes, the file holds 80"},
        {"no data chunk", noData, false, false, "no data chunk"},
        {"extensible tag with a short fmt", shortExtensible, false, false, "the extensible fmt chunk is too short"},
    };
    for (const Case& c : cases)
    {
        const std::vector<std::uint8_t> bytes = BuildWav(c.spec, samples);
        const WavInfo info = ParseWavHeader(bytes.data(), bytes.size(), bytes.size());
        EXPECT_EQ(info.ok, c.ok) << c.name << ": " << info.error;
        EXPECT_EQ(info.error, c.error) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(info.floatSamples, c.floatSamples) << c.name;
        EXPECT_EQ(info.channels, 2) << c.name;
        EXPECT_EQ(info.sampleRate, 44100u) << c.name;
        EXPECT_EQ(info.Frames(), 10u) << c.name;
        EXPECT_EQ(info.hasFact, c.spec.fact) << c.name;
        // Holds because the data chunk is last and needs no padding; in the odd case it also shows
        // that the pad byte was skipped.
        EXPECT_EQ(info.dataOffset + info.dataBytes, bytes.size()) << c.name;
        EXPECT_EQ(std::memcmp(bytes.data() + info.dataOffset, samples.data(), 80), 0) << c.name;
    }
    // One wrong letter in an otherwise complete 12-byte header. The second call passes 4 bytes,
    // too few to hold that header.
    const std::uint8_t notRiff[12] = {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    EXPECT_EQ(ParseWavHeader(notRiff, sizeof notRiff, sizeof notRiff).error, "not a RIFF WAVE file");
    EXPECT_FALSE(ParseWavHeader(notRiff, 4, 4).ok);
}

TEST(WavFile, ReadsTheSamplesOfAPlayerCaptureIntoTheComparison)
{
    TempFolder folder;
    const std::vector<float> sent = Signal(8, 44100); // larger than one read chunk
    const std::wstring path = folder.File(L"stream-1-1.wav");
    ASSERT_TRUE(WriteWholeFile(path, BuildWav(WavSpec{.channels = 8}, sent)));
    // The two 44100s are different things: first the frames sent, then, after the channel count,
    // the rate.
    const WavComparison c = CompareWavWithSent(path, sent.data(), 44100, 8, 44100);
    EXPECT_TRUE(c.Matches()) << JudgeWav(path, c).detail;
    EXPECT_EQ(c.fileFrames, 44100u);
    const Check check = JudgeWav(path, c);
    EXPECT_TRUE(check.ok);
    EXPECT_NE(check.detail.find("8 channels, 44100 Hz, 32-bit float, 44100 frames; matches what was "
                                "sent sample for sample"),
              std::string::npos)
        << check.detail;
}

// Changes the file or its header in one way per case and checks the verdict, the count and place
// of the differences, and the text of the judgement. `sent` itself stays as it is.
TEST(WavFile, FindsEveryKindOfDifference)
{
    constexpr std::uint32_t kChannels = 3;
    constexpr std::uint64_t kFrames = 100000; // spans several read chunks
    const std::vector<float> sent = Signal(kChannels, kFrames);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr std::uint64_t kSome = ~0ull;
    struct Case
    {
        const char* name;
        std::function<void(std::vector<float>& file, WavSpec& spec)> change;
        std::uint64_t differing; // 0: not counted; kSome: counted, but not a fixed number
        std::uint64_t firstFrame;
        std::uint32_t firstChannel;
        bool matches;
        const char* detail;
    };
    const Case cases[] = {
        {"identical", [](std::vector<float>&, WavSpec&) {}, 0, 0, 0, true, "matches"},
        {"one sample late in the file",
         [](std::vector<float>& f, WavSpec&) { f[(kFrames - 3) * kChannels + 2] += 1e-6f; }, 1,
         kFrames - 3, 2, false, "1 samples differ, the first at frame 99997 channel 2"},
        {"negative zero is not zero",
         [](std::vector<float>& f, WavSpec&) {
             // -0.0f == 0.0f is true, so this case is met only by a comparison that looks at the
             // bits.
             f[0] = -0.0f; // the signal starts at +0.0 on every channel
         },
         1, 0, 0, false, "sent 0 = 0x00000000, file -0 = 0x80000000"},
        {"two channels swapped",
         [](std::vector<float>& f, WavSpec&) {
             // Frames where both tones have the same value do not differ, so the count stays below
             // the full 200000; the test asks for more than 100000.
             for (std::uint64_t n = 0; n < kFrames; ++n)
                 std::swap(f[n * kChannels], f[n * kChannels + 1]);
         },
         kSome, 1, 0, false, "the first at frame 1 channel 0"},
        {"a NaN where a sample was",
         [nan](std::vector<float>& f, WavSpec&) { f[5 * kChannels + 1] = nan; }, 1, 5, 1, false,
         "frame 5 channel 1"},
        {"the last block missing",
         [](std::vector<float>& f, WavSpec&) { f.resize(f.size() - 512 * kChannels); }, 0, 0, 0,
         false, "99488 frames; 100000 frames were sent"},
        {"a block more than sent",
         [](std::vector<float>& f, WavSpec&) { f.resize(f.size() + 512 * kChannels, 0.5f); }, 0, 0,
         0, false, "100512 frames; 100000 frames were sent"},
        {"a fact chunk that counts other frames",
         [](std::vector<float>&, WavSpec& spec) { spec.factFrames = 7; }, 0, 0, 0, false,
         "the fact chunk counts 7 frames"},
        {"another rate", [](std::vector<float>&, WavSpec& spec) { spec.rate = 48000; }, 0, 0, 0,
         false, "not the 32-bit float stream that was sent"},
        {"PCM", [](std::vector<float>&, WavSpec& spec) { spec.tag = 1; }, 0, 0, 0, false,
         "32-bit not float"},
    };
    TempFolder folder;
    for (const Case& c : cases)
    {
        std::vector<float> file = sent;
        WavSpec spec;
        // Set before the header is built: with the default of 2 channels the frame size would be 8
        // bytes instead of 12, and the frame counts would be wrong.
        spec.channels = kChannels;
        c.change(file, spec);
        // "two channels swapped": every channel starts at zero, so frame 1 differs first.
        const std::wstring path = folder.File(L"case.wav");
        ASSERT_TRUE(WriteWholeFile(path, BuildWav(spec, file))) << c.name;
        const WavComparison comparison = CompareWavWithSent(path, sent.data(), kFrames, kChannels, 44100);
        const Check check = JudgeWav(path, comparison);
        EXPECT_EQ(comparison.Matches(), c.matches) << c.name << ": " << check.detail;
        EXPECT_EQ(check.ok, c.matches) << c.name;
        EXPECT_NE(check.detail.find(c.detail), std::string::npos) << c.name << ": " << check.detail;
        if (c.differing > 0)
        {
            if (c.differing != kSome)
            {
                EXPECT_EQ(comparison.differingSamples, c.differing) << c.name;
            }
            else
            {
                EXPECT_GT(comparison.differingSamples, kFrames) << c.name;
            }
            EXPECT_EQ(comparison.firstFrame, c.firstFrame) << c.name;
            EXPECT_EQ(comparison.firstChannel, c.firstChannel) << c.name;
        }
    }
}

TEST(WavFile, ComparesACaptureItsWriterStillHasOpen)
{
    // The player keeps its capture open for writing and shares it for reading only.
    TempFolder folder;
    const std::wstring path = folder.File(L"stream-1-1.wav");
    const std::vector<float> sent = Signal(2, 2048);
    const std::vector<std::uint8_t> bytes = BuildWav(WavSpec{}, sent);
    // Whoever opens the file for reading must share write access, because this handle already
    // holds it; sharing reads alone would end in a sharing violation.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    const WavComparison c = CompareWavWithSent(path, sent.data(), 2048, 2, 44100);
    // Closed after the comparison, not before, or there would be no writer left to contend with.
    CloseHandle(writer);
    EXPECT_TRUE(c.Matches()) << JudgeWav(path, c).detail;

    const WavComparison missing = CompareWavWithSent(folder.File(L"none.wav"), sent.data(), 2048, 2, 44100);
    EXPECT_FALSE(missing.Matches());
    EXPECT_NE(JudgeWav(folder.File(L"none.wav"), missing).detail.find("cannot open it"), std::string::npos);
}

FILETIME Minutes(int minutes)
{
    // Some fixed day plus `minutes`.
    ULARGE_INTEGER value;
    // FILETIME counts steps of 100 ns: 10000000 to the second, 600000000 to the minute. The 64-bit
    // sum carries into the high half, which adding to the low half alone would lose.
    value.QuadPart = 133000000000000000ull + static_cast<ULONGLONG>(minutes) * 60ull * 10000000ull;
    return {value.LowPart, value.HighPart};
}

// Sets the time after writing, since a later write would put the current time in its place. The
// three bytes are no WAV file, so the search has to go by name and time alone.
bool WriteAt(const std::wstring& path, int minutes)
{
    if (!WriteWholeFile(path, {1, 2, 3}))
        return false;
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME time = Minutes(minutes);
    const BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return ok != FALSE;
}

TEST(WavFile, FindsTheNewestCaptureWrittenSinceTheStart)
{
    TempFolder folder;
    // The newest capture, at minute 30, is created between the two others, so taking the first or
    // last one created would give the wrong answer.
    ASSERT_TRUE(WriteAt(folder.File(L"stream-1-1.wav"), 10));
    ASSERT_TRUE(WriteAt(folder.File(L"stream-2-1.wav"), 30));
    ASSERT_TRUE(WriteAt(folder.File(L"stream-1-2.wav"), 20));
    // This file, the next one and the directory are newer but must be passed over: the files
    // because of their names, the directory because it is no file, although its name matches and
    // it carries the current time.
    ASSERT_TRUE(WriteAt(folder.File(L"stream-9-9.wav.part"), 40));
    ASSERT_TRUE(WriteAt(folder.File(L"other.wav"), 50));
    ASSERT_TRUE(CreateDirectoryW(folder.File(L"stream-7-7.wav").c_str(), nullptr));

    std::string why;
    EXPECT_EQ(FindNewestStreamFile(folder.Path(), Minutes(0), why), folder.File(L"stream-2-1.wav"));
    EXPECT_EQ(FindNewestStreamFile(folder.Path() + L"\\", Minutes(25), why),
              folder.File(L"stream-2-1.wav"))
        << "a trailing backslash is fine";
    // One minute past the newest capture nothing qualifies, although the .part file and other.wav
    // are later still. The result is then empty and `why` tells the reason.
    EXPECT_EQ(FindNewestStreamFile(folder.Path(), Minutes(31), why), L"");
    EXPECT_NE(why.find("was written during this stream"), std::string::npos) << why;

    TempFolder empty;
    // Cleared so that text left from the earlier call can't satisfy the check below.
    why.clear();
    EXPECT_EQ(FindNewestStreamFile(empty.Path(), Minutes(0), why), L"");
    EXPECT_NE(why.find("no stream-*.wav in"), std::string::npos) << why;
}
} // namespace
