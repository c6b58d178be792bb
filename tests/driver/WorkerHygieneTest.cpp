// What the worker thread promises a host's audio path: it runs at least at
// THREAD_PRIORITY_HIGHEST (in the system's "Pro Audio" class where there is
// one), and no cycle allocates, not even the first of a stream: the data
// block and the reply buffer get their storage in start.
#include "driver/VantorAsioDriver.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace
{
// Every allocation of this executable goes through these replacements.
std::atomic<long> g_allocations{0};
} // namespace

// The replacements hand out malloc's blocks and return them to free; the
// compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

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
            allocations[call] = g_allocations.load();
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
