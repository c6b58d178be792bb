#include "driver/DiagnosedDriver.h"

#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "player/LaunchFolder.h"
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
    return VnString::Formatted(L"%d", result);
}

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
    return VnString::Formatted(L"%u.%03u ms", microseconds / 1000, microseconds % 1000);
}

// The lines below read the driver and its link through their public, const
// views only.

// "buffers: ..." after a creation: the switch the host gets and the
// latencies it will be told.
void LogBuffers(const CVantorASIODriver& driver)
{
    Log().Write(L"buffers: %s switch, latencies %d in, %d out frames",
                {driver.TimeInfoMode() ? L"time-info" : L"plain", driver.InputLatency(), driver.OutputLatency()});
}

// How the last start came by its link, from its report and, for a fresh
// link, the link's record of its steps.
void LogLinkSteps(const CVantorASIODriver& driver)
{
    const StartLink how = driver.LastStart().link;
    if (how == StartLink::notTried)
        return;
    if (how == StartLink::kept)
    {
        Log().Write(L"link: kept from the last start");
        return;
    }
    const LinkAttempt& link = driver.LastLink();
    // Each line carries the time its step happened, not the time start returned.
    // A launch is tried only after the search found no window.
    if (link.launchTried || link.windowProcessId == 0)
        Log().WriteAt(link.launchTried ? link.launchedAt : link.searchedAt, L"link: no player window found");
    if (link.launchLockWaited)
        Log().WriteAt(link.searchedAt, L"link: waited for another host's launch of the player");
    if (link.launchTried)
        Log().WriteAt(link.launchedAt, L"link: %s \"%s\"",
                      {link.launchStarted ? L"started" : L"could not start", link.launchPath});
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
    if (link.failure == LinkFailure::pipeRefused)
    {
        Log().WriteAt(link.pipeAt, L"link: the pipe \"%s\" refused this program (%s): %s",
                      {player_contract::kAudioInputServerName, DriverError::SystemReasonText(link.pipeError),
                       DriverError::PipeRefusalReason(link.pipeError)});
        return;
    }
    if (link.serverProcessId == 0)
    {
        Log().WriteAt(link.pipeAt, L"link: the pipe \"%s\" did not open", {player_contract::kAudioInputServerName});
        return;
    }
    Log().WriteAt(link.pipeAt, L"link: pipe opened; its server is process %u, %s",
                  {link.serverProcessId,
                   link.failure == LinkFailure::serverNotPlayer ? L"not the player: closed unused" : L"the player"});
    if (link.failure == LinkFailure::startNotAnswered)
        Log().WriteAt(link.startAt, L"link: no answer to the start of link");
    else if (link.failure == LinkFailure::startRefused)
        Log().WriteAt(link.startAt, L"link: the start of link was refused");
    else if (link.failure == LinkFailure::startNotUnderstood)
        Log().WriteAt(link.startAt, L"link: the answer to the start of link was not understood");
    else if (link.failure == LinkFailure::none)
    {
        VnString latency;
        latency.SetDouble(driver.TargetLatencyMs(), 1, false, 0, VnString::kDoublePointSeparator);
        Log().WriteAt(link.startAt, L"link: start of link accepted: target latency %s ms, zone %d",
                      {latency, driver.Zone()});
    }
}

// The link's steps and the format exchange of the last start.
void LogStartSteps(const CVantorASIODriver& driver)
{
    const StartReport& report = driver.LastStart();
    const AudioFormat& format = driver.Format();
    if (report.owedReplies > 0)
        Log().WriteAt(report.owedWaitEndedAt, L"start: waited %u ms for %s owed from the last stream: %s",
                      {report.owedWaitMs, CountedText(report.owedReplies, L"reply", L"replies"),
                       report.owedRepliesCame ? L"read away" : L"not come, the link is made afresh"});
    LogLinkSteps(driver);
    if (report.format != FormatExchange::notSent)
        Log().WriteAt(report.formatAnsweredAt, L"format: %u Hz, %u bits, %s -> %s",
                      {format.sampleRate, format.bitsPerSample, CountedText(format.channels, L"channel", L"channels"),
                       report.format == FormatExchange::refused      ? L"refused"
                       : report.format == FormatExchange::unanswered ? L"no answer"
                                                                     : L"accepted"});
}

