#pragma once
// The program's monotonic clock: the performance counter in nanoseconds.
#include <windows.h>

#include <cstdint>

// Nanoseconds of the performance counter. The counter is split into whole
// seconds and remainder before scaling, so the product cannot overflow for
// any counter value a running system reaches.
int64_t GetTimeNanoseconds();

// GetTimeNanoseconds() / 1 000 000.
int64_t GetTimeMilliseconds();

// Where the clock reads the counter. By default the system's
// QueryPerformanceFrequency and QueryPerformanceCounter; tests substitute
// their own to check the conversion at chosen frequencies.
struct VnCounterSource
{
    BOOL(WINAPI* queryFrequency)(LARGE_INTEGER* frequency);
    BOOL(WINAPI* queryCounter)(LARGE_INTEGER* counter);
};

// Installs `source` (copied), or with null restores the system's counter.
void VnSetCounterSource(const VnCounterSource* source);
