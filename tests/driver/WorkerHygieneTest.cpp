// What the worker thread promises a host's audio path: it runs at least at
// THREAD_PRIORITY_HIGHEST (in the system's "Pro Audio" class where there is
// one), and no cycle allocates, not even the first of a stream: the data
// block and the reply buffer get their storage in start.
#include "driver/VantorAsioDriver.h"
#include "tests/player_standin/PlayerHarness.h"
#include "tools/common/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace
{
constexpr int kMarkedCallbacks = 4;

// Marks taken by the callbacks themselves: allocations so far and the
// calling thread's priority.
struct Marks
{
    static std::atomic<int> calls;
    static long allocations[kMarkedCallbacks];
    static int priority[kMarkedCallbacks];

    static void __cdecl Switch(long, ASIOBool)
    {
        const int call = calls.load();
        if (call < kMarkedCallbacks)
        {
            allocations[call] = AllocationCount();
            priority[call] = GetThreadPriority(GetCurrentThread());
        }
        calls = call + 1;
    }
    static long __cdecl Message(long, long, void*, double*) { return 0; }
};
std::atomic<int> Marks::calls{0};
long Marks::allocations[kMarkedCallbacks] = {};
int Marks::priority[kMarkedCallbacks] = {};
} // namespace

TEST(WorkerHygiene, FirstCyclesAllocateNothingAndRunAtHighPriority)
{
    constexpr long kChannels = 16;
    constexpr long kFrames = 1024;
    // The counter is live in this program: a zero below means no allocation,
    // not a counter that never counts.
    const long counted = AllocationCount();
    ::operator delete(::operator new(16));
    ASSERT_EQ(AllocationCount(), counted + 1);
    standin::PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    auto* driver = new CVantorASIODriver();
    driver->AddRef();
    Marks::calls = 0;
    ASIOCallbacks callbacks = {&Marks::Switch, nullptr, &Marks::Message, nullptr};
    std::vector<ASIOBufferInfo> infos(static_cast<size_t>(kChannels));
    for (long ch = 0; ch < kChannels; ++ch)
        infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
    ASSERT_EQ(driver->createBuffers(infos.data(), kChannels, kFrames, &callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    const DWORD begin = GetTickCount();
    while (Marks::calls.load() < kMarkedCallbacks && GetTickCount() - begin < 5000)
        Sleep(2);
    driver->stop();
    ASSERT_GE(Marks::calls.load(), kMarkedCallbacks);
    // From the first callback on: the first cycle's write and reply, then
    // the following cycles.
    for (int call = 1; call < kMarkedCallbacks; ++call)
        EXPECT_EQ(Marks::allocations[call] - Marks::allocations[0], 0) << "cycles 1 to " << call;
    for (int call = 0; call < kMarkedCallbacks; ++call)
        EXPECT_GE(Marks::priority[call], THREAD_PRIORITY_HIGHEST) << "callback " << call + 1;
    driver->Release();
}