// Describes a call whose line does not depend on its answer.
auto Named(const wchar_t* call)
{
    return [call](long) { return VnString(call); };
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
    const VnCriticalSectionGuard serialised(HostCallLock());
    // A stream that still runs is stopped first (the base's destructor would
    // do it after this one): figures read inside a cycle would count the
    // cycle but not yet who paced it.
    if (IsRunning())
    {
        Log().Write(L"driver object released while streaming");
        CVantorASIODriver::stop();
    }
    LogEndedStream(StreamEnd::soFar);
    Log().Write(L"driver object released");
}

bool CDiagnosedASIODriver::Logging()
{
    return Log().IsOn() && !OnWorker();
}

template <typename Call, typename Describe, typename Before, typename After>
long CDiagnosedASIODriver::Logged(Call call, Describe describe, CallLines lines, Before before, After after)
{
    if (!Logging())
        return call();
    const VnCriticalSectionGuard serialised(lines.serialised == Serialised::yes ? HostCallLock() : nullptr);
    const uint32_t serial = LastError().Serial();
    const long result = call();
    const CallEnd end{result, LastError().Serial() != serial && LastError().Reason() != DriverErrorReason::none};
    before(end);
    const VnString text = describe(result);
    if (lines.answer == Answer::code)
        Log().Write(L"%s -> %s", {text, ResultName(result)});
    else if (lines.answer == Answer::truth)
        Log().Write(L"%s -> %s", {text, result == ASIOTrue ? L"ASIOTrue" : L"ASIOFalse"});
    else
        Log().Write(L"%s", {text});
    if (lines.failure == FailureLine::whenRecorded && end.failureRecorded)
        Log().Write(L"failure: %s", {LastError().Text()});
    after(end);
    return result;
}

ASIOBool CDiagnosedASIODriver::init(void* sysHandle)
{
    Log().Refresh();
    return Logged([&] { return CVantorASIODriver::init(sysHandle); }, Named(L"init"), {.answer = Answer::truth});
}

void CDiagnosedASIODriver::getDriverName(char* name)
{
    Logged(
        [&] {
            CVantorASIODriver::getDriverName(name);
            return ASE_OK;
        },
        [](long) { return VnString::Formatted(L"getDriverName: \"%s\"", kDriverName); }, {.answer = Answer::none});
}

long CDiagnosedASIODriver::getDriverVersion()
{
    return Logged([this] { return CVantorASIODriver::getDriverVersion(); },
                  [](long version) { return VnString::Formatted(L"getDriverVersion: %d", version); },
                  {.answer = Answer::none});
}

void CDiagnosedASIODriver::getErrorMessage(char* string)
{
    CVantorASIODriver::getErrorMessage(string);
    // A host that asks again and again while the stream runs gets a line
    // only when the answer changed.
    if (!Logging())
        return;
    const VnCriticalSectionGuard guard(m_errorTextLock);
    if (!m_errorTextLogged || m_loggedErrorText != ErrorText())
    {
        m_errorTextLogged = true;
        m_loggedErrorText = VnString(ErrorText());
        Log().Write(L"getErrorMessage: \"%s\"", {m_loggedErrorText});
    }
}

ASIOError CDiagnosedASIODriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    return Logged([&] { return CVantorASIODriver::getChannels(numInputChannels, numOutputChannels); },
                  [&](long result) {
                      return Failed(result) ? VnString(L"getChannels")
                                            : VnString::Formatted(L"getChannels: %d in, %d out", *numInputChannels,
                                                                  *numOutputChannels);
                  });
}

ASIOError CDiagnosedASIODriver::getLatencies(long* inputLatency, long* outputLatency)
{
    return Logged([&] { return CVantorASIODriver::getLatencies(inputLatency, outputLatency); },
                  [&](long result) {
                      return Failed(result) ? VnString(L"getLatencies")
                                            : VnString::Formatted(L"getLatencies: %d in, %d out frames",
                                                                  *inputLatency, *outputLatency);
                  });
}

