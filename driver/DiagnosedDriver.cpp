/*
 * Puts a diagnostics log around the driver's ASIO calls: what the host asked, what it was told and
 * how the stream fared. The overrides let the base class do the work, write their lines if
 * Logging() allows it, and hand the base's result back unchanged. A failure is recognised as new
 * by comparing the serial number of LastError() from before and after the base call. A logged
 * start that succeeds sets m_streamToReport; a later start, stop, disposeBuffers or the destructor
 * then writes that stream's figures once and clears it.
 */
#include "driver/DiagnosedDriver.h"

#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "player/PlayerContract.h"
#include "player/ProcessRecord.h"

namespace
{
CDiagnosticsLog& Log() { return CDiagnosticsLog::Instance(); }

struct NamedResult
{
    ASIOError result;
    const wchar_t* name;
};

constexpr NamedResult kResultNames[] = {
    {ASE_OK, L"ASE_OK"},
    {ASE_SUCCESS, L"ASE_SUCCESS"},
    {ASE_NotPresent, L"ASE_NotPresent"},
    {ASE_HWMalfunction, L"ASE_HWMalfunction"},
    {ASE_InvalidParameter, L"ASE_InvalidParameter"},
    {ASE_InvalidMode, L"ASE_InvalidMode"},
    {ASE_SPNotAdvancing, L"ASE_SPNotAdvancing"},
    {ASE_NoClock, L"ASE_NoClock"},
    {ASE_NoMemory, L"ASE_NoMemory"},
};

VnString ResultName(ASIOError result)
{
    for (const NamedResult& entry : kResultNames)
        if (entry.result == result)
            return VnString(entry.name);
    // A code that is not in the table is logged as its number, so an unexpected answer still
    // shows.
    return VnString::Formatted(L"%d", result);
}

// ASIO has two success codes: ASE_OK, and ASE_SUCCESS as the answer to future. Several overrides
// read the host's out-parameters only when this is false, because a failed call need not have
// filled them.
bool Failed(ASIOError result) { return result != ASE_OK && result != ASE_SUCCESS; }

// A rate as the host gave it, always with a point: the log is read the same
// whatever the host's locale.
VnString Rate(double rate)
{
    VnString text;
    text.SetDouble(rate, 3, false, 0, VnString::kDoublePointSeparator);
    return text;
}

VnString Milliseconds(uint32_t microseconds)
{
    // Whole-number arithmetic, with the remainder padded to three digits: 12045 gives "12.045 ms",
    // where an unpadded remainder would read as 12.45.
    return VnString::Formatted(L"%u.%03u ms", microseconds / 1000, microseconds % 1000);
}
} // namespace

CDiagnosedASIODriver::CDiagnosedASIODriver()
{
    if (Logging())
        Log().Write(L"driver object created");
}

CDiagnosedASIODriver::~CDiagnosedASIODriver()
{
    if (!Logging())
        return;
    // A stream that still runs is stopped first (the base's destructor would
    // do it after this one): figures read inside a cycle would count the
    // cycle but not yet who paced it.
    if (IsRunning())
    {
        Log().Write(L"driver object released while streaming");
        // Naming the base class bypasses the override, so the log shows no "stop" line that the
        // host never asked for, and the figures are left to the call below.
        CVantorASIODriver::stop();
    }
    // soFar skips the test for a running stream, as this is the last chance to write the figures.
    // Nothing is written if they are already out or no stream was waiting to be reported.
    LogEndedStream(StreamEnd::soFar);
    Log().Write(L"driver object released");
}

bool CDiagnosedASIODriver::Logging()
{
    // False on the worker thread, so a host call made from inside a buffer switch writes nothing.
    // What such a call leaves unreported has to be picked up by a later call from another thread.
    return Log().IsOn() && !OnWorker();
}

void CDiagnosedASIODriver::LogFailureSince(uint32_t serialBefore)
{
    // The caller reads the serial number before its base call. An unchanged number means that
    // LastError() still holds an older failure, which must not be logged as the result of this
    // call.
    if (LastError().Serial() != serialBefore)
        Log().Write(L"failure: %s", {LastError().Text()});
}

