#pragma once
// The buffer-switch cycle as the worker runs it (BufferSwitch.cpp), with what
// only the cycle writes: the sample position, the half the host fills next,
// the data block and the reply, the pacer and the stream's figures. It
// reaches the stream it runs, the link, the re-link helper and the pacer;
// the format, the time record and the mode word are the driver's, which
// changes them only while no worker runs (the mode word at any time).
#include "driver/AsioTypes.h"
#include "driver/AudioFormat.h"
#include "driver/BlockPacer.h"
#include "driver/Relink.h"
#include "driver/StreamCounters.h"
#include "driver/StreamState.h"
#include "foundation/VnBuffer.h"
#include "link/CIPCLivePluginFeeder.h"

#include <atomic>
#include <cstdint>

class StreamWorker;

// The sample position and the system time of the latest buffer switch,
// published by the worker and read by any thread as one pair. A sequence
// count, odd while the worker writes, tells a reader to read again; the
// worker never waits for a reader.
class PositionRecord
{
public:
    // Samples handed to the host so far, and the time in nanoseconds.
    void Publish(uint64_t samplePosition, uint64_t systemTimeNs);
    void Read(uint64_t& samplePosition, uint64_t& systemTimeNs) const;

private:
    // 32-bit words, so that every store is a plain one on both targets.
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<uint32_t> m_positionLow{0};
    std::atomic<uint32_t> m_positionHigh{0};
    std::atomic<uint32_t> m_stampLow{0};
    std::atomic<uint32_t> m_stampHigh{0};
};

class StreamCycle
{
public:
    StreamCycle(CIPCLivePluginFeeder& link, StreamModes& modes, const AudioFormat& format, ASIOTime& timeRecord)
        : m_link(link), m_modes(modes), m_format(format), m_timeRecord(timeRecord)
    {
    }
    StreamCycle(const StreamCycle&) = delete;
    StreamCycle& operator=(const StreamCycle&) = delete;

    // Host thread, in start before the worker runs: the position from 0,
    // the pacer, the figures, and the storage of the block and the reply,
    // so that no cycle allocates, not even the first.
    void Begin(const PreparedStream& stream);
    // Worker: one cycle after the other until `worker` is asked to end;
    // `relink` is the running stream's helper.
    void Run(const PreparedStream& stream, StreamWorker& worker, CRelinkHelper& relink);

    // Any thread: the position and stamp of the latest switch; the figures.
    const PositionRecord& Position() const { return m_position; }
    StreamCountersSnapshot Figures() const { return m_counters.Read(); }

private:
    // One buffer switch: the host fills the current half, the half is
    // interleaved into the data block and written to the player, whose reply
    // (or, without one, the block's own deadline) paces the next switch.
    void Cycle(const PreparedStream& stream, StreamWorker& worker);
    // The link stopped carrying the audio; nothing more is written to its
    // pipe until the re-link helper's new link is taken.
    void NoteLinkLost(LinkLoss cause);
    // Payload bytes of one data block of the format and the stream's size.
    int32_t DataBlockBytes(const PreparedStream& stream) const;
    // Playing time of a block of `blockBytes` in nanoseconds (0 without a rate).
    int64_t BlockDurationNs(int32_t blockBytes) const;
    // How long the cycle waits for the reply to a block of `blockNs`: the
    // larger of 500 ms and two blocks, never more than the reply limit.
    static uint32_t ReplyWaitMs(int64_t blockNs);
    // A block's reply is owed: reads it when it has come (the player paces
    // the next cycle again), or notes the link lost when the pipe broke or
    // the reply limit has passed since the block was written.
    void LookForOwedReply();
    // The reply to a written block did not come within the cycle's wait:
    // nothing is written until it comes, or the link is lost (a link made
    // again owes nothing).
    bool ReplyOwed() const { return m_link.RepliesOwed() > 0; }

    CIPCLivePluginFeeder& m_link;
    CRelinkHelper* m_relink = nullptr; // the running stream's, from Run on
    StreamModes& m_modes;
    const AudioFormat& m_format;
    ASIOTime& m_timeRecord;         // handed to the time-info buffer switch
    uint64_t m_samplePosition = 0;  // samples handed to the host so far
    uint64_t m_systemTimeNs = 0;    // time of the latest buffer switch
    PositionRecord m_position;      // the two above, for getSamplePosition
    long m_currentHalf = 0;         // half of every double buffer the host fills next
    // Written to the player every cycle; its storage is reused.
    VnBuffer m_dataBlock;
    // The player's reply to a data block; read and dropped, storage reused.
    VnBuffer m_replyBlock;
    // When the wait for the reply the link still owes began (nanoseconds).
    int64_t m_replyOwedSinceNs = 0;
    // Deadlines of the cycles no player paces.
    BlockPacer m_pacer;
    // Counted by the cycle, read at stop.
    StreamCounters m_counters;
};
