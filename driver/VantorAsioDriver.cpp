#include "driver/VantorAsioDriver.h"

#include "driver/DebugOutput.h"
#include "driver/DriverIdentity.h"
#include "driver/ServerCount.h"
#include "player/PlayerContract.h"

#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace
{
// The host's debugger sees every query and streaming call by its qualified name.
void DebugText(const wchar_t* text)
{
    OutputDebugStringW(text);
}

constexpr char kInternalClockName[] = "Internal";
// Every channel carries this same name; no number is appended.
constexpr char kChannelName[] = "Channel ";
constexpr long kNoAssociation = -1;
constexpr uint32_t kReleaseStopWriteTimeoutMs = 100;

static_assert(sizeof(kInternalClockName) <= kAsioNameBytes);
static_assert(sizeof(kChannelName) <= kAsioNameBytes);
} // namespace

DriverServerReference::DriverServerReference()
{
    server_count::Increment();
}

DriverServerReference::~DriverServerReference()
{
    server_count::Decrement();
}

void PositionRecord::Publish(uint64_t samplePosition, uint64_t systemTimeNs)
{
    const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_positionLow.store(static_cast<uint32_t>(samplePosition), std::memory_order_relaxed);
    m_positionHigh.store(static_cast<uint32_t>(samplePosition >> 32), std::memory_order_relaxed);
    m_stampLow.store(static_cast<uint32_t>(systemTimeNs), std::memory_order_relaxed);
    m_stampHigh.store(static_cast<uint32_t>(systemTimeNs >> 32), std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
}

void PositionRecord::Read(uint64_t& samplePosition, uint64_t& systemTimeNs) const
{
    for (;;)
    {
        const uint32_t before = m_sequence.load(std::memory_order_acquire);
        samplePosition = static_cast<uint64_t>(m_positionHigh.load(std::memory_order_relaxed)) << 32 |
                         m_positionLow.load(std::memory_order_relaxed);
        systemTimeNs = static_cast<uint64_t>(m_stampHigh.load(std::memory_order_relaxed)) << 32 |
                       m_stampLow.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) == 0 && m_sequence.load(std::memory_order_relaxed) == before)
            return;
        // The worker is between its few stores; it may have been preempted
        // there, so the processor is handed on rather than spun.
        SwitchToThread();
    }
}

CVantorASIODriver::CVantorASIODriver() : CVantorASIODriver(DriverCallLog::Logging::off) {}

CVantorASIODriver::CVantorASIODriver(DriverCallLog::Logging logging)
    : m_callLog(logging)
{
    DebugText(L"CVantorASIODriver");
    m_referenceCount = 0;
    // 32 bits with a null sub-format make the record 32-bit IEEE float.
    m_format.SetFormat(kBitsPerSample, kInitialSampleRate, kInitialChannels, 0, false, GUID{});
    if (m_callLog.Writes(OnWorker()))
        DriverCallLog::Line(L"driver object created");
    ReadSettings();
    m_madeHalfFrames = m_preferredBufferSize.load();
}

CVantorASIODriver::~CVantorASIODriver()
{
    DebugText(L"~CVantorASIODriver");
    const VnCriticalSectionGuard serialised(HostCallLock());
    // The log's lines need memory: without it they are left out, and the
    // stream still ends (nothing leaves a destructor).
    try
    {
        if (m_callLog.Writes(OnWorker()))
        {
            // A stream that still runs is stopped first: figures read inside a
            // cycle would count the cycle but not yet who paced it.
            if (WorkerRuns())
            {
                DriverCallLog::Line(L"driver object released while streaming");
                OnStop();
            }
            m_callLog.LogEndedStream(*this, DriverCallLog::StreamEnd::soFar);
            DriverCallLog::Line(L"driver object released");
        }
    }
    catch (...)
    {
    }
    OnStop();
    OnDisposeBuffers();
    // Tells the player that the stream is over and closes the pipe. The
    // host waits for this, so the "stop" message gets a short limit: it
    // fits into the pipe at once unless the player has stopped reading, and
    // then nobody would read it anyway. The server count drops in
    // ~DriverServerReference, after everything else.
    m_link.Disconnect(kReleaseStopWriteTimeoutMs);
}

