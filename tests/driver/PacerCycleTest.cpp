// The pacer as the cycle uses it and on the system's own calls: the 1 ms
// timer resolution given back once a returning player paces the stream
// again, a coarse timer's lateness kept from turning into a spin, and the
// millisecond wait of the fallback never a poll.
#include "driver/BlockPacer.h"
#include "foundation/VnClock.h"
#include "foundation/VnHandles.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
constexpr int64_t kNsPerMs = 1000 * 1000;

class PacerCycleTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetBlockPacerCalls(nullptr);
        EndPlayersByWindow();
    }
};

// The system's own pacer calls, with the resolution requests counted.
struct CountedCalls
{
    static std::atomic<int> holds;
    static std::atomic<int> releases;

    static void Install()
    {
        holds = 0;
        releases = 0;
        BlockPacerCalls calls = SystemBlockPacerCalls();
        calls.holdResolution = [](void* context) {
            ++holds;
            return SystemBlockPacerCalls().holdResolution(context);
        };
        calls.releaseResolution = [](void* context) {
            ++releases;
            SystemBlockPacerCalls().releaseResolution(context);
        };
        SetBlockPacerCalls(&calls);
    }
    static bool WaitHolds(int count, DWORD timeoutMs)
    {
        const DWORD begin = GetTickCount();
        while (holds.load() < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(5);
        }
        return true;
    }
};
std::atomic<int> CountedCalls::holds{0};
std::atomic<int> CountedCalls::releases{0};

// A clock that moves only when the pacer sleeps or yields, and a timer that
// ends its waits `lateNs` late, except every `sooner`-th wait, which ends
// only `soonerNs` late (a coarse tick that now and then falls nearer the
// request). Counts what the pacer yields.
class SoonerNowAndThen
{
public:
    SoonerNowAndThen(int64_t lateNs, int64_t soonerNs, int sooner)
        : m_lateNs(lateNs), m_soonerNs(soonerNs), m_sooner(sooner)
    {
    }

    BlockPacerCalls Calls()
    {
        return {this,
                [](void* self) { return static_cast<SoonerNowAndThen*>(self)->now; },
                [](void* self, HANDLE, int64_t ns, HANDLE) {
                    auto* system = static_cast<SoonerNowAndThen*>(self);
                    const bool sooner = ++system->sleeps % system->m_sooner == 0;
                    system->now += ns + (sooner ? system->m_soonerNs : system->m_lateNs);
                    return true;
                },
                [](void* self) {
                    auto* system = static_cast<SoonerNowAndThen*>(self);
                    system->now += kYieldNs;
                    system->yieldedNs += kYieldNs;
                },
                [](void*) { return false; }, // the 1 ms resolution refused
                [](void*) {}};
    }

    static constexpr int64_t kYieldNs = 2000;
    int64_t now = 1000 * kNsPerMs;
    int sleeps = 0;
    int64_t yieldedNs = 0;

private:
    int64_t m_lateNs;
    int64_t m_soonerNs;
    int m_sooner;
};
} // namespace

// The player is killed mid-stream (the cycle paces itself and holds the
// 1 ms resolution) and a new one comes: once the new player paces the
// cycle, the resolution is given back while the stream still runs.
TEST_F(PacerCycleTest, ResolutionIsGivenBackWhenAReturningPlayerPacesAgain)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start({L"--no-wav"}));
    CountedCalls::Install();
    StreamingTestHost host;
    SetBlockPacerCalls(nullptr); // the driver's pacer has its calls
    ASSERT_EQ(host.Asio().setSampleRate(44100.0), ASE_OK);
    ASSERT_EQ(host.Create(2, 256), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    ASSERT_TRUE(host.WaitCallbacks(20, 5000));
    EXPECT_EQ(CountedCalls::holds.load(), 0) << "held while the player paced";

    first.reset(); // killed
    ASSERT_TRUE(CountedCalls::WaitHolds(1, 3000)) << "the self-paced cycle did not ask for the resolution";
    EXPECT_EQ(CountedCalls::releases.load(), 0);

    PlayerProcess second;
    ASSERT_TRUE(second.Start({L"--no-wav"}));
    ASSERT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the new player got no audio";
    const int calls = host.Count();
    ASSERT_TRUE(host.WaitCallbacks(calls + 40, 3000));
    EXPECT_TRUE(host.Driver().IsRunning());
    EXPECT_EQ(CountedCalls::holds.load(), 1);
    EXPECT_EQ(CountedCalls::releases.load(), 1) << "the cycle kept the 1 ms resolution while the player paced";

    EXPECT_EQ(host.Asio().stop(), ASE_OK);
    EXPECT_EQ(CountedCalls::releases.load(), CountedCalls::holds.load());
    host.Release();
}