void CDiagnosedASIODriver::LogResult(const VnString& call, ASIOError result)
{
    Log().Write(L"%s -> %s", {call, ResultName(result)});
}

ASIOBool CDiagnosedASIODriver::init(void* sysHandle)
{
    // Done before the base call, so that whether to log is settled afresh for this init and the
    // calls after it.
    Log().Refresh();
    const ASIOBool result = CVantorASIODriver::init(sysHandle);
    if (Logging())
        Log().Write(L"init -> %s", {result == ASIOTrue ? L"ASIOTrue" : L"ASIOFalse"});
    return result;
}

void CDiagnosedASIODriver::getDriverName(char* name)
{
    CVantorASIODriver::getDriverName(name);
    if (Logging())
        Log().Write(L"getDriverName: \"%s\"", {kDriverName});
}

long CDiagnosedASIODriver::getDriverVersion()
{
    const long version = CVantorASIODriver::getDriverVersion();
    if (Logging())
        Log().Write(L"getDriverVersion: %d", {version});
    return version;
}

void CDiagnosedASIODriver::getErrorMessage(char* string)
{
    CVantorASIODriver::getErrorMessage(string);
    // A host that asks again and again while the stream runs gets a line
    // only when the answer changed.
    if (Logging() && (!m_errorTextLogged || m_loggedErrorText != ErrorText()))
    {
        // The flag lets the first answer through even if it equals what m_loggedErrorText started
        // with. From then on a line is written only when the text differs from the last one
        // logged.
        m_errorTextLogged = true;
        m_loggedErrorText = VnString(ErrorText());
        Log().Write(L"getErrorMessage: \"%s\"", {m_loggedErrorText});
    }
}

ASIOError CDiagnosedASIODriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    const ASIOError result = CVantorASIODriver::getChannels(numInputChannels, numOutputChannels);
    if (Logging())
        LogResult(Failed(result) ? VnString(L"getChannels")
                                 : VnString::Formatted(L"getChannels: %d in, %d out", *numInputChannels,
                                                       *numOutputChannels),
                  result);
    return result;
}

ASIOError CDiagnosedASIODriver::getLatencies(long* inputLatency, long* outputLatency)
{
    const ASIOError result = CVantorASIODriver::getLatencies(inputLatency, outputLatency);
    if (Logging())
        LogResult(Failed(result) ? VnString(L"getLatencies")
                                 : VnString::Formatted(L"getLatencies: %d in, %d out frames", *inputLatency,
                                                       *outputLatency),
                  result);
    return result;
}

ASIOError CDiagnosedASIODriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                              long* granularity)
{
    const ASIOError result = CVantorASIODriver::getBufferSize(minSize, maxSize, preferredSize, granularity);
    if (Logging())
        LogResult(Failed(result) ? VnString(L"getBufferSize")
                                 : VnString::Formatted(L"getBufferSize: min %d, max %d, preferred %d, granularity %d",
                                                       *minSize, *maxSize, *preferredSize, *granularity),
                  result);
    return result;
}

ASIOError CDiagnosedASIODriver::canSampleRate(ASIOSampleRate sampleRate)
{
    const ASIOError result = CVantorASIODriver::canSampleRate(sampleRate);
    if (Logging())
        LogResult(VnString::Formatted(L"canSampleRate(%s)", Rate(sampleRate)), result);
    return result;
}

ASIOError CDiagnosedASIODriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    const ASIOError result = CVantorASIODriver::getSampleRate(sampleRate);
    if (Logging())
        LogResult(Failed(result) ? VnString(L"getSampleRate")
                                 : VnString::Formatted(L"getSampleRate: %s", Rate(*sampleRate)),
                  result);
    return result;
}

