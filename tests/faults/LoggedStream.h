#pragma once
// What the link's edge cases share: a host that writes a distinct word at
// every sample position and counts its callbacks, the diagnostics log turned
// on in a scratch profile folder, and readers for the log's lines.
#include "tests/faults/FaultHost.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace faults
{
inline constexpr long kEdgeChannels = 2;
inline constexpr long kEdgeFrames = 256;
inline constexpr double kEdgeRate = 44100.0;

// A host that fills each half with the block number it stands for.
struct CountingHost
{
    static std::vector<ASIOBufferInfo> infos;
    static std::atomic<uint32_t> blocks;

    static void __cdecl Switch(long half, ASIOBool)
    {
        const uint32_t block = blocks.load(std::memory_order_relaxed);
        for (long ch = 0; ch < static_cast<long>(infos.size()); ++ch)
        {
            auto* words = static_cast<uint32_t*>(infos[static_cast<size_t>(ch)].buffers[half]);
            for (long f = 0; f < kEdgeFrames; ++f)
                words[f] = block;
        }
        blocks.store(block + 1, std::memory_order_release);
    }
    static void __cdecl RateChanged(ASIOSampleRate) {}
    static long __cdecl Message(long, long, void*, double*) { return 0; }

    static bool WaitBlocks(uint32_t count, DWORD timeoutMs)
    {
        const DWORD begin = GetTickCount();
        while (blocks.load() < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(2);
        }
        return true;
    }
};
inline std::vector<ASIOBufferInfo> CountingHost::infos;
inline std::atomic<uint32_t> CountingHost::blocks{0};
inline ASIOCallbacks g_countingCallbacks = {&CountingHost::Switch, &CountingHost::RateChanged,
                                            &CountingHost::Message, nullptr};

inline ASIOError PrepareCounting(IASIO* driver)
{
    CountingHost::blocks = 0;
    CountingHost::infos.assign(static_cast<size_t>(kEdgeChannels), ASIOBufferInfo{});
    for (long ch = 0; ch < kEdgeChannels; ++ch)
        CountingHost::infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
    return driver->createBuffers(CountingHost::infos.data(), kEdgeChannels, kEdgeFrames, &g_countingCallbacks);
}

inline std::string DriverErrorText(IASIO* driver)
{
    char text[kAsioErrorMessageBytes + 1] = {};
    driver->getErrorMessage(text);
    return std::string(text, strnlen(text, kAsioErrorMessageBytes));
}

inline bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string WholeFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of `log` that holds `text` (the last one when `last`), without
// its line end; empty when there is none.
inline std::string LineWith(const std::string& log, const std::string& text, bool last = false)
{
    const size_t at = last ? log.rfind(text) : log.find(text);
    if (at == std::string::npos)
        return std::string();
    const size_t start = log.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    const size_t end = log.find_first_of("\r\n", at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

inline int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Frames of the capture at `path` (0 when it cannot be read).
inline uint64_t CapturedFrames(const std::wstring& path, long channels)
{
    standin::WavFile wav;
    std::string why;
    if (!standin::ReadWav(path, wav, why))
        return 0;
    return wav.samples.size() / static_cast<size_t>(channels);
}

// The time of day in seconds of the first log line holding `text`
// ("2026-12-23 16:21:46.486 [process ...] text"); -1 when there is none.
inline double LineTime(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return -1.0;
    const size_t start = log.rfind('\n', at);
    const size_t line = start == std::string::npos ? 0 : start + 1;
    int hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
    if (sscanf(log.c_str() + line + 11, "%d:%d:%d.%d", &hours, &minutes, &seconds, &milliseconds) != 4)
        return -1.0;
    return hours * 3600.0 + minutes * 60.0 + seconds + milliseconds / 1000.0;
}

// The diagnostics log turned on in a scratch profile folder for the case.
class DriverLogSuite : public FaultSuite
{
protected:
    void SetUp() override
    {
        FaultSuite::SetUp();
        wchar_t previous[MAX_PATH] = {};
        hadProfile_ = GetEnvironmentVariableW(L"USERPROFILE", previous, MAX_PATH) > 0;
        previousProfile_ = previous;
        SetEnvironmentVariableW(L"USERPROFILE", profile_.Path().c_str());
        StartLog();
    }
    void TearDown() override
    {
        FaultSuite::TearDown();
        SetEnvironmentVariableW(L"USERPROFILE", hadProfile_ ? previousProfile_.c_str() : nullptr);
        DeleteFileW(LogPath().c_str());
    }
    // An empty log: the driver writes its lines from now on.
    void StartLog()
    {
        HANDLE marker = CreateFileW(LogPath().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(marker, INVALID_HANDLE_VALUE);
        CloseHandle(marker);
    }
    std::wstring LogPath() const { return profile_.File(L"Vantor Calyx 32.log"); }
    std::string DriverLog() const { return WholeFile(LogPath()); }
    bool WaitForDriverLog(const std::string& text, DWORD timeoutMs, int count = 1) const
    {
        const DWORD begin = GetTickCount();
        while (CountOf(DriverLog(), text) < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(10);
        }
        return true;
    }

    standin::ScratchFolder profile_;
    bool hadProfile_ = false;
    std::wstring previousProfile_;
};

// The log's suite with the counting host's drivers.
class LoggedStreamSuite : public DriverLogSuite
{
protected:
    // A driver with the counting host's buffers, not started.
    IASIO* PreparedDriver()
    {
        IASIO* driver = dll_.Create();
        EXPECT_NE(driver, nullptr);
        if (driver == nullptr)
            return nullptr;
        driver->init(nullptr);
        EXPECT_EQ(driver->setSampleRate(kEdgeRate), ASE_OK);
        EXPECT_EQ(PrepareCounting(driver), ASE_OK);
        return driver;
    }
    // A driver streaming to whatever player runs now.
    IASIO* StreamingDriver()
    {
        IASIO* driver = PreparedDriver();
        if (driver == nullptr)
            return nullptr;
        EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
        EXPECT_TRUE(CountingHost::WaitBlocks(20, 5000));
        return driver;
    }
};
} // namespace faults
