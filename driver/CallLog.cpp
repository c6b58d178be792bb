#include "driver/CallLog.h"

#include <atomic>

#include "driver/DiagnosticsLog.h"
#include "driver/AsioTypes.h"
#include "driver/DriverError.h"
#include "player/PlayerContract.h"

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

VnString Milliseconds(uint32_t microseconds)
{
    return VnString::Formatted(L"%u.%03u ms", microseconds / 1000, microseconds % 1000);
}

// The lines below read the driver and its link through their public, const
// views only.

// How the last start came by its link, from its report and, for a fresh
// link, the link's record of its steps.
void LogLinkSteps(const DriverLogView& driver)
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
    if (link.failure == LinkFailure::launchLockHeld)
    {
        Log().WriteAt(link.searchedAt, L"link: another program held the launch lock \"%s\" for the whole search",
                      {CIPCLivePluginFeeder::kLaunchLockName});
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
    else if (link.failure == LinkFailure::startTooLong)
        Log().WriteAt(link.startAt, L"link: the answer to the start of link was too long, read away unused");
    else if (link.failure == LinkFailure::none)
    {
        VnString latency;
        latency.SetDouble(driver.TargetLatencyMs(), 1, false, 0, VnString::kDoublePointSeparator);
        Log().WriteAt(link.startAt, L"link: start of link accepted: target latency %s ms, zone %d",
                      {latency, driver.Zone()});
    }
}

// The link's steps and the format exchange of the last start.
void StartSteps(const DriverLogView& driver)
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
                       report.format == FormatExchange::refused         ? L"refused"
                       : report.format == FormatExchange::unanswered    ? L"no answer"
                       : report.format == FormatExchange::notUnderstood ? L"answer not understood"
                       : report.format == FormatExchange::tooLong       ? L"answer too long, read away unused"
                                                                        : L"accepted"});
}

} // namespace

VnString DriverCallLog::ResultName(long result)
{
    for (const NamedResult& entry : kResultNames)
        if (entry.result == result)
            return VnString(entry.name);
    return VnString::Formatted(L"%d", result);
}

bool DriverCallLog::Failed(long result) { return result != ASE_OK && result != ASE_SUCCESS; }

// A rate as the host gave it, always with a point: the log is read the same
// whatever the host's locale.
VnString DriverCallLog::Rate(double rate)
{
    VnString text;
    text.SetDouble(rate, 3, false, 0, VnString::kDoublePointSeparator);
    return text;
}

bool DriverCallLog::Writes(bool onWorker) const
{
    return m_logging == Logging::on && Log().IsOn() && !onWorker;
}

void DriverCallLog::Refresh() const
{
    // init calls this outside its frame: without memory for the marker's
    // path the log stays as it was, and nothing reaches the host.
    if (m_logging != Logging::on)
        return;
    try
    {
        Log().Refresh();
    }
    catch (...)
    {
    }
}

void DriverCallLog::Line(const wchar_t* text)
{
    Log().Write(L"%s", {text});
}

namespace
{
std::atomic<DriverCallLog::LineFault> g_lineFault{nullptr};
} // namespace

void DriverCallLog::SetLineFault(LineFault fault) { g_lineFault.store(fault); }

void DriverCallLog::WriteCall(const HostCall& call, const VnString& text, long result, bool failureLine,
                              const DriverError& error) const
{
    if (const LineFault fault = g_lineFault.load())
        fault(call.name);
    if (call.answer == Answer::code)
        Log().Write(L"%s -> %s", {text, ResultName(result)});
    else if (call.answer == Answer::truth)
        Log().Write(L"%s -> %s", {text, result == ASIOTrue ? L"ASIOTrue" : L"ASIOFalse"});
    else if (call.answer == Answer::inCallText)
        Log().Write(L"%s", {text});
    if (failureLine)
        Log().Write(L"failure: %s", {error.Text()});
}

void DriverCallLog::LogBuffers(const DriverLogView& driver) const
{
    Log().Write(L"buffers: %s switch, latencies %d in, %d out frames",
                {driver.TimeInfoMode() ? L"time-info" : L"plain", driver.InputLatency(), driver.OutputLatency()});
}

void DriverCallLog::LogStartLine(const DriverLogView& driver) const
{
    Log().Write(L"start: %u Hz, %s, %s",
                {driver.Format().sampleRate, CountedText(driver.Format().channels, L"channel", L"channels"),
                 CountedText(driver.BufferSize(), L"frame", L"frames")});
}

void DriverCallLog::LogStartSteps(const DriverLogView& driver) const
{
    StartSteps(driver);
}

void DriverCallLog::LogErrorText(const wchar_t* text)
{
    // A host that asks again and again while the stream runs gets a line
    // only when the answer changed.
    const VnCriticalSectionGuard guard(m_errorTextLock);
    if (!m_errorTextLogged || m_loggedErrorText != text)
    {
        m_errorTextLogged = true;
        m_loggedErrorText = VnString(text);
        Log().Write(L"getErrorMessage: \"%s\"", {m_loggedErrorText});
    }
}

void DriverCallLog::LogEndedStream(const DriverLogView& driver, StreamEnd end)
{
    // A stream stopped from the host's own buffer switch ends on the worker
    // thread; its figures are written by the next host call.
    if (!m_streamToReport || (end == StreamEnd::ended && driver.IsRunning()))
        return;
    m_streamToReport = false;
    const StreamCountersSnapshot figures = driver.StreamFigures();
    VnString latency;
    latency.SetDouble(driver.TargetLatencyMs(), 1, false, 0, VnString::kDoublePointSeparator);
    Log().Write(L"stream figures: %s, %u paced by the player, %u self-paced, %s, %s, longest gap between "
                L"callbacks %s; %s, %u made again, %s; player's target latency %s ms, zone %d",
                {CountedText(figures.cycles, L"cycle", L"cycles"), figures.pacedByPlayer, figures.selfPaced,
                 CountedText(figures.failedWrites, L"failed write", L"failed writes"),
                 CountedText(figures.replyTimeouts, L"reply timeout", L"reply timeouts"),
                 Milliseconds(figures.longestGapUs), CountedText(figures.linksLost, L"link lost", L"links lost"),
                 figures.linksMadeAgain, CountedText(figures.blocksDropped, L"block dropped", L"blocks dropped"),
                 latency, driver.Zone()});
}

