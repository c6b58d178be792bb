#include "driver/Relink.h"

#include "driver/DiagnosticsLog.h"
#include "driver/DriverError.h"
#include "foundation/VnBuffer.h"
#include "foundation/VnClock.h"
#include "link/AudioInputProtocol.h"

namespace
{
CDiagnosticsLog& Log() { return CDiagnosticsLog::Instance(); }

const wchar_t* LossText(LinkLoss cause)
{
    switch (cause)
    {
    case LinkLoss::pipeClosed: return L"the player closed the link";
    case LinkLoss::playerExited: return L"the player's process ended";
    case LinkLoss::noReply: return L"the player did not answer a data block within 10 s";
    case LinkLoss::pipeRefusedRights:
    case LinkLoss::pipeRefused:
    case LinkLoss::none: break;
    }
    return L"";
}

VnString Seconds(int64_t ns)
{
    VnString text;
    text.SetDouble(static_cast<double>(ns) / 1e9, 3, false, 0, VnString::kDoublePointSeparator);
    return text;
}

// The local time `agoNs` before now: a line written later carries the time
// its step happened.
SYSTEMTIME LocalTimeAgo(int64_t agoNs)
{
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // FILETIME counts 100 ns ticks: 2,500,000 ns ago is 25,000 ticks back. A negative age counts
    // as now, and the next line keeps the unsigned subtraction from wrapping.
    const uint64_t back = agoNs > 0 ? static_cast<uint64_t>(agoNs / 100) : 0;
    ticks.QuadPart = ticks.QuadPart > back ? ticks.QuadPart - back : 0;
    const FILETIME then = {ticks.LowPart, ticks.HighPart};
    SYSTEMTIME universal = {};
    SYSTEMTIME local = {};
    if (!FileTimeToSystemTime(&then, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        GetLocalTime(&local);
    return local;
}
} // namespace

CRelinkHelper::CRelinkHelper(CIPCLivePluginFeeder& link, RelinkShared& shared) : m_link(link), m_shared(shared)
{
    m_wake.Create(false, false);
    SetPollInterval(5);
}

CRelinkHelper::~CRelinkHelper() { End(); }

bool CRelinkHelper::Begin(uint32_t rate, uint32_t bits, uint32_t channels, int64_t streamStartNs)
{
    End();
    m_format = {rate, bits, channels};
    m_streamStartNs = streamStartNs;
    m_shared.lossCause.store(static_cast<uint32_t>(LinkLoss::none), std::memory_order_relaxed);
    m_shared.refusal.store(0, std::memory_order_relaxed);
    m_shared.state.store(RelinkShared::kLinked, std::memory_order_relaxed);
    m_wake.ResetSignal();
    if (!m_wake.IsValid())
        return false;
    Start(0, kKeepIfRunning, kMakeThread);
    return IsRunning();
}

void CRelinkHelper::End()
{
    Stop(kUseStopTimeout);
    // Both threads have ended: the record is this thread's whatever the state.
    if (m_shared.state.load(std::memory_order_acquire) == RelinkShared::kOffered)
    {
        m_link.TakeOver(m_fresh);
        m_shared.state.store(RelinkShared::kLinked, std::memory_order_relaxed);
    }
    else if (m_shared.state.load(std::memory_order_relaxed) == RelinkShared::kTaken)
    {
        m_shared.state.store(RelinkShared::kLinked, std::memory_order_relaxed);
    }
    m_fresh.Close();
    m_shared.refusal.store(0, std::memory_order_relaxed);
    m_shared.lossCause.store(static_cast<uint32_t>(LinkLoss::none), std::memory_order_relaxed);
}

void CRelinkHelper::NoteLost(LinkLoss cause, uint32_t cycle)
{
    const int64_t intoStream = GetTimeNanoseconds() - m_streamStartNs;
    m_shared.lossCause.store(static_cast<uint32_t>(cause), std::memory_order_relaxed);
    m_shared.lossCycle.store(cycle, std::memory_order_relaxed);
    m_shared.lossMs.store(intoStream > 0 ? static_cast<uint32_t>(intoStream / 1000000) : 0, std::memory_order_relaxed);
    m_shared.state.store(RelinkShared::kLost, std::memory_order_release);
    m_wake.Set();
}

bool CRelinkHelper::TakeFresh()
{
    if (m_shared.state.load(std::memory_order_acquire) != RelinkShared::kOffered)
        return false;
    m_link.TakeOver(m_fresh);
    m_shared.refusal.store(0, std::memory_order_relaxed);
    m_shared.lossCause.store(static_cast<uint32_t>(LinkLoss::none), std::memory_order_relaxed);
    m_shared.state.store(RelinkShared::kTaken, std::memory_order_release);
    m_wake.Set();
    return true;
}

bool RelinkShared::LinkLost() const
{
    const uint32_t now = state.load(std::memory_order_acquire);
    return now == kLost || now == kOffered;
}

LinkLoss RelinkShared::CurrentLoss() const
{
    if (!LinkLost())
        return LinkLoss::none;
    const DWORD reason = refusal.load(std::memory_order_relaxed);
    if (reason != 0)
        return reason == ERROR_ACCESS_DENIED ? LinkLoss::pipeRefusedRights : LinkLoss::pipeRefused;
    return static_cast<LinkLoss>(lossCause.load(std::memory_order_relaxed));
}

bool CRelinkHelper::Run()
{
    const HANDLE stop = GetStopEvent();
    for (;;)
    {
        const HANDLE events[2] = {stop, m_wake.Get()};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1 || IsStopRequested())
            return true;
        uint32_t state = m_shared.state.load(std::memory_order_acquire);
        if (state == RelinkShared::kTaken)
        {
            // What the new link replaced: the broken pipe and the old process.
            m_fresh.Close();
            uint32_t taken = RelinkShared::kTaken;
            if (m_shared.state.compare_exchange_strong(taken, RelinkShared::kLinked, std::memory_order_acq_rel))
                continue;
            state = taken; // lost again meanwhile
        }
        if (state != RelinkShared::kLost)
            continue;
        const int64_t lostAtNs =
            m_streamStartNs + static_cast<int64_t>(m_shared.lossMs.load(std::memory_order_relaxed)) * 1000000;
        LinkLoss cause = static_cast<LinkLoss>(m_shared.lossCause.load(std::memory_order_relaxed));
        // The worker does not touch the process handle while the link is lost.
        const HANDLE player = m_link.PlayerProcess();
        if (cause == LinkLoss::pipeClosed && player != nullptr)
        {
            const HANDLE waits[2] = {player, stop};
            if (WaitForMultipleObjects(2, waits, FALSE, kExitSettleMs) == WAIT_OBJECT_0)
            {
                cause = LinkLoss::playerExited;
                m_shared.lossCause.store(static_cast<uint32_t>(cause), std::memory_order_relaxed);
            }
        }
        LogLoss(cause, m_shared.lossCycle.load(std::memory_order_relaxed), lostAtNs);
        const DWORD passOver =
            cause == LinkLoss::noReply ? m_link.PlayerProcessId() : 0;
        if (!Search(passOver))
            return true;
        const DWORD playerId = m_fresh.processId;
        m_shared.lastPlayerId.store(playerId, std::memory_order_relaxed);
        m_shared.state.store(RelinkShared::kOffered, std::memory_order_release);
        if (Log().IsOn())
        {
            VnString latency;
            latency.SetDouble(m_fresh.targetLatencyMs, 1, false, 0, VnString::kDoublePointSeparator);
            Log().Write(L"link made again after %s s: player process %u, target latency %s ms, zone %d",
                        {Seconds(GetTimeNanoseconds() - lostAtNs), playerId, latency, m_fresh.zone});
        }
    }
}

void CRelinkHelper::LogLoss(LinkLoss cause, uint32_t cycle, int64_t lostAtNs)
{
    if (!Log().IsOn())
        return;
    Log().WriteAt(LocalTimeAgo(GetTimeNanoseconds() - lostAtNs), L"link lost: cycle %u, %s s into the stream, %s",
                  {cycle, Seconds(lostAtNs - m_streamStartNs), LossText(cause)});
}

bool CRelinkHelper::Search(DWORD passOver)
{
    const HANDLE stop = GetStopEvent();
    DWORD refusedServer = 0;
    DWORD refusal = 0;
    for (;;)
    {
        // Each round takes its interval whatever the attempt did: one that
        // ends at once (a pipe that refuses this program, a server that is
        // not the player) waits out the rest, so the search never spins.
        const int64_t roundBeganNs = GetTimeNanoseconds();
        const bool linked = m_link.LinkToRunningPlayer(m_fresh, kSearchIntervalMs, stop, passOver) && ExchangeFormat();
        if (linked)
        {
            m_shared.refusal.store(0, std::memory_order_relaxed);
            return true;
        }
        if (m_fresh.refusedServerId != 0 && m_fresh.refusedServerId != refusedServer)
        {
            refusedServer = m_fresh.refusedServerId;
            if (Log().IsOn())
                Log().Write(L"relink: the pipe's server is process %u, not the player: closed unused",
                            {refusedServer});
        }
        const DWORD refusedNow = m_fresh.failure == LinkFailure::pipeRefused ? m_fresh.pipeError : 0;
        if (refusedNow != 0 && refusedNow != refusal && Log().IsOn())
            Log().Write(L"relink: the player's pipe refused this program (%s): %s",
                        {DriverError::SystemReasonText(refusedNow), DriverError::PipeRefusalReason(refusedNow)});
        refusal = refusedNow;
        m_shared.refusal.store(refusal, std::memory_order_relaxed);
        m_fresh.Close();
        const int64_t spentMs = (GetTimeNanoseconds() - roundBeganNs) / 1000000;
        const DWORD rest = spentMs >= kSearchIntervalMs ? 0 : kSearchIntervalMs - static_cast<DWORD>(spentMs);
        if (WaitForSingleObject(stop, rest) != WAIT_TIMEOUT || IsStopRequested())
            return false;
    }
}

bool CRelinkHelper::ExchangeFormat()
{
    // The new link is not the link's connection yet: a reply that does not
    // come leaves nothing owed, the link is closed unused.
    const VnWaitBudget budget(audio_input::kFormatWriteTimeoutMs + VnIpcClient::kReadTimeoutMs);
    return m_link.ExchangeFormat(m_format, budget, GetStopEvent(), CIPCLivePluginFeeder::MissingReply::notCounted,
                                 &m_fresh) == FormatEnd::accepted;
}
