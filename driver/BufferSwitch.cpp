// The driver's streaming: the host's double buffers, start and stop of the
// worker, and the buffer-switch cycle that turns one half of every channel
// into one "data" block for the player. While the player answers, its reply
// paces the host; otherwise the cycle keeps block deadlines of its own.
//
// The cycle runs on the worker thread and shares the driver's fields with the
// host's threads without a lock: createBuffers and setSampleRate refuse to
// run while the worker runs, and disposeBuffers and destruction stop the
// worker before anything is released.
#include "driver/BufferSwitch.h"

#include <windows.h>
#include <mmsystem.h>

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "driver/DebugOutput.h"
#include "driver/VantorAsioDriver.h"
#include "foundation/VnBuffer.h"
#include "link/AudioInputProtocol.h"

namespace
{
void DebugText(const wchar_t* text) { OutputDebugStringW(text); }

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;
constexpr double kNsPerMs = 1000000.0;
// The time code runs this far ahead of the sample position.
constexpr double kTimeCodeLeadSeconds = 600.0;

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

// The system's scheduling class for audio threads, joined through avrt.dll
// where the system has it; the DLL is looked up at run time, from the system
// folder only, so the driver still loads where it is missing.
constexpr wchar_t kAvrtFile[] = L"\\avrt.dll";
constexpr wchar_t kProAudioTask[] = L"Pro Audio";
constexpr int kWorkerPriority = THREAD_PRIORITY_HIGHEST;

// The calling thread in the "Pro Audio" class for the scope, and at least at
// kWorkerPriority (the class's boost, or failing that the priority itself).
class RealTimeScope
{
public:
    RealTimeScope()
    {
        using JoinProc = HANDLE(WINAPI*)(LPCWSTR task, LPDWORD taskIndex);
        wchar_t path[MAX_PATH] = {};
        const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
        if (folder > 0 && folder + sizeof(kAvrtFile) / sizeof(wchar_t) <= MAX_PATH)
        {
            std::memcpy(path + folder, kAvrtFile, sizeof(kAvrtFile));
            m_avrt = LoadLibraryW(path);
        }
        if (m_avrt != nullptr)
        {
            m_leave = reinterpret_cast<LeaveProc>(
                reinterpret_cast<void*>(GetProcAddress(m_avrt, "AvRevertMmThreadCharacteristics")));
            const auto join = reinterpret_cast<JoinProc>(
                reinterpret_cast<void*>(GetProcAddress(m_avrt, "AvSetMmThreadCharacteristicsW")));
            DWORD taskIndex = 0;
            if (join != nullptr && m_leave != nullptr)
                m_task = join(kProAudioTask, &taskIndex);
        }
        // The class may be offered and still not raise the thread; the
        // priority is what the cycle relies on, so it is checked either way.
        const HANDLE self = GetCurrentThread();
        if (GetThreadPriority(self) < kWorkerPriority)
            SetThreadPriority(self, kWorkerPriority);
        const int took = GetThreadPriority(self);
        if (took == THREAD_PRIORITY_ERROR_RETURN || took < kWorkerPriority)
            OutputDebugStringW(L"CVantorASIODriver: the worker runs below its priority");
    }
    ~RealTimeScope()
    {
        if (m_task != nullptr)
            m_leave(m_task);
        if (m_avrt != nullptr)
            FreeLibrary(m_avrt);
    }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;

private:
    using LeaveProc = BOOL(WINAPI*)(HANDLE task);
    HMODULE m_avrt = nullptr;
    LeaveProc m_leave = nullptr;
    HANDLE m_task = nullptr;
};

// A double known to be at least 0 as 32 bits; the value goes through 64 bits
// so that one beyond 2^32 wraps instead of being undefined.
unsigned long Low32(double value) { return static_cast<unsigned long>(static_cast<uint64_t>(value)); }
} // namespace