// A coarse timer that ends its waits late (as a 15.6 ms tick does where the
// 1 ms resolution is refused), but now and then less late: the pacer aims at
// most the capped lateness before a deadline, so what it yields away in one
// block is never more than that cap, however late the timer usually is
// (aiming the whole lateness early would leave the difference to a spin).
TEST(PacerLateness, ACoarseTimersLatenessIsNotYieldedAway)
{
    struct Case
    {
        const char* name;
        int64_t lateNs;
        int64_t soonerNs;
        int64_t blockNs;
    };
    const Case cases[] = {
        {"2 ms late, 10 ms blocks", 2 * kNsPerMs, 1200 * 1000, 10 * kNsPerMs},
        {"15.6 ms late, 5.8 ms blocks", 15600 * 1000, 10 * kNsPerMs, 256LL * 1000000000 / 44100},
        {"15.6 ms late, 40 ms blocks", 15600 * 1000, 10 * kNsPerMs, 40 * kNsPerMs},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SoonerNowAndThen system(c.lateNs, c.soonerNs, BlockPacer::kLatenessWaits + 4);
        BlockPacer pacer(system.Calls());
        pacer.Reset();
        int64_t longestYieldNs = 0;
        int64_t late = 0;
        for (int block = 0; block < 2000; ++block)
        {
            const int64_t yieldedBefore = system.yieldedNs;
            ASSERT_TRUE(pacer.WaitBlock(c.blockNs, nullptr));
            longestYieldNs = std::max(longestYieldNs, system.yieldedNs - yieldedBefore);
            late = std::max(late, system.now - pacer.Deadline());
            EXPECT_GE(system.now, pacer.Deadline()) << "block " << block;
            system.now += 30 * 1000; // the cycle's own work
        }
        EXPECT_LE(pacer.AllowedLateness(), BlockPacer::kMaxLatenessNs);
        EXPECT_LE(longestYieldNs, BlockPacer::kMaxLatenessNs + SoonerNowAndThen::kYieldNs)
            << "a block spun for " << longestYieldNs / 1000 << " us";
        EXPECT_LE(late, c.lateNs + 30 * 1000);
    }
}

// The system's own sleep without a high-resolution timer (the fallback where
// the system has none): a wait shorter than a millisecond still lasts about
// one, with or without a wake handle, and a signalled wake ends it at once.
TEST(PacerSystemSleep, TheMillisecondFallbackNeverPolls)
{
    const BlockPacerCalls& calls = SystemBlockPacerCalls();
    VnEvent wake;
    ASSERT_TRUE(wake.Create(true, false));
    constexpr int kWaits = 20;
    struct Case
    {
        const char* name;
        HANDLE wake;
        int64_t ns;
    };
    const Case cases[] = {
        {"no wake handle, 100 us", nullptr, 100 * 1000},
        {"wake handle, 100 us", wake.Get(), 100 * 1000},
        {"wake handle, 0 ns", wake.Get(), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int64_t begin = GetTimeNanoseconds();
        for (int i = 0; i < kWaits; ++i)
            EXPECT_TRUE(calls.sleep(calls.context, nullptr, c.ns, c.wake));
        const int64_t elapsed = GetTimeNanoseconds() - begin;
        printf("[ figures  ] %s: %d waits in %.3f ms\n", c.name, kWaits, static_cast<double>(elapsed) / kNsPerMs);
        // Half a millisecond each at least: a poll returns within microseconds.
        EXPECT_GE(elapsed, kWaits * kNsPerMs / 2) << "the wait polled";
    }
    wake.Set();
    const int64_t begin = GetTimeNanoseconds();
    EXPECT_FALSE(calls.sleep(calls.context, nullptr, 5000 * kNsPerMs, wake.Get()));
    EXPECT_LT(GetTimeNanoseconds() - begin, 1000 * kNsPerMs);
}
