// The driver's streaming host calls: the host's double buffers, start and
// stop of the worker, and the stream's changes of state in one section. The
// host calls that change the stream's state run one at a time under the
// host-call lock (the frame takes it), whichever host threads make them; the
// worker never takes that lock. The cycle the worker runs is in
// BufferSwitch.cpp; it shares the prepared stream with these calls without
// a lock: createBuffers and setSampleRate refuse to run while the worker
// runs, disposeBuffers and destruction stop the worker before anything is
// released, and a disposeBuffers from inside the host's own switch lets the
// buffers go only once the worker has ended.
#include "driver/VantorAsioDriver.h"

#include <cstring>
#include <memory>

#include "driver/DebugOutput.h"
#include "driver/RealTimeScope.h"
#include "foundation/VnBuffer.h"
#include "foundation/VnClock.h"
#include "link/AudioInputProtocol.h"

namespace
{
void DebugText(const wchar_t* text) { OutputDebugStringW(text); }


// Speaker bits by channel count; counts without a standard layout get every
// bit of the first 18 positions.
uint32_t ChannelMaskFor(long channels)
{
    switch (channels)
    {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 5: return 0x607;
    case 6: return 0x60F;
    case 7: return 0x70F;
    case 8: return 0x63F;
    default: return 0x3FFFF;
    }
}
} // namespace

