#pragma once
// Figures of one stream, counted by the buffer-switch cycle and read by a host
// thread when the stream ends. The worker is the only writer: each counter is
// a relaxed atomic so that the reader's view is sound, and a bump is a plain
// load and store (no locked instruction, no call, nothing that can block).
#include <atomic>
#include <cstdint>

#include "foundation/VnClock.h"

struct StreamCountersSnapshot
{
    uint32_t cycles = 0;
    uint32_t pacedByPlayer = 0;
    uint32_t selfPaced = 0;
    uint32_t failedWrites = 0;
    uint32_t replyTimeouts = 0;
    uint32_t longestGapUs = 0; // between the starts of two callbacks
    uint32_t linksLost = 0;
    uint32_t linksMadeAgain = 0;
    uint32_t blocksDropped = 0; // blocks that reached no player
};

class StreamCounters
{
public:
    // Host thread, before the worker starts.
    void Reset()
    {
        for (std::atomic<uint32_t>* counter : {&m_cycles, &m_pacedByPlayer, &m_selfPaced, &m_failedWrites,
                                               &m_replyTimeouts, &m_longestGapUs, &m_linksLost, &m_linksMadeAgain,
                                               &m_blocksDropped})
            counter->store(0, std::memory_order_relaxed);
        m_lastCallbackNs = 0;
    }

    // Worker, at the start of each cycle.
    void NoteCycle()
    {
        const int64_t now = GetTimeNanoseconds();
        if (m_lastCallbackNs != 0)
        {
            const int64_t us = (now - m_lastCallbackNs) / 1000;
            const uint32_t gap = us < 0 ? 0 : us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
            if (gap > m_longestGapUs.load(std::memory_order_relaxed))
                m_longestGapUs.store(gap, std::memory_order_relaxed);
        }
        m_lastCallbackNs = now;
        Bump(m_cycles);
    }

    // Worker: a written block's reply did not come within the reply limit
    // (a pipe that broke under the read is a lost link, not a timeout).
    void NoteReplyTimeout() { Bump(m_replyTimeouts); }

    // Worker, at the end of each cycle: who paced it, whether a pipe was there
    // to write to, and whether the block was written. A block written to the
    // pipe reached its player (the player reads each block as it comes and
    // answers once its clock has played it), even when the link broke before
    // the reply; a self-paced cycle with a pipe and no write is a failed write.
    void NotePacing(bool pacedByPlayer, bool pipeOpen, bool written)
    {
        Bump(pacedByPlayer ? m_pacedByPlayer : m_selfPaced);
        if (!written && pipeOpen)
            Bump(m_failedWrites);
        if (!written)
            Bump(m_blocksDropped);
    }

    // Worker: the link stopped carrying the audio; a new one was taken.
    void NoteLinkLost() { Bump(m_linksLost); }
    void NoteLinkMadeAgain() { Bump(m_linksMadeAgain); }

    StreamCountersSnapshot Read() const
    {
        StreamCountersSnapshot s;
        s.cycles = m_cycles.load(std::memory_order_relaxed);
        s.pacedByPlayer = m_pacedByPlayer.load(std::memory_order_relaxed);
        s.selfPaced = m_selfPaced.load(std::memory_order_relaxed);
        s.failedWrites = m_failedWrites.load(std::memory_order_relaxed);
        s.replyTimeouts = m_replyTimeouts.load(std::memory_order_relaxed);
        s.longestGapUs = m_longestGapUs.load(std::memory_order_relaxed);
        s.linksLost = m_linksLost.load(std::memory_order_relaxed);
        s.linksMadeAgain = m_linksMadeAgain.load(std::memory_order_relaxed);
        s.blocksDropped = m_blocksDropped.load(std::memory_order_relaxed);
        return s;
    }

private:
    static void Bump(std::atomic<uint32_t>& counter)
    {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> m_cycles{0};
    std::atomic<uint32_t> m_pacedByPlayer{0};
    std::atomic<uint32_t> m_selfPaced{0};
    std::atomic<uint32_t> m_failedWrites{0};
    std::atomic<uint32_t> m_replyTimeouts{0};
    std::atomic<uint32_t> m_longestGapUs{0};
    std::atomic<uint32_t> m_linksLost{0};
    std::atomic<uint32_t> m_linksMadeAgain{0};
    std::atomic<uint32_t> m_blocksDropped{0};
    // The worker's own: the clock at the start of the last callback.
    int64_t m_lastCallbackNs = 0;
};