// ---- IUnknown ---------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CVantorASIODriver::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kDriverClassId))
        return E_NOINTERFACE;
    *out = static_cast<IASIO*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CVantorASIODriver::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_referenceCount));
}

ULONG STDMETHODCALLTYPE CVantorASIODriver::Release()
{
    const LONG count = InterlockedDecrement(&m_referenceCount);
    if (count != 0)
        return static_cast<ULONG>(count);
    if (OnWorker())
    {
        // The last reference went inside the host's buffer switch: the
        // worker is inside this object's cycle and returns into it. The
        // stream ends after this cycle and the worker deletes the object
        // once Run has returned, touching nothing of it afterwards.
        Running()->worker.DestroyOwnerWhenEnded([](void* driver) { delete static_cast<CVantorASIODriver*>(driver); }, this);
        AskToStop();
    }
    else
    {
        delete this;
    }
    return 0;
}

// ---- The host-call frame ------------------------------------------------------

template <typename Call, typename Describe, typename Before, typename After, typename Opening>
long CVantorASIODriver::Enter(const HostCall& call, Call body, Describe describe, Before before, After after,
                              Opening opening)
{
    const VnCriticalSectionGuard serialised(call.serialised == Serialised::yes ? HostCallLock() : nullptr);
    try
    {
        if (call.answer == Answer::unlogged || !m_callLog.Writes(OnWorker()))
            return body();
        opening();
        const uint32_t serial = m_lastError.Serial();
        const long result = body();
        const CallEnd end{result, m_lastError.Serial() != serial && m_lastError.Reason() != DriverErrorReason::none};
        before(end);
        VnString text;
        if constexpr (std::is_same_v<Describe, CallName>)
            text = VnString(call.name);
        else
            text = describe(result);
        m_callLog.WriteCall(call, text, result, call.failure == FailureLine::whenRecorded && end.failureRecorded,
                            m_lastError);
        after(end);
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return Thrown(call, DriverErrorReason::outOfMemory, ASE_NoMemory);
    }
    catch (...)
    {
        return Thrown(call, DriverErrorReason::callFailed, ASE_HWMalfunction);
    }
}

long CVantorASIODriver::Thrown(const HostCall& call, DriverErrorReason reason, ASIOError code) noexcept
{
    // Making the text and the lines may need memory as well; without it the
    // call still returns its code.
    try
    {
        m_lastError.Report(code, reason, DriverErrorDetail::Named(call.name));
        if (call.answer != Answer::unlogged && m_callLog.Writes(OnWorker()))
            m_callLog.WriteCall({call.name}, VnString(call.name), code, true, m_lastError);
    }
    catch (...)
    {
    }
    return call.answerIfThrown.value_or(code);
}

namespace
{
using Log = DriverCallLog;
} // namespace

ASIOBool CVantorASIODriver::init(void* sysHandle)
{
    m_callLog.Refresh();
    return static_cast<ASIOBool>(Enter({.name = L"init", .answer = Answer::truth, .answerIfThrown = ASIOFalse},
                                       [&] { return OnInit(sysHandle); }));
}

void CVantorASIODriver::getDriverName(char* name)
{
    Enter({.name = L"getDriverName", .answer = Answer::inCallText},
          [&] {
              OnGetDriverName(name);
              return ASE_OK;
          },
          [](long) { return VnString::Formatted(L"getDriverName: \"%s\"", kDriverName); });
}

long CVantorASIODriver::getDriverVersion()
{
    return Enter({.name = L"getDriverVersion", .answer = Answer::inCallText, .answerIfThrown = kDriverVersion},
                 [] { return kDriverVersion; },
                 [](long version) { return VnString::Formatted(L"getDriverVersion: %d", version); });
}

void CVantorASIODriver::getErrorMessage(char* string)
{
    // Logged only when its text changes, under a lock of its own: it takes
    // no host-call lock and never waits for a start or a stop.
    Enter({.name = L"getErrorMessage", .answer = Answer::unlogged}, [&] {
        OnGetErrorMessage(string);
        if (m_callLog.Writes(OnWorker()))
            m_callLog.LogErrorText(ErrorText());
        return ASE_OK;
    });
}