ASIOError CDiagnosedASIODriver::setSampleRate(ASIOSampleRate sampleRate)
{
    const uint32_t serial = LastError().Serial();
    const ASIOError result = CVantorASIODriver::setSampleRate(sampleRate);
    if (Logging())
    {
        LogResult(VnString::Formatted(L"setSampleRate(%s)", Rate(sampleRate)), result);
        LogFailureSince(serial);
    }
    return result;
}

ASIOError CDiagnosedASIODriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    // The host passes its room in *numSources and the base overwrites it with the count, so the
    // room has to be saved first. The pointer is tested because the base has not yet judged it.
    // Room for 4 and one source reads "getClockSources(room for 4): 1".
    const long offered = numSources != nullptr ? *numSources : 0;
    const ASIOError result = CVantorASIODriver::getClockSources(clocks, numSources);
    if (Logging())
        LogResult(Failed(result) ? VnString(L"getClockSources")
                                 : VnString::Formatted(L"getClockSources(room for %d): %d", offered, *numSources),
                  result);
    return result;
}

ASIOError CDiagnosedASIODriver::setClockSource(long reference)
{
    const uint32_t serial = LastError().Serial();
    const ASIOError result = CVantorASIODriver::setClockSource(reference);
    if (Logging())
    {
        LogResult(VnString::Formatted(L"setClockSource(%d)", reference), result);
        LogFailureSince(serial);
    }
    return result;
}

ASIOError CDiagnosedASIODriver::getChannelInfo(ASIOChannelInfo* info)
{
    const ASIOError result = CVantorASIODriver::getChannelInfo(info);
    if (Logging())
    {
        // The channel and its direction are the host's own input and worth logging after a failure
        // too, so the record is read whatever the result and a null one needs its own line.
        // isActive is an answer and is read only after success.
        if (info == nullptr)
            LogResult(VnString(L"getChannelInfo(no record)"), result);
        else
            LogResult(VnString::Formatted(L"getChannelInfo(%s %d)%s", info->isInput ? L"input" : L"output",
                                          info->channel,
                                          Failed(result) ? L"" : info->isActive ? L": active" : L": inactive"),
                      result);
    }
    return result;
}

ASIOError CDiagnosedASIODriver::controlPanel()
{
    const ASIOError result = CVantorASIODriver::controlPanel();
    if (Logging())
        LogResult(VnString(L"controlPanel"), result);
    return result;
}

ASIOError CDiagnosedASIODriver::future(long selector, void* opt)
{
    const ASIOError result = CVantorASIODriver::future(selector, opt);
    if (Logging())
        LogResult(VnString::Formatted(L"future(%d)", selector), result);
    return result;
}

ASIOError CDiagnosedASIODriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                              ASIOCallbacks* callbacks)
{
    const uint32_t serial = LastError().Serial();
    const ASIOError result = CVantorASIODriver::createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
    if (Logging())
    {
        LogResult(VnString::Formatted(L"createBuffers(%d channels, %d frames)", numChannels, bufferSize), result);
        LogFailureSince(serial);
        // The stream's switch kind and latencies are logged only when the call succeeded and
        // recorded no new failure; otherwise they need not describe the buffers asked for here.
        if (LastError().Serial() == serial && !Failed(result))
            Log().Write(L"buffers: %s switch, latencies %d in, %d out frames",
                        {m_stream.timeInfo ? L"time-info" : L"plain", m_inputLatency, m_outputLatency});
    }
    return result;
}

ASIOError CDiagnosedASIODriver::disposeBuffers()
{
    const ASIOError result = CVantorASIODriver::disposeBuffers();
    if (Logging())
    {
        // Does nothing if stop has already written the figures. It matters when the stream was
        // stopped from a buffer switch, where stop itself logs nothing.
        LogEndedStream(StreamEnd::ended);
        LogResult(VnString(L"disposeBuffers"), result);
    }
    return result;
}

