#pragma once
// Paces the buffer-switch loop while no player answers: every block gets a
// deadline on the monotonic clock one block duration after the previous one,
// and the loop waits until it. Sleeping a whole block per cycle instead
// would add the cycle's own work and the sleep's rounding to every block and
// run the host fast or slow; fixed deadlines keep the mean callback rate at
// the sample rate.
//
// The wait sleeps on the system's timer (a high-resolution waitable timer
// where the system offers one, otherwise a millisecond wait on the wake
// handle) and never spins through a block. A timer ends its waits late by
// an amount of its own (under Wine a wait ends on the next whole millisecond
// from the call, a high-resolution timer far sooner), so every wait is
// measured, and the next one aims at the deadline less the least lateness
// of the recent waits: it ends on the deadline or a little after, never
// before it. Only when the timer ends early and less than its lateness is
// left is the rest yielded away, since a second sleep would end that much
// late. A block shorter than the shortest wait the timer can make is not
// spun for: the wait ends late, and the blocks whose deadlines it passed
// follow at once, so several blocks come at the timer's granularity and the
// mean rate holds.
//
// A block whose deadline has passed is not waited for; after a stall of more
// than two blocks (and more than the timer's coarsest granularity) the
// deadlines start again from now instead of being caught up with a burst of
// callbacks.
//
// While the loop paces itself the pacer holds the system timer at a
// resolution of 1 ms (the millisecond waits would otherwise round to the
// system tick), asked for once per self-paced stretch; it lets go of it on
// Reset and End, so a stream the player paces, or one that has ended, does
// not keep the whole system's timer fast.
//
// WaitBlock allocates nothing and takes no lock; the timer is made by Reset,
// which the driver calls in start on the host's thread.
#include <windows.h>

#include <cstdint>

// The system calls the pacer makes. A pacer takes the calls installed when
// it is made (the system's own unless a test installed others), so that
// tests can run it on a simulated clock and timer or count its requests
// for the timer resolution.
struct BlockPacerCalls
{
    void* context;
    // The monotonic clock, in nanoseconds.
    int64_t (*now)(void* context);
    // Sleeps about `ns` nanoseconds (on `timer` when it is not null, else a
    // millisecond wait), or until `wake` (when not null) is signalled; false
    // when `wake` ended the sleep.
    bool (*sleep)(void* context, HANDLE timer, int64_t ns, HANDLE wake);
    // Gives the processor to another thread for a moment.
    void (*yield)(void* context);
    // Asks for the 1 ms system timer resolution; true when it was granted.
    bool (*holdResolution)(void* context);
    // Gives back a resolution that was granted.
    void (*releaseResolution)(void* context);
};

// The system's own calls.
const BlockPacerCalls& SystemBlockPacerCalls();
// Installs `calls` (copied) for the pacers made from now on, or with null the
// system's own again.
void SetBlockPacerCalls(const BlockPacerCalls* calls);

class BlockPacer
{
public:
    // A deadline missed by more than this many blocks is given up: the
    // deadlines restart from now.
    static constexpr int64_t kMaxLagBlocks = 2;
    // ... and by more than this: a wait that ends on a coarse timer tick
    // (up to the 15.6 ms system tick where the 1 ms resolution is not
    // granted) while blocks are shorter is no stall.
    static constexpr int64_t kMinStallNs = 20 * 1000 * 1000;
    // The recent waits whose least lateness the next wait allows for.
    static constexpr int kLatenessWaits = 16;
    // The most lateness a wait allows for: what a wait may leave to be
    // yielded away after a timer that ended early.
    static constexpr int64_t kMaxLatenessNs = 500 * 1000;
    // The system timer resolution held while the loop paces itself.
    static constexpr UINT kTimerResolutionMs = 1;

    // With the calls installed now.
    BlockPacer();
    explicit BlockPacer(const BlockPacerCalls& calls);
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
    // The lateness the next wait allows for (nanoseconds).
    int64_t AllowedLateness() const;

private:
    void ReleaseResolution();
    int64_t Now() const { return m_calls.now(m_calls.context); }
    void NoteLateness(int64_t ns);

    BlockPacerCalls m_calls;
    HANDLE m_timer = nullptr;
    bool m_timerTried = false;
    int64_t m_deadlineNs = 0;
    bool m_running = false;
    // Asked once per self-paced stretch, granted or not.
    bool m_resolutionAsked = false;
    bool m_holdsResolution = false;
    uint32_t m_resyncs = 0;
    // How late the recent waits ended, in a ring.
    int64_t m_latenessNs[kLatenessWaits] = {};
    int m_latenessNext = 0;
};
