// The buffer-switch cycle the worker runs: one half of every channel the
// host filled becomes one "data" block for the player. While the player
// answers, its reply paces the host; otherwise the cycle keeps block
// deadlines of its own. The cycle reaches the stream it runs, the link, the
// re-link helper and the pacer, nothing of the driver object. A link that
// breaks while the stream runs is made again by the re-link helper
// (Relink.h) and taken over here between two blocks.
#include "driver/StreamCycle.h"

#include <windows.h>
#include <mmsystem.h>

#include "driver/DebugOutput.h"
#include "driver/Interleave.h"
#include "driver/RealTimeScope.h"
#include "driver/StreamWorker.h"
#include "foundation/VnClock.h"
#include "link/AudioInputProtocol.h"

namespace
{
constexpr uint64_t kNsPerMs = 1000000;
// The time code runs this far ahead of the sample position.
constexpr uint64_t kTimeCodeLeadSeconds = 600;
// A data block's reply that has not come this long after the block was
// written is not coming: the link is lost.
constexpr int64_t kReplyLimitNs = static_cast<int64_t>(VnIpcClient::kReadTimeoutMs) * 1000000LL;
// The cycle waits at most this long, or two blocks when that is longer, for
// a block's reply; past it the reply is owed and the cycle paces itself.
constexpr int64_t kMinReplyWaitNs = 500 * 1000000LL;

} // namespace

void StreamCycle::Run(const PreparedStream& stream, StreamWorker& worker, CRelinkHelper& relink)
{
    m_relink = &relink;
    const RealTimeScope realTime;
    while (!worker.IsStopRequested())
        Cycle(stream, worker);
    // The pacer holds the 1 ms system timer resolution only while the cycle
    // paces itself; the end of the stream lets go of it.
    m_pacer.End();
}

int32_t StreamCycle::DataBlockBytes(const PreparedStream& stream) const
{
    return audio_input::DataPayloadBytes(m_format.blockAlign, m_format.channels, m_format.bitsPerSample,
                                         static_cast<uint32_t>(stream.halfFrames));
}

int64_t StreamCycle::BlockDurationNs(int32_t blockBytes) const
{
    if (m_format.avgBytesPerSec == 0 || blockBytes <= 0)
        return 0;
    return static_cast<int64_t>(blockBytes) * 1000000000LL / static_cast<int64_t>(m_format.avgBytesPerSec);
}

uint32_t StreamCycle::ReplyWaitMs(int64_t blockNs)
{
    const int64_t waitNs = 2 * blockNs > kMinReplyWaitNs ? 2 * blockNs : kMinReplyWaitNs;
    const int64_t ms = (waitNs + 999999) / 1000000;
    return ms < static_cast<int64_t>(VnIpcClient::kReadTimeoutMs) ? static_cast<uint32_t>(ms)
                                                                   : VnIpcClient::kReadTimeoutMs;
}

void StreamCycle::LookForOwedReply()
{
    // Read away when it has come (the read of a message already there does
    // not wait); the next block is written and the player paces again.
    if (m_link.TakeOwedReply(m_replyBlock, audio_input::kDataWriteTimeoutMs) || !ReplyOwed())
        return;
    if (m_link.IsPipeBroken())
        NoteLinkLost(LinkLoss::pipeClosed);
    else if (GetTimeNanoseconds() - m_replyOwedSinceNs >= kReplyLimitNs)
        NoteLinkLost(LinkLoss::noReply); // the player has stopped answering
}