ASIOError CVantorASIODriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    return Enter({L"getChannels"}, [&] { return OnGetChannels(numInputChannels, numOutputChannels); },
                 [&](long result) {
                     return Log::Failed(result) ? VnString(L"getChannels")
                                                : VnString::Formatted(L"getChannels: %d in, %d out",
                                                                      *numInputChannels, *numOutputChannels);
                 });
}

ASIOError CVantorASIODriver::getLatencies(long* inputLatency, long* outputLatency)
{
    return Enter({L"getLatencies"}, [&] { return OnGetLatencies(inputLatency, outputLatency); },
                 [&](long result) {
                     return Log::Failed(result) ? VnString(L"getLatencies")
                                                : VnString::Formatted(L"getLatencies: %d in, %d out frames",
                                                                      *inputLatency, *outputLatency);
                 });
}

ASIOError CVantorASIODriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity)
{
    return Enter({L"getBufferSize"}, [&] { return OnGetBufferSize(minSize, maxSize, preferredSize, granularity); },
                 [&](long result) {
                     return Log::Failed(result)
                                ? VnString(L"getBufferSize")
                                : VnString::Formatted(L"getBufferSize: min %d, max %d, preferred %d, granularity %d",
                                                      *minSize, *maxSize, *preferredSize, *granularity);
                 });
}

ASIOError CVantorASIODriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return Enter({L"canSampleRate"}, [&] { return OnCanSampleRate(sampleRate); },
                 [&](long) { return VnString::Formatted(L"canSampleRate(%s)", Log::Rate(sampleRate)); });
}

ASIOError CVantorASIODriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return Enter({L"getSampleRate"}, [&] { return OnGetSampleRate(sampleRate); },
                 [&](long result) {
                     return Log::Failed(result) ? VnString(L"getSampleRate")
                                                : VnString::Formatted(L"getSampleRate: %s", Log::Rate(*sampleRate));
                 });
}

ASIOError CVantorASIODriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return Enter({L"setSampleRate", Serialised::yes, Answer::code, FailureLine::whenRecorded},
                 [&] { return OnSetSampleRate(sampleRate); },
                 [&](long) { return VnString::Formatted(L"setSampleRate(%s)", Log::Rate(sampleRate)); });
}

ASIOError CVantorASIODriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    const long offered = numSources != nullptr ? *numSources : 0;
    return Enter({L"getClockSources"}, [&] { return OnGetClockSources(clocks, numSources); },
                 [&](long result) {
                     return Log::Failed(result) ? VnString(L"getClockSources")
                                                : VnString::Formatted(L"getClockSources(room for %d): %d", offered,
                                                                      *numSources);
                 });
}

ASIOError CVantorASIODriver::setClockSource(long reference)
{
    return Enter({L"setClockSource", Serialised::yes, Answer::code, FailureLine::whenRecorded},
                 [&] { return OnSetClockSource(reference); },
                 [&](long) { return VnString::Formatted(L"setClockSource(%d)", reference); });
}

ASIOError CVantorASIODriver::getChannelInfo(ASIOChannelInfo* info)
{
    return Enter({L"getChannelInfo"}, [&] { return OnGetChannelInfo(info); }, [&](long result) {
        if (info == nullptr)
            return VnString(L"getChannelInfo(no record)");
        return VnString::Formatted(L"getChannelInfo(%s %d)%s", info->isInput ? L"input" : L"output", info->channel,
                                   Log::Failed(result) ? L""
                                   : info->isActive    ? L": active"
                                                       : L": inactive");
    });
}

ASIOError CVantorASIODriver::controlPanel()
{
    // Unserialised: the dialog stays open for as long as the user likes, and
    // the host's other calls (a stop, a reset from another thread) go on
    // meanwhile. The body takes the host-call lock only around what it
    // reads and applies. The object stays alive until the call has ended,
    // whatever other host threads release while the dialog is open.
    AddRef();
    const ASIOError result = Enter({L"controlPanel"}, [this] { return OnControlPanel(); });
    Release();
    return result;
}

