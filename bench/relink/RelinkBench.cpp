// Measures how soon the audio reaches a player that comes back while a
// stream runs: the driver streams 2 x 256 frames at 44.1 kHz, the player is
// ended, and a new one is started 300 ms later; the time from the new
// player's "pipe: listening" to its first data block is read from its own
// log (one clock for both). 20 restarts; median and worst are printed beside
// the goal (1 s). The search for the player runs every 250 ms, so about half
// of that is the expected wait before the pipe is tried. The exit code is the
// outcome (bench/BenchOutcome.h); the one row's name is "restarts/audio", and
// the argument "restarts" (or none) measures it.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchOutcome.h"
#include "driver/VantorAsioDriver.h"
#include "tests/player_standin/PlayerHarness.h"

using bench::GoalTag;

namespace
{
constexpr int kRestarts = 20;
constexpr long kChannels = 2;
constexpr long kFrames = 256;
constexpr double kRate = 44100.0;
constexpr double kGoalSeconds = 1.0;

void __cdecl Switch(long, ASIOBool) {}
void __cdecl RateChanged(ASIOSampleRate) {}
long __cdecl Message(long, long, void*, double*) { return 0; }

// The player's clock (seconds since its start) of the first log line holding
// `event`; negative when there is none.
double LogTime(const std::string& log, const std::string& event)
{
    const size_t at = log.find(event);
    if (at == std::string::npos)
        return -1.0;
    const size_t lineStart = log.rfind('\n', at);
    return std::atof(log.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1));
}

bool WaitForLog(const standin::PlayerProcess& player, const std::string& text, DWORD timeoutMs)
{
    return player.WaitForLog(text, timeoutMs);
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    constexpr int kFailed = static_cast<int>(bench::Outcome::failed);
    if (argc > 1 && std::wcscmp(argv[1], L"restarts") != 0)
    {
        std::printf("usage: bench_relink [restarts]\n");
        return kFailed;
    }
    auto player = std::make_unique<standin::PlayerProcess>();
    if (!player->Start({L"--no-wav"}))
    {
        std::printf("the reference player did not start\n");
        return kFailed;
    }
    auto driver = std::make_unique<CVantorASIODriver>();
    ASIOCallbacks callbacks = {&Switch, &RateChanged, &Message, nullptr};
    ASIOBufferInfo infos[kChannels] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    if (driver->setSampleRate(kRate) != ASE_OK ||
        driver->createBuffers(infos, kChannels, kFrames, &callbacks) != ASE_OK || driver->start() != ASE_OK)
    {
        std::printf("the stream did not start\n");
        return kFailed;
    }
    std::vector<double> delays;
    for (int round = 0; round < kRestarts; ++round)
    {
        player.reset();
        Sleep(300);
        player = std::make_unique<standin::PlayerProcess>();
        if (!player->Start({L"--no-wav"}) || !WaitForLog(*player, "client 1: data first block", 5000))
        {
            std::printf("restart %d: no audio reached the new player\n", round + 1);
            return kFailed;
        }
        const std::string log = player->Log();
        const double delay = LogTime(log, "client 1: data first block") - LogTime(log, "pipe: listening");
        delays.push_back(delay);
        std::printf("restart %2d: first block %.1f ms after the pipe listened\n", round + 1, delay * 1000.0);
    }
    driver->stop();
    const StreamCountersSnapshot figures = driver->StreamFigures();
    driver.reset();
    player.reset();

    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[kRestarts / 2 - 1] + sorted[kRestarts / 2]) / 2.0;
    const double worst = sorted.back();
    const bool met = worst <= kGoalSeconds && figures.linksMadeAgain == static_cast<uint32_t>(kRestarts);
    std::printf("\naudio at a returning player, %d restarts: median %.1f ms, worst %.1f ms (goal: within %.0f ms, "
                "every link made again)%s\n",
                kRestarts, median * 1000.0, worst * 1000.0, kGoalSeconds * 1000.0,
                GoalTag("restarts", "audio", met).text);
    std::printf("stream: %u cycles, %u links lost, %u made again, %u blocks dropped\n", figures.cycles,
                figures.linksLost, figures.linksMadeAgain, figures.blocksDropped);
    return static_cast<int>(bench::OfGoal(met));
}
