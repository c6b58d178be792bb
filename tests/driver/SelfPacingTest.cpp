// The driver pacing itself after the player has quit mid-stream: a stop
// ends the self-paced wait at once instead of at the end of the block, and
// the 1 ms system timer resolution the pacer asks for is asked for once per
// stream and given back when the stream ends (counted through the pacer's
// system calls, since no system call tells what a process holds).
#include "driver/BlockPacer.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
class SelfPacingTest : public ::testing::Test
{
protected:
    void TearDown() override { EndPlayersByWindow(); }
};

// The system's own pacer calls, with the resolution requests counted.
struct CountedResolution
{
    static std::atomic<int> holds;
    static std::atomic<int> releases;

    static BlockPacerCalls Calls()
    {
        BlockPacerCalls calls = SystemBlockPacerCalls();
        calls.holdResolution = [](void* context) {
            ++holds;
            return SystemBlockPacerCalls().holdResolution(context);
        };
        calls.releaseResolution = [](void* context) {
            ++releases;
            SystemBlockPacerCalls().releaseResolution(context);
        };
        return calls;
    }
};
std::atomic<int> CountedResolution::holds{0};
std::atomic<int> CountedResolution::releases{0};

// Pacers made in the scope count their resolution requests.
class CountedResolutionScope
{
public:
    CountedResolutionScope()
    {
        CountedResolution::holds = 0;
        CountedResolution::releases = 0;
        const BlockPacerCalls calls = CountedResolution::Calls();
        SetBlockPacerCalls(&calls);
    }
    ~CountedResolutionScope() { SetBlockPacerCalls(nullptr); }
    CountedResolutionScope(const CountedResolutionScope&) = delete;
    CountedResolutionScope& operator=(const CountedResolutionScope&) = delete;
};
} // namespace

TEST_F(SelfPacingTest, StopDuringASelfPacedWaitReturnsAtOnce)
{
    // 8192 frames at 1 kHz: every self-paced block lasts about 8 s.
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--exit-after-blocks", L"3"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Asio().setSampleRate(1000.0), ASE_OK);
    ASSERT_EQ(host.Create(2, 8192), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    DWORD code = 0;
    ASSERT_TRUE(player.WaitExit(10000, code));
    // The cycles after the quit find the pipe gone and wait out their block.
    Sleep(500);
    const int made = host.Count();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Asio().stop(), ASE_OK);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(seconds, 2.0) << "stop waited for the block to end";
    EXPECT_EQ(host.Count(), made) << "no callback after the wait was ended";
}

TEST_F(SelfPacingTest, TheTimerResolutionIsGivenBackAtTheEndOfTheStream)
{
    const CountedResolutionScope counted;
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--exit-after-blocks", L"5"}));
    StreamingTestHost host;
    ASSERT_EQ(host.Create(2, 64), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    DWORD code = 0;
    ASSERT_TRUE(player.WaitExit(10000, code));
    // Self-paced blocks of 1.5 ms.
    ASSERT_TRUE(host.WaitCallbacks(host.Count() + 100, 10000));
    EXPECT_EQ(CountedResolution::holds.load(), 1) << "asked once for the stretch, not on every block";
    EXPECT_EQ(CountedResolution::releases.load(), 0);
    ASSERT_EQ(host.Asio().stop(), ASE_OK);
    EXPECT_EQ(CountedResolution::releases.load(), CountedResolution::holds.load())
        << "the stopped stream still holds the system's timer resolution";
    host.Release();
    EXPECT_EQ(CountedResolution::releases.load(), CountedResolution::holds.load());
}