ASIOError CVantorASIODriver::future(long selector, void* opt)
{
    return Enter({L"future", Serialised::yes}, [&] { return OnFuture(selector, opt); },
                 [&](long) { return VnString::Formatted(L"future(%d)", selector); });
}

ASIOError CVantorASIODriver::outputReady()
{
    // The output-ready optimisation is not used.
    return Enter({.name = L"outputReady", .answer = Answer::unlogged}, [] { return ASE_NotPresent; });
}

ASIOError CVantorASIODriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                           ASIOCallbacks* callbacks)
{
    return Enter(
        {L"createBuffers", Serialised::yes, Answer::code, FailureLine::whenRecorded},
        [&] { return OnCreateBuffers(bufferInfos, numChannels, bufferSize, callbacks); },
        [&](long) {
            return VnString::Formatted(L"createBuffers(%s, %s)", CountedText(numChannels, L"channel", L"channels"),
                                       CountedText(bufferSize, L"frame", L"frames"));
        },
        NoLines(),
        [this](const CallEnd& end) {
            if (!end.failureRecorded && !Log::Failed(end.result))
                m_callLog.LogBuffers(*this);
        });
}

ASIOError CVantorASIODriver::disposeBuffers()
{
    return Enter({L"disposeBuffers", Serialised::yes}, [this] { return OnDisposeBuffers(); }, CallName(), NoLines(),
                 [this](const CallEnd&) { m_callLog.LogEndedStream(*this, Log::StreamEnd::ended); });
}

ASIOError CVantorASIODriver::start()
{
    // A start that finds its stream running makes no report.
    uint32_t reportsBefore = 0;
    const auto reported = [this, &reportsBefore] { return LastStart().number != reportsBefore; };
    return Enter(
        {L"start", Serialised::yes, Answer::code, FailureLine::whenRecorded},
        [this] { return OnStartTellingLatency(); },
        [&](long) { return VnString(reported() ? L"start" : L"start (already running)"); },
        [&](const CallEnd&) {
            if (reported())
                m_callLog.LogStartSteps(*this);
        },
        [&](const CallEnd& end) {
            if (reported())
                m_callLog.StreamBegun(!Log::Failed(end.result));
        },
        [&] {
            m_callLog.LogEndedStream(*this, Log::StreamEnd::ended);
            m_callLog.LogStartLine(*this);
            reportsBefore = LastStart().number;
        });
}

ASIOError CVantorASIODriver::stop()
{
    return Enter({L"stop", Serialised::yes}, [this] { return OnStop(); }, CallName(), NoLines(),
                 [this](const CallEnd&) { m_callLog.LogEndedStream(*this, Log::StreamEnd::ended); });
}

ASIOError CVantorASIODriver::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp)
{
    return Enter({.name = L"getSamplePosition", .answer = Answer::unlogged},
                 [&] { return OnGetSamplePosition(samplePosition, timeStamp); });
}

// ---- Queries ----------------------------------------------------------------

ASIOBool CVantorASIODriver::OnInit(void* sysHandle)
{
    m_ownerWindow.store(static_cast<HWND>(sysHandle));
    return ASIOTrue;
}

void CVantorASIODriver::OnGetDriverName(char* name)
{
    if (name == nullptr)
        return;
    const int written = WideCharToMultiByte(CP_ACP, 0, kDriverName, -1, name,
                                            static_cast<int>(kAsioDriverNameBytes), nullptr,
                                            nullptr);
    if (written == 0)
        name[0] = '\0';
}

void CVantorASIODriver::OnGetErrorMessage(char* string)
{
    const LinkLoss loss = IsRunning() ? m_relinkShared.CurrentLoss() : LinkLoss::none;
    if (loss != LinkLoss::none)
        DriverError::CopyLinkLossText(loss, string);
    else
        m_lastError.CopyTo(string);
}

const wchar_t* CVantorASIODriver::ErrorText()
{
    const LinkLoss loss = IsRunning() ? m_relinkShared.CurrentLoss() : LinkLoss::none;
    return loss != LinkLoss::none ? DriverError::LinkLossText(loss) : m_lastError.Text();
}