ASIOError CDiagnosedASIODriver::start()
{
    // Must be read before the base call: afterwards a stream that was just started is running as
    // well.
    const bool wasRunning = IsRunning();
    if (Logging())
    {
        // Comes before the base call, so that an earlier stream which ended unreported is written
        // up ahead of the new one and not mixed with it.
        LogEndedStream(StreamEnd::ended);
        Log().Write(L"start: %u Hz, %u channels, %d frames", {Format().sampleRate, Format().channels, m_stream.halfFrames});
    }
    // This number and the serial below are taken before the base call, to show afterwards whether
    // this start made a link attempt of its own and whether it recorded a failure of its own.
    const uint32_t attemptsBefore = LastLink().number;
    const uint32_t serial = LastError().Serial();
    const ASIOError result = CVantorASIODriver::start();
    if (!Logging())
        return result;
    if (wasRunning)
    {
        // No new stream began, so this returns before m_streamToReport is touched: the running
        // stream keeps its claim to a report when it ends.
        LogResult(VnString(L"start (already running)"), result);
        return result;
    }
    // Without a new serial the reason counts as none, so a failure left over from an earlier call
    // cannot colour the lines below.
    const DriverErrorReason reason = LastError().Serial() != serial ? LastError().Reason() : DriverErrorReason::none;
    // Without buffers start goes no further than its first check.
    if (reason != DriverErrorReason::noBuffers)
        LogLinkSteps(attemptsBefore);
    // The format line needs a link that is still up and a start that got as far as sending. Past
    // that point, formatRefused and formatNotAnswered are named as such, and any other reason,
    // none included, is shown as accepted.
    const bool formatSent = IsLinked() && reason != DriverErrorReason::noBuffers &&
                            reason != DriverErrorReason::formatNotSent;
    if (formatSent)
        Log().WriteAt(m_formatAnsweredAt, L"format: %u Hz, %u bits, %u channels -> %s",
                    {Format().sampleRate, Format().bitsPerSample, Format().channels,
                     reason == DriverErrorReason::formatRefused       ? L"refused"
                     : reason == DriverErrorReason::formatNotAnswered ? L"no answer"
                                                                       : L"accepted"});
    LogResult(VnString(L"start"), result);
    if (reason != DriverErrorReason::none)
        Log().Write(L"failure: %s", {LastError().Text()});
    // Only a successful start leaves figures to report; after a failed one the flag is false and
    // later calls write none.
    m_streamToReport = !Failed(result);
    return result;
}

ASIOError CDiagnosedASIODriver::stop()
{
    // The base stops the stream first, because LogEndedStream(StreamEnd::ended) writes nothing
    // while IsRunning() still holds.
    const ASIOError result = CVantorASIODriver::stop();
    if (Logging())
    {
        LogResult(VnString(L"stop"), result);
        LogEndedStream(StreamEnd::ended);
    }
    return result;
}

