#pragma once
// A time limit shared by several waits in a row: each step waits at most
// what the steps before it left, so that the whole stays within the limit.
#include <cstdint>

#include "foundation/VnClock.h"

class VnWaitBudget
{
public:
    explicit VnWaitBudget(uint32_t limitMs) : m_endNs(GetTimeNanoseconds() + static_cast<int64_t>(limitMs) * 1000000)
    {
    }

    // Milliseconds left, rounded up so that a budget is spent only at its end.
    uint32_t RemainingMs() const
    {
        const int64_t left = m_endNs - GetTimeNanoseconds();
        return left <= 0 ? 0 : static_cast<uint32_t>((left + 999999) / 1000000);
    }
    // `stepLimitMs`, or what is left when that is less.
    uint32_t Cap(uint32_t stepLimitMs) const
    {
        const uint32_t left = RemainingMs();
        return left < stepLimitMs ? left : stepLimitMs;
    }
    bool Spent() const { return RemainingMs() == 0; }

private:
    int64_t m_endNs;
};
