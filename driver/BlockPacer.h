#pragma once
// Paces the buffer-switch loop while no player answers: every block gets a
// deadline on the monotonic clock one block duration after the previous one,
// and the loop sleeps until it. Sleeping a whole block per cycle instead
// would add the cycle's own work and the sleep's rounding to every block and
// run the host fast or slow; fixed deadlines keep the mean callback rate at
// the sample rate.
#include <cstdint>

class BlockPacer
{
public:
    // A deadline missed by more than this (or by more than two blocks, when
    // that is longer) is not caught up with a burst of callbacks: the
    // deadlines start again from now.
    static constexpr int64_t kMaxCatchUpNs = 50 * 1000 * 1000;

    // The next block counts from the moment it is paced, not from an old
    // deadline (after start, or after blocks the player paced).
    void Reset() { m_running = false; }

    // Waits until the deadline of the next block of `blockNs` nanoseconds.
    // No allocation, no lock; sleeps in whole milliseconds and never longer
    // than the time left, so it wakes at most about a millisecond early,
    // which the next deadline makes good.
    void WaitBlock(int64_t blockNs);

    // The deadline the last WaitBlock waited for (clock nanoseconds).
    int64_t Deadline() const { return m_deadlineNs; }

private:
    int64_t m_deadlineNs = 0;
    bool m_running = false;
};