namespace
{
// Words are moved as integers only: a float load or store could quiet a
// signalling NaN or flush a denormal on the way.
inline __m128i Load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Channel counts that are a multiple of 4: four frames at a time, each group
// of four channels is a 4x4 transpose of 32-bit lanes. The payload is written
// in order, a whole four-frame row of every group after the other.
void InterleaveGroupsOf4(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    const size_t frameBytes = static_cast<size_t>(channels) * 4;
    const int blocked = frames & ~3;
    for (int f = 0; f < blocked; f += 4)
    {
        const size_t sourceOffset = static_cast<size_t>(f) * 4;
        uint8_t* row = payload + static_cast<size_t>(f) * frameBytes;
        for (int ch = 0; ch < channels; ch += 4, row += 16)
        {
            const __m128i a = Load4(sources[ch] + sourceOffset);
            const __m128i b = Load4(sources[ch + 1] + sourceOffset);
            const __m128i c = Load4(sources[ch + 2] + sourceOffset);
            const __m128i d = Load4(sources[ch + 3] + sourceOffset);
            const __m128i ab01 = _mm_unpacklo_epi32(a, b); // a0 b0 a1 b1
            const __m128i ab23 = _mm_unpackhi_epi32(a, b); // a2 b2 a3 b3
            const __m128i cd01 = _mm_unpacklo_epi32(c, d);
            const __m128i cd23 = _mm_unpackhi_epi32(c, d);
            Store4(row, _mm_unpacklo_epi64(ab01, cd01));
            Store4(row + frameBytes, _mm_unpackhi_epi64(ab01, cd01));
            Store4(row + 2 * frameBytes, _mm_unpacklo_epi64(ab23, cd23));
            Store4(row + 3 * frameBytes, _mm_unpackhi_epi64(ab23, cd23));
        }
    }
    for (int f = blocked; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(payload + static_cast<size_t>(f) * frameBytes + static_cast<size_t>(ch) * 4,
                        sources[ch] + static_cast<size_t>(f) * 4, 4);
}

// Two channels: four frames of each source make two rows of pairs.
void InterleavePair(uint8_t* payload, const uint8_t* left, const uint8_t* right, int frames)
{
    const int blocked = frames & ~3;
    for (int f = 0; f < blocked; f += 4)
    {
        const __m128i a = Load4(left + static_cast<size_t>(f) * 4);
        const __m128i b = Load4(right + static_cast<size_t>(f) * 4);
        uint8_t* row = payload + static_cast<size_t>(f) * 8;
        Store4(row, _mm_unpacklo_epi32(a, b));
        Store4(row + 16, _mm_unpackhi_epi32(a, b));
    }
    for (int f = blocked; f < frames; ++f)
    {
        std::memcpy(payload + static_cast<size_t>(f) * 8, left + static_cast<size_t>(f) * 4, 4);
        std::memcpy(payload + static_cast<size_t>(f) * 8 + 4, right + static_cast<size_t>(f) * 4, 4);
    }
}

// Any count, and sources that may be null: a run of frames at a time, one
// channel after the other within it, so the sources are read in order and
// the run of the payload stays in cache.
void InterleaveGeneric(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    constexpr int kRunFrames = 256;
    const size_t frameBytes = static_cast<size_t>(channels) * 4;
    for (int first = 0; first < frames; first += kRunFrames)
    {
        const int count = frames - first < kRunFrames ? frames - first : kRunFrames;
        uint8_t* run = payload + static_cast<size_t>(first) * frameBytes;
        for (int ch = 0; ch < channels; ++ch)
        {
            if (sources[ch] == nullptr)
                continue;
            const uint8_t* source = sources[ch] + static_cast<size_t>(first) * 4;
            uint8_t* target = run + static_cast<size_t>(ch) * 4;
            for (int f = 0; f < count; ++f, source += 4, target += frameBytes)
                std::memcpy(target, source, 4);
        }
    }
}
} // namespace

void InterleaveHalf(uint8_t* payload, const uint8_t* const* sources, int channels, int frames)
{
    if (payload == nullptr || channels <= 0 || channels > kMaxInterleavedChannels || frames <= 0)
        return;
    // The fast paths write every word, so a null source (whose words stay as
    // they are) takes the generic loop.
    bool allPresent = true;
    for (int ch = 0; ch < channels; ++ch)
        allPresent = allPresent && sources[ch] != nullptr;
    if (!allPresent)
        InterleaveGeneric(payload, sources, channels, frames);
    else if (channels == 1)
        std::memcpy(payload, sources[0], static_cast<size_t>(frames) * 4);
    else if (channels == 2)
        InterleavePair(payload, sources[0], sources[1], frames);
    else if (channels % 4 == 0)
        InterleaveGroupsOf4(payload, sources, channels, frames);
    else
        InterleaveGeneric(payload, sources, channels, frames);
}

ASIOError CVantorASIODriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                           ASIOCallbacks* callbacks)
{
    DebugText(L"CVantorASIODriver::createBuffers");
    // The worker reads the buffers and callbacks without a lock: they are
    // not replaced under it.
    FinishStoppingWorker();
    if (IsRunning())
        return m_lastError.Report(ASE_InvalidMode, DriverErrorReason::refusedWhileRunning,
                                  DriverErrorDetail::Named(L"createBuffers"));
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels < 0)
        return ASE_InvalidParameter;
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

    m_bufferSize = bufferSize;
    m_inputLatency = bufferSize;
    m_outputLatency = 2 * bufferSize;

    long valid = 0;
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
    }

    if (numChannels != static_cast<long>(m_format.channels))
    {
        const AudioFormat current = m_format;
        m_format.SetFormat(current.bitsPerSample, current.sampleRate, static_cast<uint16_t>(numChannels), 0,
                           current.IsExtensible(), current.subFormat);
    }
    m_format.channelMask = ChannelMaskFor(numChannels);

    // A copy: the host's record may be a temporary of its own call.
    m_callbackRecord = *callbacks;
    m_callbacks = &m_callbackRecord;

    // A host without a message callback cannot say yes to time info.
    const long timeInfo = m_callbacks->asioMessage != nullptr
                              ? m_callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr)
                              : 0;
    m_timeInfoMode = timeInfo != 0;
    if (m_timeInfoMode)
    {
        std::memset(&m_timeRecord, 0, sizeof m_timeRecord);
        m_timeRecord.timeInfo.speed = 1.0;
        m_timeRecord.timeInfo.sampleRate = static_cast<ASIOSampleRate>(m_format.sampleRate);
        m_timeRecord.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        m_timeRecord.timeCode.speed = 1.0;
        m_timeRecord.timeCode.flags = kTcValid | kTcRunning;
    }

    m_channelBuffers.RemoveAll();
    const int halfBytes = static_cast<int>(m_format.bitsPerSample / 8) * static_cast<int>(bufferSize);
    for (long j = 0; j < numChannels; ++j)
    {
        VnBuffer* buffer = new VnBuffer;
        buffer->Reserve(halfBytes * 2, true);
        m_channelBuffers.Add(buffer);
        uint8_t* start = buffer->Size() > 0 ? buffer->Data() : nullptr;
        bufferInfos[j].buffers[0] = start;
        bufferInfos[j].buffers[1] = start != nullptr && halfBytes < buffer->Size() ? start + halfBytes : nullptr;
    }
    return ASE_OK;
}