ASIOError CVantorASIODriver::OnCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                           ASIOCallbacks* callbacks)
{
    DebugText(L"CVantorASIODriver::createBuffers");
    // The worker reads the prepared stream without a lock: it is not made
    // anew under it.
    const StreamState state = FinishStopping();
    if (state == StreamState::running || state == StreamState::stopping)
        return m_lastError.Report(ASE_InvalidMode, DriverErrorReason::refusedWhileRunning,
                                  DriverErrorDetail::Named(L"createBuffers"));
    if (callbacks == nullptr || numChannels < 0 || (bufferInfos == nullptr && numChannels != 0))
        return ASE_InvalidParameter;
    // Without a channel a block would last no time at all, and a cycle that
    // paces itself would call the host's switch without pause.
    if (numChannels == 0)
        return m_lastError.Report(ASE_InvalidParameter, DriverErrorReason::noChannels);
    long minSize = 0;
    long maxSize = 0;
    long preferredSize = 0;
    long granularity = 0;
    const ASIOError sizes = getBufferSize(&minSize, &maxSize, &preferredSize, &granularity);
    if (sizes != ASE_OK)
        return sizes;
    if (bufferSize < minSize || bufferSize > maxSize)
        return m_lastError.Report(ASE_InvalidParameter, DriverErrorReason::badBufferSize,
                                  DriverErrorDetail::Value(bufferSize));

    // Every entry is checked before anything changes: a refused call leaves
    // the earlier stream as it was made, so that a start after it reads its
    // buffers where they are. Only more valid entries than there are
    // channels end the earlier stream, as disposeBuffers does.
    long valid = 0;
    bool asked[kOutputChannels] = {};
    for (long j = 0; j < numChannels; ++j)
    {
        const ASIOBufferInfo& info = bufferInfos[j];
        if (info.isInput != ASIOFalse || info.channelNum < 0 || info.channelNum >= kOutputChannels)
            return m_lastError.Report(ASE_InvalidParameter, DriverErrorReason::badChannels);
        if (++valid > kOutputChannels)
        {
            disposeBuffers();
            return m_lastError.Report(ASE_InvalidParameter, DriverErrorReason::badChannels);
        }
        // Two entries for one channel would hand the host two buffers for
        // one output.
        if (asked[info.channelNum])
            return m_lastError.Report(ASE_InvalidParameter, DriverErrorReason::channelTwice,
                                      DriverErrorDetail::Value(info.channelNum));
        asked[info.channelNum] = true;
    }
    PrepareStream(bufferInfos, numChannels, bufferSize, *callbacks);
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnDisposeBuffers()
{
    DebugText(L"CVantorASIODriver::disposeBuffers");
    OnStop();
    // Inside the host's own switch the worker is still in its cycle: the
    // buffers go once it has ended.
    if (m_state.load() == StreamState::stopping)
        Running()->disposedInSwitch = true;
    else
        ReleaseStream();
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnStart()
{
    DebugText(L"CVantorASIODriver::start");
    // A stream whose stop is pending is waited out and started afresh: ASE_OK
    // means that callbacks follow. Inside the host's own buffer switch after
    // its stop, the worker cannot wait for its own end, so start refuses.
    const StreamState state = FinishStopping();
    if (state == StreamState::running)
        return ASE_OK;
    if (state == StreamState::stopping)
        return ASE_InvalidMode;
    m_startReport.Begin();
    if (state == StreamState::initialised)
        return m_lastError.Report(ASE_NotPresent, DriverErrorReason::noBuffers);
    m_startReport.link = m_link.IsLinked() ? StartLink::kept : StartLink::fresh;
    // The link, the replies it still owes and the format exchange share one
    // limit: start answers within it whatever the player does.
    const VnWaitBudget budget(kStartLimitMs);
    if (!m_link.Connect(budget))
        return m_lastError.ReportLink(ASE_NotPresent, m_link.LastLink());
    // A rejected format leaves the link connected for the next start.
    if (!SendFormat(budget))
        return ASE_NotPresent;
    // The position, the pacer, the blocks' storage (no cycle allocates, not
    // even the first) and the figures, before the worker runs.
    m_cycle.Begin(*m_prepared);
    // From here on the running stream ends the helper and the worker,
    // whichever way it ends.
    RunningStream& running =
        m_prepared->running.emplace(static_cast<StreamWorker::Body&>(*this), m_link, m_relinkShared);
    running.relink.Begin(m_format.sampleRate, m_format.bitsPerSample, m_format.channels, GetTimeNanoseconds());
    // Running before the worker exists: a stop from its first switch finds
    // the state it changes. The start's own result decides: a host that
    // stops or disposes in its first switch may have ended the worker by the
    // time Start returns, and its stream did run (the state is stopping).
    m_state.store(StreamState::running);
    m_workerRuns.store(true);
    // The worker's body reads its stream from here; it is written before
    // the thread exists.
    m_bodyStream = &running;
    if (!StartWorker())
    {
        m_workerRuns.store(false);
        EndRunningStream();
        return m_lastError.Report(ASE_NotPresent, DriverErrorReason::workerNotStarted);
    }
    m_workerThreadId.store(running.worker.ThreadId());
    m_lastError.Clear();
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnStop()
{
    DebugText(L"CVantorASIODriver::stop");
    if (WorkerRuns())
    {
        AskToStop();
        // From the host's own buffer switch the worker cannot wait for its
        // own end: the loop ends after this cycle, and the re-link helper is
        // asked to end as well.
        if (OnWorker())
            Running()->relink.RequestEnd();
    }
    else
    {
        DebugText(L"not running");
    }
    // A host thread waits here for the current cycle and the end of Run: the
    // cycle's waits on the pipe give way to the stop request, so this takes
    // at most about one block plus the host's own callback.
    FinishStopping();
    DebugText(L"CVantorASIODriver::stop 2");
    return ASE_OK;
}

bool CVantorASIODriver::StartWorker()
{
    return Running()->worker.Begin(kWorkerPriority);
}

CRITICAL_SECTION* CVantorASIODriver::HostCallLock()
{
    return OnWorker() ? nullptr : m_hostCallLock.Get();
}

bool CVantorASIODriver::OnWorker() const
{
    // The worker's body publishes its thread's id as it begins, before any
    // call it makes into the host, and clears it as it returns.
    const DWORD worker = m_workerInBody.load();
    return worker != 0 && worker == GetCurrentThreadId();
}

RunningStream* CVantorASIODriver::Running()
{
    if (OnWorker())
        return m_bodyStream;
    return m_prepared && m_prepared->running ? &*m_prepared->running : nullptr;
}

bool CVantorASIODriver::WorkerRuns()
{
    RunningStream* running = Running();
    return running != nullptr && running->worker.IsRunning();
}

// ---- The stream's changes of state --------------------------------------------

void CVantorASIODriver::PrepareStream(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                      const ASIOCallbacks& callbacks)
{
    // Everything that may run out of memory comes first: a creation that
    // throws leaves the stream, the format and the host's records as they
    // were.
    const int halfBytes = static_cast<int>(m_format.bitsPerSample / 8) * static_cast<int>(bufferSize);
    VnOwnedPtrArray<VnBuffer> channelBuffers;
    for (long j = 0; j < numChannels; ++j)
    {
        std::unique_ptr<VnBuffer> buffer = MakeChannelBuffer(halfBytes * 2);
        channelBuffers.Add(buffer.get());
        buffer.release();
    }

    m_inputLatency = bufferSize;
    m_outputLatency = 2 * bufferSize;

    if (numChannels != static_cast<long>(m_format.channels))
    {
        const AudioFormat current = m_format;
        m_format.SetFormat(current.bitsPerSample, current.sampleRate, static_cast<uint16_t>(numChannels), 0,
                           current.IsExtensible(), current.subFormat);
    }
    m_format.channelMask = ChannelMaskFor(numChannels);

    PreparedStream& stream = m_prepared.emplace();
    stream.callbacks = callbacks;
    // A host without a message callback cannot say yes to time info.
    const long timeInfo = stream.callbacks.asioMessage != nullptr
                              ? stream.callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr)
                              : 0;
    stream.timeInfo = timeInfo != 0;
    if (stream.timeInfo)
    {
        std::memset(&m_timeRecord, 0, sizeof m_timeRecord);
        m_timeRecord.timeInfo.speed = 1.0;
        m_timeRecord.timeInfo.sampleRate = static_cast<ASIOSampleRate>(m_format.sampleRate);
        m_timeRecord.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        m_timeRecord.timeCode.speed = 1.0;
        m_timeRecord.timeCode.flags = kTcValid | kTcRunning;
    }

    stream.channelBuffers = std::move(channelBuffers);
    stream.halfFrames = bufferSize;
    stream.halfBytes = halfBytes;
    m_madeHalfFrames = bufferSize;
    m_madeTimeInfo = stream.timeInfo;
    for (long j = 0; j < numChannels; ++j)
    {
        VnBuffer* buffer = stream.channelBuffers[static_cast<int>(j)];
        uint8_t* start = buffer->Size() > 0 ? buffer->Data() : nullptr;
        bufferInfos[j].buffers[0] = start;
        bufferInfos[j].buffers[1] = start != nullptr && halfBytes < buffer->Size() ? start + halfBytes : nullptr;
    }
    m_state.store(StreamState::prepared);
}

void CVantorASIODriver::ReleaseStream()
{
    // The frame count and time-info mode stay as the last buffers were made,
    // for the log's start line.
    m_prepared.reset();
    m_state.store(StreamState::initialised);
}

void CVantorASIODriver::AskToStop()
{
    // The published state first, the request after it: a host thread that
    // finds the request (FinishStopping) finds the state stopping as well.
    StreamState running = StreamState::running;
    m_state.compare_exchange_strong(running, StreamState::stopping);
    Running()->worker.AskToEnd();
}

StreamState CVantorASIODriver::FinishStopping()
{
    RunningStream* running = Running();
    if (OnWorker() || running == nullptr)
        return m_state.load();
    if (running->worker.IsRunning() && !running->Stopping())
        return m_state.load(); // runs on
    EndRunningStream();
    return m_state.load();
}

void CVantorASIODriver::EndRunningStream()
{
    // The running stream ends its worker and helper as it goes; a link the
    // helper made and the worker did not take becomes the link's connection
    // for the next start.
    const bool disposed = m_prepared->running->disposedInSwitch;
    m_prepared->running.reset();
    m_workerRuns.store(false);
    m_workerThreadId.store(0);
    // The figures' text needs memory; without it the text is the one
    // without figures (Refuse never throws).
    const StreamCountersSnapshot figures = m_cycle.Figures();
    if (figures.blocksDropped > 0)
        m_lastError.Refuse(DriverErrorReason::blocksDropped,
                           DriverErrorDetail::Dropped(figures.blocksDropped, figures.cycles, figures.linksLost,
                                                      figures.linksMadeAgain));
    // The stream is prepared again, or without buffers when the host
    // disposed of them in its last switch.
    if (disposed)
        ReleaseStream();
    else
        m_state.store(StreamState::prepared);
}

bool CVantorASIODriver::LinkAfresh(const VnWaitBudget& budget)
{
    m_link.Disconnect(budget.Cap(audio_input::kStopWriteTimeoutMs));
    m_startReport.link = StartLink::fresh;
    return m_link.Connect(budget) || m_lastError.RefuseLink(m_link.LastLink());
}

bool CVantorASIODriver::SendFormat(const VnWaitBudget& budget)
{
    // Replies owed from the last stream (a block's whose wait gave way to
    // the stop, or a format's that never came) are read away first.
    m_startReport.owedReplies = m_link.RepliesOwed();
    const int64_t drainBeganNs = GetTimeNanoseconds();
    const bool drained = m_link.DrainStaleReplies(m_drainScratch, budget);
    if (m_startReport.owedReplies > 0)
    {
        m_startReport.owedRepliesCame = drained;
        m_startReport.owedWaitMs = static_cast<uint32_t>((GetTimeNanoseconds() - drainBeganNs) / 1000000);
        GetLocalTime(&m_startReport.owedWaitEndedAt);
    }
    // The pipe cannot be brought back in step: a link made afresh starts
    // with nothing in it.
    if (!drained && !LinkAfresh(budget))
        return false;
    // A reply that does not come is owed: should it come late, the next start
    // reads it away; should it never come, the next start links afresh
    // instead of writing into a conversation the player has left.
    // A reply too long to take was read away whole: it is not owed, and the
    // link stays in step for the next start.
    const StreamFormat format = {m_format.sampleRate, m_format.bitsPerSample, m_format.channels};
    FormatEnd end = m_link.ExchangeFormat(format, budget, nullptr, CIPCLivePluginFeeder::MissingReply::owed);
    if (end == FormatEnd::notWritten && m_link.IsPipeBroken())
    {
        // The player has quit since the link was made, and may be back: a
        // link made afresh (finding or starting it again) gets the format once
        // more. A live pipe that refuses the write is left alone.
        if (!LinkAfresh(budget))
            return false;
        end = m_link.ExchangeFormat(format, budget, nullptr, CIPCLivePluginFeeder::MissingReply::owed);
    }
    if (end == FormatEnd::notWritten)
        return m_lastError.Refuse(DriverErrorReason::formatNotSent);
    GetLocalTime(&m_startReport.formatAnsweredAt);
    switch (end)
    {
    case FormatEnd::notWritten:
    case FormatEnd::notAnswered:
        m_startReport.format = FormatExchange::unanswered;
        return m_lastError.Refuse(DriverErrorReason::formatNotAnswered);
    case FormatEnd::tooLong:
        m_startReport.format = FormatExchange::tooLong;
        return m_lastError.Refuse(DriverErrorReason::formatAnswerTooLong);
    case FormatEnd::accepted:
        m_startReport.format = FormatExchange::accepted;
        return true;
    case FormatEnd::notUnderstood:
        m_startReport.format = FormatExchange::notUnderstood;
        return m_lastError.Refuse(DriverErrorReason::formatNotUnderstood);
    case FormatEnd::refused:
        break;
    }
    m_startReport.format = FormatExchange::refused;
    return m_lastError.Refuse(DriverErrorReason::formatRefused,
                              DriverErrorDetail::Stream(m_format.sampleRate, m_format.channels));
}