ASIOError CVantorASIODriver::OnGetChannels(long* numInputChannels, long* numOutputChannels)
{
    DebugText(L"CVantorASIODriver::getChannels");
    if (numInputChannels == nullptr || numOutputChannels == nullptr)
        return ASE_InvalidParameter;
    *numInputChannels = kInputChannels;
    *numOutputChannels = kOutputChannels;
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnGetLatencies(long* inputLatency, long* outputLatency)
{
    DebugText(L"CVantorASIODriver::getLatencies");
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    *inputLatency = m_inputLatency;
    *outputLatency = ReportedOutputLatency();
    return ASE_OK;
}

long CVantorASIODriver::ReportedOutputLatency() const
{
    long latency = m_outputLatency;
    if (!m_reportPlayerLatency.load() || !m_playerLatencyKnown.load())
        return latency;
    // A figure no player can mean (none yet, or beyond 10 s) adds nothing.
    constexpr double kLongestPlayerLatencyMs = 10000.0;
    const double playerMs = m_link.TargetLatencyMs();
    if (playerMs > 0.0 && playerMs <= kLongestPlayerLatencyMs)
        latency += static_cast<long>(std::lround(playerMs * static_cast<double>(m_format.sampleRate) / 1000.0));
    return latency;
}

ASIOError CVantorASIODriver::OnGetBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                           long* granularity)
{
    DebugText(L"CVantorASIODriver::getBufferSize");
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr
        || granularity == nullptr)
        return ASE_InvalidParameter;
    // Without buffers the host is choosing a size (a first open, or after a
    // reset): the user may have chosen another in the meantime.
    if (m_state.load() == StreamState::initialised)
        ReadSettings();
    *minSize = kMinBufferSize;
    *maxSize = kMaxBufferSize;
    *preferredSize = m_preferredBufferSize.load();
    *granularity = kBufferGranularity;
    return ASE_OK;
}

// The refusal's text names the range.
static_assert(CVantorASIODriver::kHighestSampleRate == 8388607u);

bool CVantorASIODriver::IsUsableRate(ASIOSampleRate rate)
{
    // NaN fails both comparisons.
    return rate >= static_cast<double>(kLowestSampleRate) && rate < static_cast<double>(kHighestSampleRate) + 1.0;
}

