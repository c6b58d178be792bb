#pragma once
// Stopwatch over the monotonic clock (GetTimeNanoseconds). Not started by its
// constructor: until Start, readings count from the clock's zero.
#include <cstdint>

class VnTimer
{
public:
    VnTimer() = default;
    virtual ~VnTimer() = default;

    // Start instant := now.
    virtual void Start();
    // Nanoseconds since the start instant; with restart the start instant becomes now.
    virtual uint64_t ElapsedNs(bool restart);
    // ElapsedNs(restart) in fractional milliseconds.
    virtual double ElapsedMs(bool restart);

private:
    int64_t startNs_ = 0;
};
