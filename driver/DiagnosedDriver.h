#pragma once
// The driver object as the class factory hands it to hosts: the driver with
// every host call written to the diagnostics log (arguments, result, and on
// failure its reason), the link's steps and the format exchange after each
// start, and the stream's figures once a stream has ended. With the log off
// each call costs one flag test. Calls made on the driver's own worker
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
    // Whether a line may be written now: the log is on and this is not the
    // worker thread.
    bool Logging();
    // "<call> -> <result>", followed by the reason when the call failed.
    void LogResult(const VnString& call, ASIOError result);
    // "failure: <text>" when a failure was recorded since `serialBefore`
    // (the error record's serial before the call).
    void LogFailureSince(uint32_t serialBefore);
    void LogLinkSteps(uint32_t attemptsBefore);
    // The figures of the stream begun by the last start, once: when it has
    // ended, or with `soFar` whatever its state.
    enum class StreamEnd { ended, soFar };
    void LogEndedStream(StreamEnd end);

    bool m_streamToReport = false;
    // The text of the last getErrorMessage line written.
    VnString m_loggedErrorText;
    bool m_errorTextLogged = false;
};

// The line the DLL's start-up writes when the log is on: the DLL's path and
// version and the player's install folder with how it was found.
void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll);