ASIOError CDiagnosedASIODriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                              long* granularity)
{
    return Logged([&] { return CVantorASIODriver::getBufferSize(minSize, maxSize, preferredSize, granularity); },
                  [&](long result) {
                      return Failed(result)
                                 ? VnString(L"getBufferSize")
                                 : VnString::Formatted(L"getBufferSize: min %d, max %d, preferred %d, granularity %d",
                                                       *minSize, *maxSize, *preferredSize, *granularity);
                  });
}

ASIOError CDiagnosedASIODriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return Logged([&] { return CVantorASIODriver::canSampleRate(sampleRate); },
                  [&](long) { return VnString::Formatted(L"canSampleRate(%s)", Rate(sampleRate)); });
}

ASIOError CDiagnosedASIODriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return Logged([&] { return CVantorASIODriver::getSampleRate(sampleRate); },
                  [&](long result) {
                      return Failed(result) ? VnString(L"getSampleRate")
                                            : VnString::Formatted(L"getSampleRate: %s", Rate(*sampleRate));
                  });
}

ASIOError CDiagnosedASIODriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return Logged([&] { return CVantorASIODriver::setSampleRate(sampleRate); },
                  [&](long) { return VnString::Formatted(L"setSampleRate(%s)", Rate(sampleRate)); },
                  {.failure = FailureLine::whenRecorded, .serialised = Serialised::yes});
}

ASIOError CDiagnosedASIODriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    const long offered = numSources != nullptr ? *numSources : 0;
    return Logged([&] { return CVantorASIODriver::getClockSources(clocks, numSources); },
                  [&](long result) {
                      return Failed(result) ? VnString(L"getClockSources")
                                            : VnString::Formatted(L"getClockSources(room for %d): %d", offered,
                                                                  *numSources);
                  });
}

ASIOError CDiagnosedASIODriver::setClockSource(long reference)
{
    return Logged([&] { return CVantorASIODriver::setClockSource(reference); },
                  [&](long) { return VnString::Formatted(L"setClockSource(%d)", reference); },
                  {.failure = FailureLine::whenRecorded, .serialised = Serialised::yes});
}

ASIOError CDiagnosedASIODriver::getChannelInfo(ASIOChannelInfo* info)
{
    return Logged([&] { return CVantorASIODriver::getChannelInfo(info); },
                  [&](long result) {
                      if (info == nullptr)
                          return VnString(L"getChannelInfo(no record)");
                      return VnString::Formatted(L"getChannelInfo(%s %d)%s", info->isInput ? L"input" : L"output",
                                                 info->channel,
                                                 Failed(result)   ? L""
                                                 : info->isActive ? L": active"
                                                                  : L": inactive");
                  });
}

ASIOError CDiagnosedASIODriver::controlPanel()
{
    return Logged([this] { return CVantorASIODriver::controlPanel(); }, Named(L"controlPanel"));
}

ASIOError CDiagnosedASIODriver::future(long selector, void* opt)
{
    return Logged([&] { return CVantorASIODriver::future(selector, opt); },
                  [&](long) { return VnString::Formatted(L"future(%d)", selector); },
                  {.serialised = Serialised::yes});
}

ASIOError CDiagnosedASIODriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                              ASIOCallbacks* callbacks)
{
    return Logged(
        [&] { return CVantorASIODriver::createBuffers(bufferInfos, numChannels, bufferSize, callbacks); },
        [&](long) {
            return VnString::Formatted(L"createBuffers(%s, %s)", CountedText(numChannels, L"channel", L"channels"),
                                       CountedText(bufferSize, L"frame", L"frames"));
        },
        {.failure = FailureLine::whenRecorded, .serialised = Serialised::yes}, NoLines(),
        [this](const CallEnd& end) {
            if (!end.failureRecorded && !Failed(end.result))
                LogBuffers(*this);
        });
}

