#pragma once
// Reading the player's capture files and comparing them with what the host
// sent. A capture is a RIFF WAVE file of 32-bit IEEE floats: "fmt " with
// tag 3 (or 0xFFFE with the float sub-format), an optional "fact" chunk with
// the frame count, and "data" holding the frames exactly as the driver
// interleaved them.
#include "StreamStatistics.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct WavInfo
{
    bool ok = false;
    std::string error;              // why the file is not a readable capture
    std::uint16_t formatTag = 0;    // 3, or 0xFFFE (extensible)
    bool floatSamples = false;      // IEEE float, directly or as the extensible sub-format
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    bool hasFact = false;
    std::uint32_t factFrames = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;

    std::uint64_t Frames() const { return blockAlign != 0 ? dataBytes / blockAlign : 0; }
};

// Reads the chunks before the samples from the file's first `size` bytes.
// `fileSize` bounds the data chunk: a chunk that claims more than the file
// holds is an error, not a shorter capture.
WavInfo ParseWavHeader(const std::uint8_t* bytes, std::size_t size, std::uint64_t fileSize);

// Opens `path` for reading beside a writer that still has it open.
WavInfo ReadWavInfo(const std::wstring& path);

struct WavComparison
{
    WavInfo info;
    bool formatMatches = false;     // 32-bit float, the channels and the rate that were sent
    bool factMatches = true;        // no fact chunk, or one that counts the data's frames
    std::uint64_t sentFrames = 0;
    std::uint64_t fileFrames = 0;
    std::uint64_t differingSamples = 0; // among the frames both hold
    std::uint64_t firstFrame = 0;       // of the first differing sample
    std::uint32_t firstChannel = 0;
    std::uint32_t sentBits = 0;         // the two samples' bit patterns
    std::uint32_t fileBits = 0;
    std::string readError;              // the samples could not be read completely

    bool Matches() const
    {
        return info.ok && formatMatches && factMatches && readError.empty()
               && sentFrames == fileFrames && differingSamples == 0;
    }
};

// Compares the capture at `path` bit for bit with `frames` interleaved frames
// of `channels` samples that were sent at `sampleRate`.
WavComparison CompareWavWithSent(const std::wstring& path, const float* sent, std::uint64_t frames,
                                 std::uint32_t channels, std::uint32_t sampleRate);

// The report line for a comparison.
Check JudgeWav(const std::wstring& path, const WavComparison& comparison);

// The most recently written "stream-*.wav" in `folder` whose last write is not
// before `notBefore`; empty (and `why` says why) when there is none.
std::wstring FindNewestStreamFile(const std::wstring& folder, const FILETIME& notBefore,
                                  std::string& why);
