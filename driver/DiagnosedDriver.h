#pragma once
// The driver object as the class factory hands it to hosts: the driver with
// every host call written to the diagnostics log (arguments, result, and on
// failure its reason), the link's steps and the format exchange after each
// start (from the report start fills, StartReport.h), and the stream's
// figures once a stream has ended. It reads the driver and its link through
// their public views. Each call goes through one frame (Logged), which
// with the log off costs one flag test; getErrorMessage, logged only when
// its text changes, has its own. Calls made on the driver's own worker
// thread (the host's buffer switch calling back in) are never logged, and
// getSamplePosition and outputReady, which hosts call every cycle, are not
// overridden.
#include "driver/VantorAsioDriver.h"

class CDiagnosedASIODriver final : public CVantorASIODriver
{
public:
    CDiagnosedASIODriver();
    ~CDiagnosedASIODriver() override;

    // Looks for the marker file again, then logs the call.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError start() override;
    ASIOError stop() override;

private:
    // How a logged call's line names its answer.
    enum class Answer
    {
        code,  // "<call> -> <result code>"
        truth, // "<call> -> ASIOTrue" or "ASIOFalse"
        none,  // the call's text alone, which already holds the answer
    };
    // Whether "failure: <text>" follows a call that recorded a failure:
    // only for the calls that record their own.
    enum class FailureLine
    {
        none,
        whenRecorded,
    };
    // Whether the call changes the stream (it takes the host-call lock):
    // its lines are then built and written under that lock as well, so that
    // they read the driver as the call left it, never while another host
    // thread's call changes it.
    enum class Serialised
    {
        no,
        yes,
    };
    struct CallLines
    {
        Answer answer = Answer::code;
        FailureLine failure = FailureLine::none;
        Serialised serialised = Serialised::no;
    };
    // What a logged call left, for the lines around its own.
    struct CallEnd
    {
        long result;
        // A reason was recorded by the call and still stands.
        bool failureRecorded;
    };
    // No further lines.
    struct NoLines
    {
        void operator()(const CallEnd&) const {}
    };

    // The one frame of every logged host call. Without the log, or on the
    // worker thread, only `call` runs. Otherwise `call`, then `before`'s
    // lines, the call's line (`describe(result)` with its answer as `lines`
    // says), the failure line, then `after`'s lines.
    template <typename Call, typename Describe, typename Before = NoLines, typename After = NoLines>
    long Logged(Call call, Describe describe, CallLines lines = {}, Before before = {}, After after = {});

    // Whether a line may be written now: the log is on and this is not the
    // worker thread.
    bool Logging();
    // The figures of the stream begun by the last start, once: when it has
    // ended, or with `soFar` whatever its state.
    enum class StreamEnd { ended, soFar };
    void LogEndedStream(StreamEnd end);

    bool m_streamToReport = false;
    // The text of the last getErrorMessage line written, and the lock of
    // both (getErrorMessage takes no host-call lock: it never waits for a
    // start or a stop).
    VnCriticalSection m_errorTextLock;
    VnString m_loggedErrorText;
    bool m_errorTextLogged = false;
};

// The line the DLL's start-up writes when the log is on: the DLL's path and
// version and the player's install folder with how it was found.
void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll);
