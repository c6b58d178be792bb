#pragma once
// The logging of the host-call frame (CVantorASIODriver::Enter) in a
// diagnosed driver: every host call written to the diagnostics log
// (arguments, result, and on failure its reason), the link's steps and the
// format exchange after each start (from the report start fills,
// StartReport.h), and the stream's figures once a stream has ended. It reads
// the driver and its link through the views the driver hands it
// (DriverLogView). With the log off the
// frame costs one flag test; calls made on the driver's own worker thread
// (the host's buffer switch calling back in) are never logged, nor are
// getSamplePosition and outputReady, which hosts call every cycle.
#include "driver/AudioFormat.h"
#include "driver/HostCall.h"
#include "driver/StartReport.h"
#include "driver/StreamCounters.h"
#include "foundation/VnHandles.h"
#include "foundation/VnString.h"
#include "link/CIPCLivePluginFeeder.h"

#include <cstdint>

class DriverError;

// What the log reads of the driver: the driver's own read-only views, of
// the names the diagnostics use.
class DriverLogView
{
public:
    virtual bool IsRunning() const = 0;
    virtual const LinkAttempt& LastLink() const = 0;
    virtual double TargetLatencyMs() const = 0;
    virtual int32_t Zone() const = 0;
    virtual const AudioFormat& Format() const = 0;
    virtual StreamCountersSnapshot StreamFigures() const = 0;
    virtual bool TimeInfoMode() const = 0;
    virtual long InputLatency() const = 0;
    virtual long OutputLatency() const = 0;
    virtual long BufferSize() const = 0;
    virtual const StartReport& LastStart() const = 0;

protected:
    ~DriverLogView() = default;
};

class DriverCallLog
{
public:
    // Whether this driver's frame writes the log at all.
    enum class Logging
    {
        off,
        on,
    };
    explicit DriverCallLog(Logging logging) : m_logging(logging) {}

    // Whether a line may be written now: this driver logs, the log is on
    // and the caller is not the worker thread.
    bool Writes(bool onWorker) const;
    // Looks for the marker file again (init).
    void Refresh() const;
    // One line of its own.
    static void Line(const wchar_t* text);

    // The call's line ("<text> -> <answer>" as `call` says) and, with
    // `failureLine`, "failure: <the recorded text>".
    void WriteCall(const HostCall& call, const VnString& text, long result, bool failureLine,
                   const DriverError& error) const;

    // "buffers: ..." after a creation: the switch the host gets and the
    // latencies it will be told.
    void LogBuffers(const DriverLogView& driver) const;
    // "start: <rate>, <channels>, <frames>" before a start.
    void LogStartLine(const DriverLogView& driver) const;
    // The link's steps and the format exchange of the last start.
    void LogStartSteps(const DriverLogView& driver) const;
    // Whether the stream the last start began is to be reported at its end.
    void StreamBegun(bool begun) { m_streamToReport = begun; }
    // The figures of the stream begun by the last start, once: when it has
    // ended, or with `soFar` whatever its state.
    enum class StreamEnd
    {
        ended,
        soFar,
    };
    void LogEndedStream(const DriverLogView& driver, StreamEnd end);
    // getErrorMessage's line, written only when the text changed.
    void LogErrorText(const wchar_t* text);

    // Tests: `fault` (null: none) is called with the call's name as each
    // call's line is about to be written, so that a test can make the line
    // run out of memory (by throwing std::bad_alloc) as a full heap would.
    using LineFault = void (*)(const wchar_t* call);
    static void SetLineFault(LineFault fault);

    // How the log names a result, a rate; whether a result is a failure.
    static VnString ResultName(long result);
    static VnString Rate(double rate);
    static bool Failed(long result);

private:
    Logging m_logging;
    bool m_streamToReport = false;
    // The text of the last getErrorMessage line written, and the lock of
    // both (getErrorMessage takes no host-call lock: it never waits for a
    // start or a stop).
    VnCriticalSection m_errorTextLock;
    VnString m_loggedErrorText;
    bool m_errorTextLogged = false;
};
