/*
 * Each reading subtracts the stored start instant from one fresh clock reading; a restart stores
 * that same reading, so consecutive laps leave no gap.
 */
#include "foundation/VnTimer.h"

#include "foundation/VnClock.h"

void VnTimer::Start()
{
    startNs_ = GetTimeNanoseconds();
}

uint64_t VnTimer::ElapsedNs(bool restart)
{
    const int64_t now = GetTimeNanoseconds();
    const uint64_t elapsed = static_cast<uint64_t>(now - startNs_);
    if (restart)
        startNs_ = now;
    return elapsed;
}

double VnTimer::ElapsedMs(bool restart)
{
    return static_cast<double>(ElapsedNs(restart)) / 1000000.0;
}