ASIOError CVantorASIODriver::disposeBuffers()
{
    DebugText(L"CVantorASIODriver::disposeBuffers");
    CVantorASIODriver::stop();
    m_callbacks = nullptr;
    m_channelBuffers.RemoveAll();
    return ASE_OK;
}

ASIOError CVantorASIODriver::start()
{
    DebugText(L"CVantorASIODriver::start");
    // A stream whose stop is pending is waited out and started afresh: ASE_OK
    // means that callbacks follow. Inside the host's own buffer switch after
    // its stop, the worker cannot wait for its own end, so start refuses.
    FinishStoppingWorker();
    if (IsRunning())
        return IsStopRequested() ? ASE_InvalidMode : ASE_OK;
    if (m_callbacks == nullptr)
        return m_lastError.Report(ASE_NotPresent, DriverErrorReason::noBuffers);
    if (!Connect())
        return m_lastError.ReportLink(ASE_NotPresent, lastLink);
    // A rejected format leaves the link connected for the next start.
    if (!SendFormat())
        return ASE_NotPresent;
    m_systemTime = {};
    m_samplePosition = 0.0;
    m_position.Publish(m_samplePosition, m_systemTime);
    m_currentHalf = 0;
    m_pacer.Reset();
    // The block and the reply get their storage here: no cycle allocates,
    // not even the first.
    audio_input::PrepareDataBlock(m_dataBlock, DataBlockBytes(), true);
    m_replyBlock.SetSize(0);
    m_replyBlock.Reserve(kMaxReplyBytes, false, 0, false);
    m_streamCounters.Reset();
    Start(kWorkerPriority, false, false);
    if (!IsRunning())
        return m_lastError.Report(ASE_NotPresent, DriverErrorReason::workerNotStarted);
    m_lastError.Clear();
    return ASE_OK;
}

