#pragma once
// The object an ASIO host talks to: an output-only device with 16 channels of
// 32-bit little-endian float samples and no hardware behind it. The COM side
// (reference counting, QueryInterface) is small and sits at the top; the
// queries answer fixed values or read the format record; the streaming slots
// are grouped in one section below.
#include "driver/AsioTypes.h"
#include "driver/AudioFormat.h"
#include "driver/BlockPacer.h"
#include "driver/CallLog.h"
#include "driver/DriverError.h"
#include "driver/DriverSettings.h"
#include "driver/HostCall.h"
#include "driver/Relink.h"
#include "driver/StartReport.h"
#include "driver/StreamCounters.h"
#include "driver/StreamCycle.h"
#include "driver/StreamState.h"
#include "driver/StreamWorker.h"
#include "foundation/VnArray.h"
#include "foundation/VnBuffer.h"
#include "foundation/VnHandles.h"
#include "link/CIPCLivePluginFeeder.h"
#include "player/PlayerContract.h"

#include <atomic>
#include <cstdint>
#include <optional>

// One count of the DLL's server count for as long as it lives. As the first
// base of the driver object it is made first and destroyed last, after every
// other base and member: DllCanUnloadNow says yes only once no code of the
// object's destruction is left to run. It has no fields, so IASIO still sits
// at the object's address.
class DriverServerReference
{
protected:
    DriverServerReference();
    ~DriverServerReference();
};

