#pragma once
// Paces the buffer-switch loop while no player answers: every block gets a
// deadline on the monotonic clock one block duration after the previous one,
// and the loop waits until it. Sleeping a whole block per cycle instead
// would add the cycle's own work and the sleep's rounding to every block and
// run the host fast or slow; fixed deadlines keep the mean callback rate at
// the sample rate.
//
// Blocks are shorter than the system's millisecond sleep (a third of a
// millisecond at 64 frames and 192 kHz), so the wait is made of two parts: a
// coarse wait that ends a little before the deadline (a high-resolution
// waitable timer where the system offers one, otherwise a millisecond wait
// on the wake handle) and a short final wait that yields the processor
// until the deadline itself. A block whose deadline has passed is not
// waited for; after a stall of more than two blocks the deadlines start
// again from now instead of being caught up with a burst of callbacks.
//
// While the loop paces itself the pacer holds the system timer at a
// resolution of 1 ms (the millisecond waits would otherwise round to the
// system tick); it lets go of it on Reset and End, so a stream the player
// paces does not keep the whole system's timer fast.
//
// WaitBlock allocates nothing and takes no lock; the timer is made by Reset,
// which the driver calls in start on the host's thread.
#include <windows.h>

#include <cstdint>

class BlockPacer
{
public:
    // A deadline missed by more than this many blocks is given up: the
    // deadlines restart from now.
    static constexpr int64_t kMaxLagBlocks = 2;
    // The part of every wait that is spent yielding instead of sleeping:
    // a millisecond wait ends up to about a tick late; a high-resolution
    // timer is meant to be far better, but some systems (Wine among them)
    // accept the flag and still fire on the millisecond.
    static constexpr int64_t kCoarseFinalWaitNs = 1500 * 1000;
    static constexpr int64_t kTimerFinalWaitNs = 1000 * 1000;
    // The system timer resolution held while the loop paces itself.
    static constexpr UINT kTimerResolutionMs = 1;

    BlockPacer() = default;
    BlockPacer(const BlockPacer&) = delete;
    BlockPacer& operator=(const BlockPacer&) = delete;
    // Lets go of the timer resolution and closes the timer.
    ~BlockPacer();

    // The next block counts from the moment it is paced, not from an old
    // deadline (after start, or after blocks the player paced). Lets go of
    // the timer resolution, and makes the waitable timer when there is none
    // yet, so that no wait has to.
    void Reset();
    // The end of the stream: as Reset, without making a timer.
    void End();

    // Waits until the deadline of the next block of `blockNs` nanoseconds,
    // or until `wake` (when not null) is signalled. True when the deadline
    // was reached, false when `wake` ended the wait. A length of 0 or less
    // does not wait.
    bool WaitBlock(int64_t blockNs, HANDLE wake = nullptr);

    // The deadline the last WaitBlock waited for (clock nanoseconds).
    int64_t Deadline() const { return m_deadlineNs; }
    // Times the deadlines restarted from now after a stall.
    uint32_t ResyncCount() const { return m_resyncs; }
    // Whether the 1 ms system timer resolution is held now.
    bool HoldsTimerResolution() const { return m_holdsResolution; }
    // Whether the coarse wait uses a high-resolution waitable timer.
    bool HasHighResolutionTimer() const { return m_timer != nullptr; }

private:
    void ReleaseResolution();
    // Waits about `ns` nanoseconds or until `wake`; false when `wake` ended it.
    bool CoarseWait(int64_t ns, HANDLE wake);

    HANDLE m_timer = nullptr;
    bool m_timerTried = false;
    int64_t m_deadlineNs = 0;
    bool m_running = false;
    bool m_holdsResolution = false;
    uint32_t m_resyncs = 0;
};