ASIOError CVantorASIODriver::OnCanSampleRate(ASIOSampleRate sampleRate)
{
    DebugText(L"CVantorASIODriver::canSampleRate");
    return IsUsableRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError CVantorASIODriver::OnGetSampleRate(ASIOSampleRate* sampleRate)
{
    DebugText(L"CVantorASIODriver::getSampleRate");
    if (sampleRate == nullptr)
        return ASE_InvalidParameter;
    *sampleRate = static_cast<ASIOSampleRate>(m_format.sampleRate);
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnSetSampleRate(ASIOSampleRate sampleRate)
{
    DebugText(L"CVantorASIODriver::setSampleRate");
    if (!IsUsableRate(sampleRate))
        return m_lastError.Report(ASE_NoClock, DriverErrorReason::badRate);
    if (sampleRate == static_cast<ASIOSampleRate>(m_format.sampleRate))
        return ASE_OK;
    // The worker reads the format and time records without a lock, and the
    // player learns a new rate only with the next start: a change waits
    // until the stream is stopped.
    const StreamState state = FinishStopping();
    if (state == StreamState::running || state == StreamState::stopping)
        return m_lastError.Report(ASE_InvalidMode, DriverErrorReason::refusedWhileRunning,
                                  DriverErrorDetail::Named(L"setSampleRate"));

    const uint32_t wholeRate = static_cast<uint32_t>(sampleRate);
    if (wholeRate != m_format.sampleRate)
    {
        const AudioFormat current = m_format;
        m_format.SetFormat(current.bitsPerSample, wholeRate, current.channels, current.channelMask,
                           current.IsExtensible(), current.subFormat);
    }
    // The time record keeps the rate as the host asked for it; the player
    // learns the whole-Hz rate with the next start.
    m_timeRecord.timeInfo.flags |= kSampleRateChanged;
    m_timeRecord.timeInfo.sampleRate = sampleRate;
    // The host is not told through sampleRateDidChange: that callback reports
    // a change the driver found by itself (a clock that moved), and hosts
    // answer it by stopping or resetting the device. Echoing the host's own
    // request made a resetting host reopen a fresh driver object at its
    // constructed rate. Hosts that read the time info see the flag above.
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnGetClockSources(ASIOClockSource* clocks, long* numSources)
{
    DebugText(L"CVantorASIODriver::getClockSources");
    if (clocks == nullptr || numSources == nullptr)
        return ASE_InvalidParameter;
    // One internal clock. The host's count in is the room of its array and
    // nothing is written past it; the count out is the number of sources
    // the driver has, however many of them fitted.
    if (*numSources >= 1)
    {
        ASIOClockSource& clock = clocks[0];
        clock.index = kInternalClockReference;
        clock.associatedChannel = kNoAssociation;
        clock.associatedGroup = kNoAssociation;
        clock.isCurrentSource = ASIOTrue;
        std::memset(clock.name, 0, sizeof(clock.name));
        std::memcpy(clock.name, kInternalClockName, sizeof(kInternalClockName));
    }
    *numSources = 1;
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnSetClockSource(long reference)
{
    DebugText(L"CVantorASIODriver::setClockSource");
    if (reference != kInternalClockReference)
        return m_lastError.Report(ASE_NotPresent, DriverErrorReason::noSuchClock, DriverErrorDetail::Value(reference));
    // A live worker owns the time record: the flag goes to it through the
    // hand-over its cycle takes as it begins (also from inside the host's
    // buffer switch, whose cycle clears the flags of the switch just made).
    if (WorkerRuns())
        m_modes.RaiseFlags(kClockSourceChanged);
    else
        m_timeRecord.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnGetChannelInfo(ASIOChannelInfo* info)
{
    DebugText(L"CVantorASIODriver::getChannelInfo");
    if (info == nullptr)
        return ASE_InvalidParameter;
    if (info->channel < 0 || info->isInput != ASIOFalse || info->channel >= kOutputChannels)
        return ASE_InvalidParameter;
    info->type = ASIOSTFloat32LSB;
    info->channelGroup = 0;
    // Channels the stream carries are active: 2 until buffers are created,
    // afterwards as many as the host created.
    info->isActive = info->channel < static_cast<long>(m_format.channels) ? ASIOTrue : ASIOFalse;
    std::memset(info->name, 0, sizeof(info->name));
    std::memcpy(info->name, kChannelName, sizeof(kChannelName));
    return ASE_OK;
}

ASIOError CVantorASIODriver::OnFuture(long selector, void* opt)
{
    DebugText(L"CVantorASIODriver::future");
    switch (selector)
    {
    case kAsioEnableTimeCodeRead:
        m_modes.SetTimeCodeReading(true);
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        m_modes.SetTimeCodeReading(false);
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

// ---- Streaming --------------------------------------------------------------

void CVantorASIODriver::RunStream()
{
    RunningStream& running = *m_bodyStream;
    m_workerInBody.store(GetCurrentThreadId());
    m_cycle.Run(*m_prepared, running.worker, running.relink);
    m_workerInBody.store(0);
    m_workerRuns.store(false);
}

// The bodies of createBuffers, disposeBuffers, start and stop are in
// StreamControl.cpp; the worker's cycle is in BufferSwitch.cpp.

ASIOError CVantorASIODriver::OnGetSamplePosition(ASIOSamples* samplePosition,
                                               ASIOTimeStamp* timeStamp)
{
    // Hosts call this every cycle (the cycle itself does in time-info mode):
    // its text goes out only while someone hears it, as the cycle's does.
    DebugTextWhenHeard(L"CVantorASIODriver::getSamplePosition");
    if (samplePosition == nullptr || timeStamp == nullptr)
        return ASE_InvalidParameter;
    // Position and stamp of the same buffer switch, whichever thread asks.
    uint64_t position = 0;
    uint64_t stampNs = 0;
    m_cycle.Position().Read(position, stampNs);
    *samplePosition = ToAsioHalves<ASIOSamples>(position);
    *timeStamp = ToAsioHalves<ASIOTimeStamp>(stampNs);
    return ASE_OK;
}
