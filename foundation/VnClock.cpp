#include "foundation/VnClock.h"

#include <atomic>

namespace
{
using QueryProc = BOOL(WINAPI*)(LARGE_INTEGER*);

// Null means the system's own routine. Null is a constant initialiser, so the
// clock is usable during static initialisation of other files as well.
std::atomic<QueryProc> g_queryFrequency{nullptr};
std::atomic<QueryProc> g_queryCounter{nullptr};

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The counter frequency of most current systems: one tick is 100 ns.
constexpr int64_t kTenMegahertz = 10000000;
constexpr int64_t kTwentyFourMegahertz = 24000000;
} // namespace

int64_t GetTimeNanoseconds()
{
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    const QueryProc queryFrequency = g_queryFrequency.load(std::memory_order_acquire);
    const QueryProc queryCounter = g_queryCounter.load(std::memory_order_acquire);
    (queryFrequency != nullptr ? queryFrequency : &QueryPerformanceFrequency)(&frequency);
    (queryCounter != nullptr ? queryCounter : &QueryPerformanceCounter)(&counter);
    const int64_t f = frequency.QuadPart;
    const int64_t n = counter.QuadPart;

    if (f == kTenMegahertz)
        return n * 100;
    // A system without a counter reports frequency 0; there is no time to give.
    if (f <= 0)
        return 0;
    if (f == kTwentyFourMegahertz)
    {
        const int64_t q = n / kTwentyFourMegahertz;
        return q * kNanosecondsPerSecond + (n - q * kTwentyFourMegahertz) * kNanosecondsPerSecond / kTwentyFourMegahertz;
    }
    return (n / f) * kNanosecondsPerSecond + (n % f) * kNanosecondsPerSecond / f;
}

int64_t GetTimeMilliseconds()
{
    return GetTimeNanoseconds() / 1000000;
}

void VnSetCounterSource(const VnCounterSource* source)
{
    g_queryFrequency.store(source != nullptr ? source->queryFrequency : nullptr, std::memory_order_release);
    g_queryCounter.store(source != nullptr ? source->queryCounter : nullptr, std::memory_order_release);
}