// IASIO comes first among the interfaces: the interface pointer handed to the
// host is the object's address. The link (the pipe to the player's audio
// input server) is a member; the running stream, inside the prepared one,
// holds the worker thread that runs the buffer-switch loop (RunStream) and
// the re-link helper.
class CVantorASIODriver : private DriverServerReference,
                          public IASIO,
                          private StreamWorker::Body,
                          private DriverLogView
{
public:
    // Fixed answers of the queries.
    static constexpr long kInputChannels = 0;
    static constexpr long kOutputChannels = 16;
    static constexpr long kMinBufferSize = 64;
    static constexpr long kMaxBufferSize = 8192;
    // The preferred size when the user has stored none (DriverSettings).
    static constexpr long kPreferredBufferSize = DriverSettings::kDefaultPreferredBufferSize;
    static constexpr long kBufferGranularity = 0;
    static constexpr long kInitialInputLatency = 512;
    static constexpr long kInitialOutputLatency = 1024;
    static constexpr uint32_t kInitialSampleRate = 44100;
    static constexpr uint16_t kInitialChannels = 2;
    static constexpr uint32_t kBitsPerSample = 32;
    static constexpr long kInternalClockReference = 0;
    // The whole of a start that has to link, drain or exchange the format.
    static constexpr uint32_t kStartLimitMs = CIPCLivePluginFeeder::kLinkLimitMs;
    // The rates the format record can hold: whole Hz of at least 1 (a rate
    // stored as 0 Hz would make the self-paced block last no time), and no
    // more than keeps the record's 32-bit product of rate, channels and bits
    // per sample (its average bytes per second, reckoned in bits) from
    // wrapping with all 16 channels. A fraction above either end is kept:
    // the record stores the whole Hz below it.
    static constexpr uint32_t kLowestSampleRate = 1;
    static constexpr uint32_t kHighestSampleRate =
        0xFFFFFFFFu / (static_cast<uint32_t>(kOutputChannels) * kBitsPerSample);

    // A driver whose host calls write no log.
    CVantorASIODriver();
    virtual ~CVantorASIODriver();
    CVantorASIODriver(const CVantorASIODriver&) = delete;
    CVantorASIODriver& operator=(const CVantorASIODriver&) = delete;

    // IUnknown: IID_IUnknown and the driver class identifier are answered.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Each IASIO slot is one call through the host-call frame (Enter) to
    // the body of the same name with "On" before it.
    // Queries.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // ---- Streaming ----------------------------------------------------------
    // The states and their changes are in StreamState.h; until buffers exist
    // the driver stays initialised: start refuses, stop and disposeBuffers
    // have nothing to end.
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;

    // The worker's body: one buffer-switch cycle after the other until a
    // stop is requested.
    void RunStream() override;
    // -------------------------------------------------------------------------

    // Read-only views for diagnostics and tests.
    // Whether the worker runs, and its thread's id (0 once the stream has
    // ended). Any thread: they read the published view.
    bool IsRunning() const override { return m_workerRuns.load(); }
    DWORD WorkerThreadId() const { return m_workerThreadId.load(); }
    // The link's: whether it is connected, its latest fresh Connect, and
    // the player's values from the last accepted start of link.
    bool IsLinked() const { return m_link.IsLinked(); }
    const LinkAttempt& LastLink() const override { return m_link.LastLink(); }
    double TargetLatencyMs() const override { return m_link.TargetLatencyMs(); }
    int32_t Zone() const override { return m_link.Zone(); }
    LONG ReferenceCount() const { return m_referenceCount; }
    const AudioFormat& Format() const override { return m_format; }
    const ASIOTime& TimeRecord() const { return m_timeRecord; }
    bool TimeCodeReading() const { return m_modes.TimeCodeReading(); }
    StreamState State() const { return m_state.load(); }
    const DriverError& LastError() const { return m_lastError; }
    // getErrorMessage's text: while a running stream's link is lost, what
    // that means for the audio; otherwise the last failure's.
    const wchar_t* ErrorText();
    StreamCountersSnapshot StreamFigures() const override { return m_cycle.Figures(); }
    // What createBuffers settled: the buffer switch the host gets, the
    // latencies getLatencies answers, the frames per half.
    bool TimeInfoMode() const override { return m_madeTimeInfo; }
    long InputLatency() const override { return m_inputLatency; }
    long OutputLatency() const override { return m_outputLatency; }
    long BufferSize() const override { return m_madeHalfFrames; }
    // What the last start that went past its running check did.
    const StartReport& LastStart() const override { return m_startReport; }
    // The output latency getLatencies answers: twice the buffer and, with the
    // player's latency included, the player's target latency in frames once
    // a link has told it.
    long ReportedOutputLatency() const;

protected:
    // A driver whose host-call frame writes the log as `logging` says
    // (CDiagnosedASIODriver).
    explicit CVantorASIODriver(DriverCallLog::Logging logging);

    // The one frame of every host call: takes the host-call lock for a
    // serialised call (none on the worker, see HostCallLock), runs `body`,
    // and while the log is on writes `opening`'s lines, then the call's,
    // `before`'s, the call's own line (`describe(result)`, or its name), its
    // failure line and `after`'s lines, all under that lock. A C++
    // exception ends the call there: it becomes an error result and the
    // text getErrorMessage gives, never an exception in the host.
    template <typename Call, typename Describe = CallName, typename Before = NoLines, typename After = NoLines,
              typename Opening = NoOpening>
    long Enter(const HostCall& call, Call body, Describe describe = {}, Before before = {}, After after = {},
               Opening opening = {});
    // The end of a call an exception ended: the reason recorded, its lines
    // written; what the host gets.
    long Thrown(const HostCall& call, DriverErrorReason reason, ASIOError code) noexcept;

    // The host calls' bodies.
    ASIOBool OnInit(void* sysHandle);
    void OnGetDriverName(char* name);
    void OnGetErrorMessage(char* string);
    ASIOError OnGetChannels(long* numInputChannels, long* numOutputChannels);
    ASIOError OnGetLatencies(long* inputLatency, long* outputLatency);
    ASIOError OnGetBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity);
    ASIOError OnCanSampleRate(ASIOSampleRate sampleRate);
    ASIOError OnGetSampleRate(ASIOSampleRate* sampleRate);
    ASIOError OnSetSampleRate(ASIOSampleRate sampleRate);
    ASIOError OnGetClockSources(ASIOClockSource* clocks, long* numSources);
    ASIOError OnSetClockSource(long reference);
    ASIOError OnGetChannelInfo(ASIOChannelInfo* info);
    ASIOError OnFuture(long selector, void* opt);
    ASIOError OnControlPanel();
    // The user's settings read again (when created, and when the host asks
    // for sizes without buffers, as after a reset); a line in the log says
    // what was read when it differs from the last reading.
    void ReadSettings();
    // Tells the host `selector` when it says through kAsioSelectorSupported
    // that it takes it; whether it was sent.
    static bool TellHost(const ASIOCallbacks& callbacks, long selector);
    // start's body, and the first link's news for the reported latency: a
    // host that has the player's latency in the output latency is told the
    // new figure.
    ASIOError OnStartTellingLatency();
    ASIOError OnCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                              ASIOCallbacks* callbacks);
    ASIOError OnDisposeBuffers();
    ASIOError OnStart();
    ASIOError OnStop();
    ASIOError OnGetSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp);

    // canSampleRate's and setSampleRate's test (see kLowestSampleRate).
    static bool IsUsableRate(ASIOSampleRate rate);

    // Sends "fmt1" and waits for its acceptance; a pipe the player has broken
    // since the link was made is linked afresh once.
    bool SendFormat(const VnWaitBudget& budget);
    // Ends the link and makes it afresh (finding or starting the player);
    // false, with the link's failure recorded, when that fails.
    bool LinkAfresh(const VnWaitBudget& budget);
    // Whether the caller is the worker thread of a running stream, inside
    // its body. Any thread, without a lock.
    bool OnWorker() const;
    // Under the host-call lock or on the worker: the running stream, null
    // without one; whether its worker thread runs. The worker reaches its
    // own through the pointer its body took: a host thread that ends the
    // stream empties the optional before it waits for the worker's end.
    RunningStream* Running();
    bool WorkerRuns();

    // Makes the worker thread; a test may widen the window around it.
    virtual bool StartWorker();

    // The stream's changes of state (StreamState.h), each in one place.
    // -> prepared: createBuffers' end, the stream made from its checked
    // arguments.
    // The channels' buffers are all made before anything changes: a
    // creation that runs out of memory leaves the stream as it was.
    void PrepareStream(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                       const ASIOCallbacks& callbacks);
    // -> initialised: the buffers and callbacks go.
    void ReleaseStream();
    // running -> stopping: the worker is asked to end after its cycle. On
    // the worker (the host's own switch) nothing waits for that end.
    void AskToStop();
    // Host thread: a stream that was asked to stop may still be finishing
    // its last cycle; its end is waited for here (bounded by one cycle,
    // whose waits on the pipe give way to the stop), and the stream becomes
    // prepared, or initialised when the host disposed of its buffers in its
    // switch. On the worker nothing changes. Returns the state after.
    StreamState FinishStopping();
    // The lock a host call that changes the stream's state holds from its
    // first line to its return, so that such calls from several host
    // threads run one after the other: `const VnCriticalSectionGuard
    // serialised(HostCallLock());`. On the worker (the host calling back
    // from inside its buffer switch) it is null and nothing is taken: a host
    // thread holding the lock may be inside stop, waiting for this very
    // worker to end. The lock is re-entrant, so a call may make another.
    CRITICAL_SECTION* HostCallLock();
    // running or stopping -> prepared, or initialised when the host
    // disposed of its buffers in its last switch: the running stream is
    // destroyed (its worker and helper end), and a stream whose blocks did
    // not all reach a player is recorded as the text getErrorMessage gives.
    void EndRunningStream();

    volatile LONG m_referenceCount = 0;
    VnCriticalSection m_hostCallLock;     // see HostCallLock
    // The stream as the calls that take no lock see it: the state, whether
    // the worker runs, its thread's id, and its id while its body runs
    // (OnWorker). Host threads publish each change of the objects under the
    // host-call lock; the worker publishes its id as its body begins, asks
    // for its end from the host's switch (running to stopping), and clears
    // the last two as its body returns.
    std::atomic<StreamState> m_state{StreamState::initialised};
    std::atomic<bool> m_workerRuns{false};
    std::atomic<DWORD> m_workerThreadId{0};
    std::atomic<DWORD> m_workerInBody{0};
    // The running stream of the worker's body: written by start before the
    // worker exists, read only by the worker.
    RunningStream* m_bodyStream = nullptr;
    // The frames per half and the time-info mode of the last buffers made
    // (the log's start line gives the preferred size before any).
    long m_madeHalfFrames = kPreferredBufferSize;
    bool m_madeTimeInfo = false;
    ASIOTime m_timeRecord = {};           // handed to the time-info buffer switch
    long m_inputLatency = kInitialInputLatency;
    long m_outputLatency = kInitialOutputLatency;
    // The time-code switch (future, at any time) and the time-info flags a
    // host call raised while the worker runs; the cycle takes them as it
    // begins, so that only the worker writes the time record while it runs.
    StreamModes m_modes;
    AudioFormat m_format;
    // Why the last start (or other call) failed; getErrorMessage's text.
    DriverError m_lastError;
    // Filled by start and SendFormat, read by the diagnostics (LastStart).
    StartReport m_startReport;
    // The pipe to the player.
    CIPCLivePluginFeeder m_link{VnString(player_contract::kAudioInputServerName)};
    // What the running stream's re-link helper shares with the worker and
    // the queries; the driver's, so that a query never reads a helper gone.
    RelinkShared m_relinkShared;
    // The cycle the worker runs, and what only it writes.
    StreamCycle m_cycle{m_link, m_modes, m_format, m_timeRecord};
    // Where start reads away the replies the last stream still owed.
    VnBuffer m_drainScratch;
    // The user's settings in use (ReadSettings, the control panel) and the
    // last reading, for the log.
    std::atomic<long> m_preferredBufferSize{kPreferredBufferSize};
    std::atomic<bool> m_reportPlayerLatency{false};
    // Whether a start has linked, so that the link's target latency is the
    // player's own rather than the figure it starts with.
    std::atomic<bool> m_playerLatencyKnown{false};
    VnCriticalSection m_settingsLock;     // guards m_settingsRead
    std::optional<DriverSettings> m_settingsRead;
    // The window the host gave init: the control panel's owner.
    std::atomic<HWND> m_ownerWindow{nullptr};
    // The control panel's dialog while it is open (one at a time).
    std::atomic<bool> m_panelOpen{false};
    // There from prepared on, holding the running stream while it runs; the
    // cycle reads everything of the host's buffers and callbacks from here.
    // Declared after every part the worker and the helper read, so that a
    // stream still running ends before any of them goes.
    std::optional<PreparedStream> m_prepared;
    // The frame's logging.
    DriverCallLog m_callLog;
};