ASIOError CDiagnosedASIODriver::disposeBuffers()
{
    return Logged([this] { return CVantorASIODriver::disposeBuffers(); }, Named(L"disposeBuffers"),
                  {.serialised = Serialised::yes},
                  [this](const CallEnd&) { LogEndedStream(StreamEnd::ended); });
}

ASIOError CDiagnosedASIODriver::start()
{
    // The lines before the call's own are under its lock too.
    const VnCriticalSectionGuard serialised(Logging() ? HostCallLock() : nullptr);
    if (Logging())
    {
        LogEndedStream(StreamEnd::ended);
        Log().Write(L"start: %u Hz, %s, %s", {Format().sampleRate, CountedText(Format().channels, L"channel", L"channels"),
                                              CountedText(BufferSize(), L"frame", L"frames")});
    }
    // A start that finds its stream running makes no report.
    const uint32_t reportsBefore = LastStart().number;
    const auto reported = [this, reportsBefore] { return LastStart().number != reportsBefore; };
    return Logged([this] { return CVantorASIODriver::start(); },
                  [&](long) { return VnString(reported() ? L"start" : L"start (already running)"); },
                  {.failure = FailureLine::whenRecorded, .serialised = Serialised::yes},
                  [&](const CallEnd&) {
                      if (reported())
                          LogStartSteps(*this);
                  },
                  [&](const CallEnd& end) {
                      if (reported())
                          m_streamToReport = !Failed(end.result);
                  });
}

ASIOError CDiagnosedASIODriver::stop()
{
    return Logged([this] { return CVantorASIODriver::stop(); }, Named(L"stop"), {.serialised = Serialised::yes},
                  NoLines(),
                  [this](const CallEnd&) { LogEndedStream(StreamEnd::ended); });
}

void CDiagnosedASIODriver::LogEndedStream(StreamEnd end)
{
    // A stream stopped from the host's own buffer switch ends on the worker
    // thread; its figures are written by the next host call.
    if (!m_streamToReport || (end == StreamEnd::ended && IsRunning()))
        return;
    m_streamToReport = false;
    const StreamCountersSnapshot figures = StreamFigures();
    VnString latency;
    latency.SetDouble(TargetLatencyMs(), 1, false, 0, VnString::kDoublePointSeparator);
    Log().Write(L"stream figures: %s, %u paced by the player, %u self-paced, %s, %s, longest gap between "
                L"callbacks %s; %s, %u made again, %s; player's target latency %s ms, zone %d",
                {CountedText(figures.cycles, L"cycle", L"cycles"), figures.pacedByPlayer, figures.selfPaced,
                 CountedText(figures.failedWrites, L"failed write", L"failed writes"),
                 CountedText(figures.replyTimeouts, L"reply timeout", L"reply timeouts"),
                 Milliseconds(figures.longestGapUs), CountedText(figures.linksLost, L"link lost", L"links lost"),
                 figures.linksMadeAgain, CountedText(figures.blocksDropped, L"block dropped", L"blocks dropped"),
                 latency, Zone()});
}

void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll)
{
    CDiagnosticsLog& log = Log();
    if (!log.Refresh())
        return;
    ProcessRecordHolder& record = GetProcessRecord();
    const VnString folder = record.GetInstallFolder();
    const wchar_t* how = folder.IsEmpty()                                  ? L"none found"
                         : !folderBesideDll.IsEmpty() && record.InitialisedHere() ? L"the parent of the driver's folder"
                         : record.IsPortable()                              ? L"portable marker"
                         : record.InitialisedHere()                         ? L"installations key"
                                                                            : L"set by another module";
    log.Write(L"load: %s, version %s (driver version %d)", {dllPath, VN_FILE_VERSION_TEXT, kDriverVersion});
    log.Write(L"load: install folder \"%s\" (%s)", {folder, how});
    const LaunchFolderChoice launch = ChoosePlayerLaunchFolder();
    if (!launch.passedOverFolder.IsEmpty())
        log.Write(L"load: that folder is neither this driver's nor a registered installation: the player is not "
                  L"started from there, but from \"%s\"",
                  {launch.folder.IsEmpty() ? VnString(L"(no folder)") : launch.folder});
}