void CDiagnosedASIODriver::LogLinkSteps(uint32_t attemptsBefore)
{
    // The base has already finished the attempt and left its record here. The steps are told in
    // the order they happened, and the method returns at the one where the attempt ended.
    const LinkAttempt& link = LastLink();
    // The same number means that start made no new attempt. Either the earlier link was still
    // good, which gets a line, or start failed before trying, which the caller's failure line
    // tells.
    if (link.number == attemptsBefore)
    {
        if (IsLinked())
            Log().Write(L"link: kept from the last start");
        return;
    }
    // Each line carries the time its step happened, not the time start returned.
    // A launch is tried only after the search found no window.
    if (link.launchTried || link.windowProcessId == 0)
        Log().WriteAt(link.launchTried ? link.launchedAt : link.searchedAt, L"link: no player window found");
    if (link.launchTried)
        Log().WriteAt(link.launchedAt, L"link: %s \"%s\"",
                      {link.launchStarted ? L"started" : L"could not start", link.launchPath});
    // A launch that works gives three lines up to here: no window found, started, then the window
    // with its process. A player that was already open gives this line alone.
    if (link.windowProcessId != 0)
        Log().WriteAt(link.searchedAt, L"link: player window found, process %u", {link.windowProcessId});
    if (link.failure == LinkFailure::noInstallFolder || link.failure == LinkFailure::launchFailed)
    {
        Log().WriteAt(link.searchedAt, L"link: the player cannot be started (error %u): gave up after %u ms",
                      {link.launchError, CIPCLivePluginFeeder::kFailedLaunchWaitMs});
        return;
    }
    if (link.failure == LinkFailure::playerNotFound)
    {
        Log().WriteAt(link.searchedAt, L"link: no running player within 10 s");
        return;
    }
    // A process id of 0 means that no pipe server was reached, so there are no later steps to
    // tell.
    if (link.serverProcessId == 0)
    {
        Log().WriteAt(link.pipeAt, L"link: the pipe \"%s\" did not open", {player_contract::kAudioInputServerName});
        return;
    }
    Log().WriteAt(link.pipeAt, L"link: pipe opened; its server is process %u, %s",
                  {link.serverProcessId,
                   link.failure == LinkFailure::serverNotPlayer ? L"not the player: closed unused" : L"the player"});
    // A server that is not the player is already told by the line above and matches no branch
    // here. That is why the last branch tests for none instead of being a plain else, which would
    // log an accepted link.
    if (link.failure == LinkFailure::startNotAnswered)
        Log().WriteAt(link.startAt, L"link: no answer to the start of link");
    else if (link.failure == LinkFailure::startRefused)
        Log().WriteAt(link.startAt, L"link: the start of link was refused");
    else if (link.failure == LinkFailure::none)
    {
        VnString latency;
        // Written with a point, as in Rate, so that the host's locale does not change the log.
        latency.SetDouble(TargetLatencyMs(), 1, false, 0, VnString::kDoublePointSeparator);
        Log().WriteAt(link.startAt, L"link: start of link accepted: target latency %s ms, zone %d", {latency, Zone()});
    }
}

void CDiagnosedASIODriver::LogEndedStream(StreamEnd end)
{
    // A stream stopped from the host's own buffer switch ends on the worker
    // thread; its figures are written by the next host call.
    if (!m_streamToReport || (end == StreamEnd::ended && IsRunning()))
        return;
    // Cleared before writing, so each stream is reported once: after stop has written the figures,
    // the disposeBuffers that follows finds the flag false and returns above.
    m_streamToReport = false;
    const StreamCountersSnapshot figures = StreamFigures();
    Log().Write(L"stream figures: %u cycles, %u paced by the player, %u self-paced, %u failed writes, "
                L"%u reply timeouts, longest gap between callbacks %s; %u links lost, %u made again, "
                L"%u blocks dropped",
                {figures.cycles, figures.pacedByPlayer, figures.selfPaced, figures.failedWrites,
                 figures.replyTimeouts, Milliseconds(figures.longestGapUs), figures.linksLost,
                 figures.linksMadeAgain, figures.blocksDropped});
}

// A free function, so the load can be logged without a driver object. It refreshes the log itself,
// since no init need have run yet.
void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll)
{
    CDiagnosticsLog& log = Log();
    if (!log.Refresh())
        return;
    ProcessRecordHolder& record = GetProcessRecord();
    const VnString folder = record.GetInstallFolder();
    // The order of the tests matters. The folder beside the DLL counts only if this module
    // initialised the record; if another module did, and the record is not portable, the text is
    // "set by another module" even when such a folder was found. The portable marker is tested
    // before the installations key, because a portable record may have been initialised here too.
    const wchar_t* how = folder.IsEmpty()                                  ? L"none found"
                         : !folderBesideDll.IsEmpty() && record.InitialisedHere() ? L"the parent of the driver's folder"
                         : record.IsPortable()                              ? L"portable marker"
                         : record.InitialisedHere()                         ? L"installations key"
                                                                            : L"set by another module";
    log.Write(L"load: %s, version %s (driver version %d)", {dllPath, VN_FILE_VERSION_TEXT, kDriverVersion});
    log.Write(L"load: install folder \"%s\" (%s)", {folder, how});
}