ASIOError CVantorASIODriver::stop()
{
    DebugText(L"CVantorASIODriver::stop");
    // Waits for the current cycle and the end of Run: the cycle's waits on
    // the pipe give way to the stop request, so this takes at most about one
    // block plus the host's own callback.
    if (IsRunning())
    {
        if (OnWorker())
        {
            // Called from the host's own buffer switch: the worker cannot
            // wait for its own end, so the loop is asked to end after this
            // cycle. The cycle reads the buffers only through their count,
            // so a disposeBuffers from the same callback is safe as well.
            SetStopFlag(true);
        }
        else
        {
            Stop(kUseStopTimeout);
        }
    }
    else
    {
        DebugText(L"not running");
    }
    DebugText(L"CVantorASIODriver::stop 2");
    return ASE_OK;
}

bool CVantorASIODriver::OnWorker()
{
    DWORD worker = 0;
    return IsRunning() && *GetThreadId(&worker) == GetCurrentThreadId();
}

void CVantorASIODriver::FinishStoppingWorker()
{
    if (IsRunning() && IsStopRequested() && !OnWorker())
        Stop(kUseStopTimeout);
}

bool CVantorASIODriver::ConsumeStaleReplies()
{
    if (!connection || !VnHandle::IsValid(connection->pipe))
    {
        m_repliesOwed = 0;
        return true;
    }
    // Owed replies come within the read limit from a player that is behind;
    // one that never comes leaves the pipe out of step for good.
    for (; m_repliesOwed > 0; --m_repliesOwed)
        if (!ReadPipe(connection.get(), m_replyBlock))
            return false;
    // Anything else already waiting was sent unasked.
    DWORD waiting = 0;
    while (PeekNamedPipe(connection->pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
        if (!ReadPipe(connection.get(), m_replyBlock))
            return false;
    return true;
}

bool CVantorASIODriver::SendFormat()
{
    if (!ConsumeStaleReplies())
    {
        // The pipe cannot be brought back in step: a link made afresh starts
        // with nothing in it.
        Disconnect();
        m_repliesOwed = 0;
        if (!Connect())
            return m_lastError.RefuseLink(lastLink);
    }
    VnBuffer message;
    audio_input::BuildFormatMessage(message, m_format.sampleRate, m_format.bitsPerSample, m_format.channels);
    bool written = WritePipe(connection.get(), message.Data(), static_cast<uint32_t>(message.Size()),
                             audio_input::kFormatWriteTimeoutMs);
    if (!written && IsPipeBroken())
    {
        m_repliesOwed = 0;
        // The player has quit since the link was made, and may be back: a
        // link made afresh (finding or starting it again) gets the format once
        // more. A live pipe that refuses the write is left alone.
        Disconnect();
        if (!Connect())
            return m_lastError.RefuseLink(lastLink);
        written = WritePipe(connection.get(), message.Data(), static_cast<uint32_t>(message.Size()),
                            audio_input::kFormatWriteTimeoutMs);
    }
    if (!written)
        return m_lastError.Refuse(DriverErrorReason::formatNotSent);
    VnBuffer reply;
    if (!ReadPipe(connection.get(), reply))
        return m_lastError.Refuse(DriverErrorReason::formatNotAnswered);
    return audio_input::IsFormatAccepted(reply.Data(), static_cast<size_t>(reply.Size())) ||
           m_lastError.Refuse(DriverErrorReason::formatRefused,
                              DriverErrorDetail::Stream(m_format.sampleRate, m_format.channels));
}

bool CVantorASIODriver::Run()
{
    const RealTimeScope realTime;
    while (!IsStopRequested())
        BufferSwitch();
    // The pacer holds the 1 ms system timer resolution only while the cycle
    // paces itself; the end of the stream lets go of it.
    m_pacer.End();
    return true;
}

int32_t CVantorASIODriver::DataBlockBytes() const
{
    return audio_input::DataPayloadBytes(m_format.blockAlign, m_format.channels, m_format.bitsPerSample,
                                         static_cast<uint32_t>(m_bufferSize));
}

int64_t CVantorASIODriver::BlockDurationNs(int32_t blockBytes) const
{
    if (m_format.avgBytesPerSec == 0 || blockBytes <= 0)
        return 0;
    return static_cast<int64_t>(blockBytes) * 1000000000LL / static_cast<int64_t>(m_format.avgBytesPerSec);
}

void CVantorASIODriver::BufferSwitch()
{
    // Nothing on this path allocates, logs or locks; the debugger texts are
    // the ones hosts' developers look for.
    DebugTextWhenHeard(L"CVantorASIODriver::bufferSwitch");
    ASIOCallbacks* const callbacks = m_callbacks;
    if (callbacks == nullptr || !IsRunning())
        return;
    m_streamCounters.NoteCycle();

    // The start of the cycle in nanoseconds of the millisecond clock (it
    // wraps after about 49.7 days).
    const double ns = static_cast<double>(timeGetTime()) * kNsPerMs;
    const double high = std::trunc(ns * kTwoToMinus32);
    m_systemTime.hi = static_cast<unsigned long>(high);
    m_systemTime.lo = static_cast<unsigned long>(ns - high * kTwoTo32);

    // Advanced before the host is called: the first callback sees one buffer.
    m_samplePosition += static_cast<double>(m_bufferSize);
    m_position.Publish(m_samplePosition, m_systemTime);

    const long half = m_currentHalf;
    if (m_timeInfoMode)
    {
        getSamplePosition(&m_timeRecord.timeInfo.samplePosition, &m_timeRecord.timeInfo.systemTime);
        if (m_timeCodeReading)
        {
            m_timeRecord.timeCode.timeCodeSamples.lo =
                Low32(static_cast<double>(m_format.sampleRate) * kTimeCodeLeadSeconds +
                      static_cast<double>(m_timeRecord.timeInfo.samplePosition.lo));
            m_timeRecord.timeCode.timeCodeSamples.hi = 0;
        }
        // A host may say yes to time info and still leave that switch out.
        if (callbacks->bufferSwitchTimeInfo != nullptr)
            callbacks->bufferSwitchTimeInfo(&m_timeRecord, half, ASIOFalse);
        else if (callbacks->bufferSwitch != nullptr)
            callbacks->bufferSwitch(half, ASIOFalse);
        m_timeRecord.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
    }
    else if (callbacks->bufferSwitch != nullptr)
    {
        callbacks->bufferSwitch(half, ASIOFalse);
    }

    // The block's storage is sized by start and kept from cycle to cycle:
    // no cycle allocates.
    const int32_t blockBytes = DataBlockBytes();
    const int channels = m_format.channels;
    const int halfBytes = static_cast<int>(m_bufferSize) * 4;
    const int offset = half == 1 ? halfBytes : 0;
    const uint8_t* sources[kMaxInterleavedChannels] = {};
    bool interleave = channels <= kMaxInterleavedChannels &&
                      static_cast<int64_t>(channels) * halfBytes <= static_cast<int64_t>(blockBytes);
    // The payload is cleared first unless the interleave writes every word of it.
    bool coversPayload = interleave && static_cast<int64_t>(channels) * halfBytes == blockBytes;
    for (int ch = 0; interleave && ch < channels; ++ch)
    {
        VnBuffer* buffer = ch < m_channelBuffers.GetCount() ? m_channelBuffers[ch] : nullptr;
        if (buffer != nullptr && buffer->Size() >= offset + halfBytes)
            sources[ch] = buffer->Data() + offset;
        else
            coversPayload = false;
    }
    uint8_t* payload = audio_input::PrepareDataBlock(m_dataBlock, blockBytes, !coversPayload);
    if (payload != nullptr && interleave)
        InterleaveHalf(payload, sources, channels, static_cast<int>(m_bufferSize));

    // Both waits on the pipe also wake on the stop request: stop, disposeBuffers
    // and Release never wait out a player that has stalled.
    const HANDLE stopEvent = GetStopEvent();
    const bool pipeOpen = connection && VnHandle::IsValid(connection->pipe);
    bool pacedByPlayer = false;
    if (pipeOpen &&
        WritePipe(connection.get(), m_dataBlock.Data(), static_cast<uint32_t>(m_dataBlock.Size()),
                  audio_input::kDataWriteTimeoutMs, stopEvent))
    {
        // The reply's arrival is the clock; its content is not examined. One
        // that did not come in time is still owed, and will be read first.
        // A read that gave way to stop is no timeout of the player's.
        const bool replied = ReadPipe(connection.get(), m_replyBlock, stopEvent);
        if (!replied)
            ++m_repliesOwed;
        m_streamCounters.NoteReply(replied || IsStopRequested());
        pacedByPlayer = true;
    }
    m_streamCounters.NotePacing(pacedByPlayer, pipeOpen);
    if (pacedByPlayer)
        m_pacer.Reset();
    else
        m_pacer.WaitBlock(BlockDurationNs(blockBytes), stopEvent); // a stop ends the wait

    m_currentHalf = 1 - half;
}