void StreamCycle::Cycle(const PreparedStream& stream, StreamWorker& worker)
{
    // Nothing on this path allocates, writes the log or takes a lock; it
    // writes the debugger texts hosts' developers look for (this one, and
    // getSamplePosition's in time-info mode) only while a debugger or a
    // listener is there.
    DebugTextWhenHeard(L"CVantorASIODriver::bufferSwitch");
    if (!worker.IsRunning())
        return;
    // Made by createBuffers, unchanged while the worker runs.
    const ASIOCallbacks& callbacks = stream.callbacks;
    m_counters.NoteCycle();
    // A link the helper made again is taken here, between two blocks: the
    // next block is the new player's first.
    if (m_relink->TakeFresh())
        m_counters.NoteLinkMadeAgain();

    // The start of the cycle in nanoseconds of the millisecond clock (it
    // wraps after about 49.7 days).
    m_systemTimeNs = static_cast<uint64_t>(timeGetTime()) * kNsPerMs;

    // Advanced before the host is called: the first callback sees one buffer.
    m_samplePosition += static_cast<uint64_t>(stream.halfFrames);
    m_position.Publish(m_samplePosition, m_systemTimeNs);

    const long half = m_currentHalf;
    if (stream.timeInfo)
    {
        const StreamModes::Taken modes = m_modes.Take();
        m_timeRecord.timeInfo.flags |= modes.raisedFlags;
        // What getSamplePosition answers, with its debugger text as a host's
        // own call would write it.
        DebugTextWhenHeard(L"CVantorASIODriver::getSamplePosition");
        m_timeRecord.timeInfo.samplePosition = ToAsioHalves<ASIOSamples>(m_samplePosition);
        m_timeRecord.timeInfo.systemTime = ToAsioHalves<ASIOTimeStamp>(m_systemTimeNs);
        // The time code's low half only, ahead of the position; its high
        // half stays 0 (the sum wraps at 2^32).
        if (modes.timeCodeReading)
            m_timeRecord.timeCode.timeCodeSamples =
                ToAsioHalves<ASIOSamples>((m_format.sampleRate * kTimeCodeLeadSeconds + m_samplePosition) & 0xFFFFFFFFu);
        // A host may say yes to time info and still leave that switch out.
        if (callbacks.bufferSwitchTimeInfo != nullptr)
            callbacks.bufferSwitchTimeInfo(&m_timeRecord, half, ASIOFalse);
        else if (callbacks.bufferSwitch != nullptr)
            callbacks.bufferSwitch(half, ASIOFalse);
        m_timeRecord.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
    }
    else if (callbacks.bufferSwitch != nullptr)
    {
        callbacks.bufferSwitch(half, ASIOFalse);
    }

    // The block's storage is sized by start and kept from cycle to cycle:
    // no cycle allocates.
    const int32_t blockBytes = DataBlockBytes(stream);
    const int channels = m_format.channels;
    const int halfBytes = stream.halfBytes;
    const int offset = half == 1 ? halfBytes : 0;
    const uint8_t* sources[kMaxInterleavedChannels] = {};
    bool interleave = channels <= kMaxInterleavedChannels &&
                      static_cast<int64_t>(channels) * halfBytes <= static_cast<int64_t>(blockBytes);
    // The payload is cleared first unless the interleave writes every word of it.
    bool coversPayload = interleave && static_cast<int64_t>(channels) * halfBytes == blockBytes;
    // A host that disposed of its buffers inside this switch left nothing
    // to send: the block goes out silent.
    const int buffered = stream.running->disposedInSwitch ? 0 : stream.channelBuffers.GetCount();
    for (int ch = 0; interleave && ch < channels; ++ch)
    {
        VnBuffer* buffer = ch < buffered ? stream.channelBuffers[ch] : nullptr;
        if (buffer != nullptr && buffer->Size() >= offset + halfBytes)
            sources[ch] = buffer->Data() + offset;
        else
            coversPayload = false;
    }
    uint8_t* payload = audio_input::PrepareDataBlock(m_dataBlock, blockBytes, !coversPayload);
    if (payload != nullptr && interleave)
        InterleaveHalf(payload, sources, channels, static_cast<int>(stream.halfFrames));

    // Both waits on the pipe also wake on the stop request: stop, disposeBuffers
    // and Release never wait out a player that has stalled. A pipe known to
    // be broken is left alone until a new link is taken.
    const HANDLE stopEvent = worker.GetStopEvent();
    const int64_t blockNs = BlockDurationNs(blockBytes);
    // While a block's reply is owed nothing is written: the player gets the
    // blocks again from the cycle after its reply came, and the blocks of
    // the time between are dropped, as after a lost link.
    const bool linked = !m_relink->LinkLost() && m_link.HasPipe();
    if (linked && ReplyOwed())
        LookForOwedReply();
    // A link noted lost just now still owes its reply: nothing is written.
    const bool pipeOpen = linked && !ReplyOwed();
    bool pacedByPlayer = false;
    const bool written = pipeOpen && m_link.SendBlock(m_dataBlock, audio_input::kDataWriteTimeoutMs, stopEvent);
    if (written)
    {
        // The reply's arrival is the clock; its content is not examined. The
        // host waits for it at most a bound of the block's own; one that did
        // not come by then is owed, looked for in the cycles after, and read
        // before any later reply. A read that gave way to stop is no timeout
        // of the player's.
        const int64_t readBeganNs = GetTimeNanoseconds();
        const bool replied = m_link.AwaitReply(m_replyBlock, stopEvent, CIPCLivePluginFeeder::MissingReply::owed,
                                               ReplyWaitMs(blockNs));
        pacedByPlayer = true;
        if (!replied && !worker.IsStopRequested())
        {
            // The read ended without a reply: the cycle paces itself. A
            // broken pipe fails the read at once.
            pacedByPlayer = false;
            if (m_link.IsPipeBroken())
            {
                NoteLinkLost(LinkLoss::pipeClosed);
            }
            else
            {
                m_counters.NoteReplyTimeout();
                m_replyOwedSinceNs = readBeganNs;
            }
        }
    }
    else if (pipeOpen && m_link.IsPipeBroken())
    {
        NoteLinkLost(LinkLoss::pipeClosed);
    }
    m_counters.NotePacing(pacedByPlayer, pipeOpen, written);
    if (pacedByPlayer)
        m_pacer.Reset();
    else
        m_pacer.WaitBlock(blockNs, stopEvent); // a stop ends the wait

    m_currentHalf = 1 - half;
}

void StreamCycle::NoteLinkLost(LinkLoss cause)
{
    m_counters.NoteLinkLost();
    m_relink->NoteLost(cause, m_counters.Read().cycles);
}

void StreamCycle::Begin(const PreparedStream& stream)
{
    m_systemTimeNs = 0;
    m_samplePosition = 0;
    m_position.Publish(m_samplePosition, m_systemTimeNs);
    m_currentHalf = 0;
    m_replyOwedSinceNs = 0;
    m_pacer.Reset();
    audio_input::PrepareDataBlock(m_dataBlock, DataBlockBytes(stream), true);
    m_replyBlock.SetSize(0);
    m_replyBlock.Reserve(VnIpcClient::kMaxReplyBytes, VnBuffer::kLeaveBytes, VnBuffer::kGrowToFit, VnBuffer::kRoomOnly);
    m_counters.Reset();
}
