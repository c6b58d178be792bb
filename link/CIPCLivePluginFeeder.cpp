#include "link/CIPCLivePluginFeeder.h"

#include "foundation/VnBuffer.h"
#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "foundation/VnTimer.h"
#include "link/AudioInputProtocol.h"
#include "player/CCXCommandLine.h"
#include "player/LaunchFolder.h"
#include "player/PlayerContract.h"
#include "player/ProcessRecord.h"
#include "player/RunProgram.h"
#include "player/WindowSearch.h"

#include <cstring>
#include <utility>

namespace
{
uint64_t BitsOf(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double DoubleOf(uint64_t bits)
{
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The named lock around the search and launch of the player, shared by every
// host of the session. When it cannot be had at all (the name belongs to
// another object, or to a mutex this program may not use) the launch goes on
// without it, as it would with a single host.
class LaunchLock
{
public:
    LaunchLock() = default;
    ~LaunchLock() { Release(); }
    LaunchLock(const LaunchLock&) = delete;
    LaunchLock& operator=(const LaunchLock&) = delete;

    // Waits at most `timeoutMs` for the lock. True when it is held, or when
    // there is no lock to take; `waited` tells that another host held it
    // when this call began.
    bool Acquire(DWORD timeoutMs, bool& waited)
    {
        waited = false;
        if (m_held || m_unavailable)
            return true;
        if (m_mutex == nullptr)
        {
            m_mutex = CreateMutexW(nullptr, FALSE, CIPCLivePluginFeeder::kLaunchLockName);
            if (m_mutex == nullptr)
                m_mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CIPCLivePluginFeeder::kLaunchLockName);
            if (m_mutex == nullptr)
            {
                m_unavailable = true;
                return true;
            }
        }
        DWORD result = WaitForSingleObject(m_mutex, 0);
        if (result == WAIT_TIMEOUT)
        {
            waited = true;
            result = timeoutMs == 0 ? WAIT_TIMEOUT : WaitForSingleObject(m_mutex, timeoutMs);
        }
        // A host that ended while holding it leaves it abandoned: taken all the same.
        m_held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        return m_held;
    }
    void Release()
    {
        if (m_held)
            ReleaseMutex(m_mutex);
        m_held = false;
        if (m_mutex != nullptr)
            CloseHandle(m_mutex);
        m_mutex = nullptr;
    }

private:
    HANDLE m_mutex = nullptr;
    bool m_held = false;
    bool m_unavailable = false;
};
} // namespace

CIPCLivePluginFeeder::CIPCLivePluginFeeder(const VnString& name)
    : VnIpcClient(name), m_targetLatencyBits(BitsOf(kInitialTargetLatencyMs))
{
}

double CIPCLivePluginFeeder::TargetLatencyMs() const
{
    return DoubleOf(m_targetLatencyBits.load(std::memory_order_relaxed));
}

// Disconnect does nothing without a connection, so a process handle still held then is closed by
// the base destructor.
CIPCLivePluginFeeder::~CIPCLivePluginFeeder() { Disconnect(); }

VnString CIPCLivePluginFeeder::PlayerPath()
{
    // The record's folder only where the driver trusts it (LaunchFolder.h).
    const LaunchFolderChoice choice = ChoosePlayerLaunchFolder();
    if (!choice.passedOverFolder.IsEmpty())
        OutputDebugStringW(VnString::Formatted(L"Vantor player launch: the process record's install folder \"%s\" "
                                               L"is not this driver's and not a registered installation; not used",
                                               choice.passedOverFolder)
                               .c_str());
    VnString folder = choice.folder;
    NormalizeFolder(folder);
    // Without an install folder this is the bare file name, which RunProgram
    // refuses to hand to the shell.
    folder += player_contract::kExecutableName;
    return folder;
}

bool CIPCLivePluginFeeder::ProcessIsActive() const
{
    DWORD code = 0;
    return process != nullptr && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

bool CIPCLivePluginFeeder::IsPlayerServer(DWORD serverId, HANDLE player, DWORD passOver)
{
    if (serverId == 0 || serverId == passOver)
        return false;
    if (player != nullptr && serverId == GetProcessId(player))
        return true;
    // Another window of the player's class: a fake one found first must not
    // hide the player that serves the pipe.
    TopLevelWindows windows;
    FindTopLevelWindows(player_contract::kMainWindowClass, windows);
    return windows.HasProcess(serverId);
}

CIPCLivePluginFeeder::PlayerPipe CIPCLivePluginFeeder::OpenPlayerPipe(HANDLE player, uint32_t timeoutMs,
                                                                      HANDLE abort, DWORD passOver) const
{
    PlayerPipe result;
    HANDLE refused[kMaxRefusedInstances] = {};
    int refusedCount = 0;
    const auto releaseRefused = [&] {
        for (int i = 0; i < refusedCount; ++i)
            CloseHandle(refused[i]);
        refusedCount = 0;
    };
    const VnWaitBudget budget(timeoutMs);
    for (;;)
    {
        HANDLE pipe = ConnectPipe(player, budget.RemainingMs(), abort, &result.refusal);
        if (!VnHandle::IsValid(pipe))
            break;
        ULONG serverId = 0;
        GetNamedPipeServerProcessId(pipe, &serverId);
        if (IsPlayerServer(serverId, player, passOver))
        {
            result.pipe = pipe;
            result.serverId = serverId;
            break;
        }
        // Nothing is written to a server that is not the player.
        result.refusedServerId = serverId;
        if (budget.Spent())
        {
            CloseHandle(pipe);
            break;
        }
        if (refusedCount == kMaxRefusedInstances)
        {
            // More instances of other programs than are held at once: those
            // held are let go (they may listen again) and, after a pause, the
            // search goes on with this one held. Only the budget ends it.
            releaseRefused();
            refused[refusedCount++] = pipe;
            const uint32_t pauseMs = budget.Cap(kSearchPollMs);
            if (abort == nullptr)
                Sleep(pauseMs);
            else if (WaitForSingleObject(abort, pauseMs) != WAIT_TIMEOUT)
                break;
            continue;
        }
        refused[refusedCount++] = pipe;
    }
    releaseRefused();
    return result;
}

LinkFailure CIPCLivePluginFeeder::FailureOfSearch() const
{
    if (ProcessIsActive())
        return LinkFailure::none;
    if (m_lastLink.windowProcessId != 0 || m_lastLink.launchStarted)
        return LinkFailure::playerNotFound;
    if (m_lastLink.launchLockHeld)
        return LinkFailure::launchLockHeld;
    if (ChoosePlayerLaunchFolder().folder.IsEmpty())
        return LinkFailure::noInstallFolder;
    return m_lastLink.launchTried ? LinkFailure::launchFailed : LinkFailure::playerNotFound;
}

bool CIPCLivePluginFeeder::Connect()
{
    const VnWaitBudget budget(kLinkLimitMs);
    return Connect(budget);
}

bool CIPCLivePluginFeeder::Connect(const VnWaitBudget& budget)
{
    if (m_connection)
        return true;

    // Each step records the failure it stands for and the next step that
    // is reached overwrites it, so the record ends with the step that failed.
    const uint32_t attempt = m_lastLink.number + 1;
    m_lastLink = LinkAttempt();
    m_lastLink.number = attempt;
    VnTimer timer;
    timer.Start();
    const double searchLimitMs = budget.Cap(static_cast<uint32_t>(kSearchLimitSeconds * 1000.0));
    bool launchTried = false;
    double launchFailedAtMs = -1.0;
    LaunchLock launchLock;
    for (;;)
    {
        if (ProcessIsActive())
            break;
        const double elapsedMs = timer.ElapsedMs(false);
        if (elapsedMs >= searchLimitMs)
            break;
        if (launchFailedAtMs >= 0.0 && elapsedMs - launchFailedAtMs >= kFailedLaunchWaitMs)
            break;
        TopLevelWindows windows;
        if (FindTopLevelWindows(player_contract::kMainWindowClass, windows) > 0)
        {
            // The first window whose process lives; the pipe's server may
            // still turn out to be another of them.
            for (int i = 0; i < windows.Count() && !ProcessIsActive(); ++i)
            {
                m_lastLink.windowProcessId = windows.processIds[i];
                CloseProcess();
                process = OpenProcess(kProcessAccess, FALSE, windows.processIds[i]);
            }
            if (ProcessIsActive())
                break;
        }
        else if (!launchTried)
        {
            // The lock is awaited in steps, with a look for the window after
            // each: the player another host launches, or one the user starts,
            // is found while another program holds the lock.
            bool waited = false;
            const double leftMs = searchLimitMs - timer.ElapsedMs(false);
            const DWORD stepMs = leftMs <= 0.0                ? 0
                                 : leftMs < kLaunchLockStepMs ? static_cast<DWORD>(leftMs)
                                                              : kLaunchLockStepMs;
            const bool locked = launchLock.Acquire(stepMs, waited);
            m_lastLink.launchLockWaited = m_lastLink.launchLockWaited || waited;
            m_lastLink.launchLockHeld = !locked;
            if (!locked)
                continue; // the step was the pause
            if (waited)
                continue; // another host's player may be there now
            launchTried = true;
            m_lastLink.launchTried = true;
            m_lastLink.launchPath = PlayerPath();
            unsigned long launchError = 0;
            m_lastLink.launchStarted =
                RunProgram(m_lastLink.launchPath, nullptr, LaunchOptions::Default(), &launchError);
            m_lastLink.launchError = launchError;
            GetLocalTime(&m_lastLink.launchedAt);
            if (!m_lastLink.launchStarted)
                launchFailedAtMs = timer.ElapsedMs(false);
        }
        Sleep(kSearchPollMs);
    }
    launchLock.Release();
    m_lastLink.failure = FailureOfSearch();
    GetLocalTime(&m_lastLink.searchedAt);

    if (!ProcessIsActive())
    {
        CloseProcess();
        return false;
    }

    // The player found is linked to as the re-link links to a running one.
    RunningPlayerLink fresh;
    std::swap(fresh.process, process);
    fresh.processId = GetProcessId(fresh.process);
    const bool linked =
        LinkToPlayer(fresh, budget, kConnectTimeoutMs, kReadTimeoutMs, nullptr, 0);
    m_lastLink.pipeAt = fresh.pipeAt;
    m_lastLink.pipeError = fresh.pipeError;
    m_lastLink.serverProcessId = fresh.serverId != 0 ? fresh.serverId : fresh.refusedServerId;
    // The player is the pipe's server, not the window found first.
    if (fresh.serverId != 0)
        m_lastLink.windowProcessId = fresh.serverId;
    m_lastLink.startAt = fresh.startAt;
    m_lastLink.failure = fresh.failure;
    if (linked)
    {
        TakeOver(fresh);
        return true;
    }
    // A player that was found hears that this link ends.
    SwapLink(fresh);
    EndLink(budget.Cap(audio_input::kStopWriteTimeoutMs));
    return false;
}

void CIPCLivePluginFeeder::Disconnect(uint32_t stopWriteTimeoutMs)
{
    if (!m_connection)
        return;
    EndLink(stopWriteTimeoutMs);
}

void CIPCLivePluginFeeder::EndLink(uint32_t stopWriteTimeoutMs)
{
    // The stop message and the command need memory; without it they are left
    // out and the link still closes (this runs in destructors). The command
    // line starts a player that does not run: it goes to a running one only.
    try
    {
        if (HasPipe())
        {
            VnBuffer message;
            audio_input::BuildStopMessage(message);
            SendBlock(message, stopWriteTimeoutMs);
        }
        if (ProcessIsActive())
            CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand));
    }
    catch (...)
    {
    }
    m_connection.reset();
    m_repliesOwed = 0;
    CloseProcess();
}

bool CIPCLivePluginFeeder::IsPipeBroken() const
{
    if (!HasPipe())
        return false;
    // Peeking reads nothing; it fails with these once the server's end is closed.
    DWORD available = 0;
    if (PeekNamedPipe(m_connection->pipe, nullptr, 0, nullptr, &available, nullptr))
        return false;
    const DWORD error = GetLastError();
    // Other errors do not count as a broken pipe.
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

bool CIPCLivePluginFeeder::SendBlock(const VnBuffer& message, uint32_t timeoutMs, HANDLE abort)
{
    return WritePipe(m_connection.get(), message.Data(), static_cast<uint32_t>(message.Size()), timeoutMs, abort);
}

bool CIPCLivePluginFeeder::AwaitReply(VnBuffer& reply, HANDLE abort, MissingReply ifMissing, uint32_t timeoutMs,
                                      ReadEnd* end)
{
    ReadEnd ended = ReadEnd::notRead;
    const bool replied = ReadPipe(m_connection.get(), reply, abort, timeoutMs, &ended);
    if (ended == ReadEnd::notRead && ifMissing == MissingReply::owed)
        ++m_repliesOwed;
    if (end != nullptr)
        *end = ended;
    return replied;
}

bool CIPCLivePluginFeeder::TakeOwedReply(VnBuffer& reply, uint32_t timeoutMs)
{
    if (m_repliesOwed == 0 || !HasPipe())
        return false;
    // Peeking reads nothing: a reply that has not come is not waited for.
    DWORD waiting = 0;
    if (!PeekNamedPipe(m_connection->pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
        return false;
    ReadEnd ended = ReadEnd::notRead;
    const bool read = ReadPipe(m_connection.get(), reply, nullptr, timeoutMs, &ended);
    if (ended != ReadEnd::notRead)
        --m_repliesOwed;
    return read;
}

bool CIPCLivePluginFeeder::DrainStaleReplies(VnBuffer& scratch, const VnWaitBudget& budget)
{
    if (!HasPipe())
    {
        m_repliesOwed = 0;
        return true;
    }
    // Owed replies come soon from a player that is behind; one that does not
    // come leaves the pipe out of step for good.
    const VnWaitBudget owedWait(budget.Cap(kOwedReplyWaitMs));
    for (; m_repliesOwed > 0; --m_repliesOwed)
        if (owedWait.Spent() || !ReadPipe(m_connection.get(), scratch, nullptr, owedWait.RemainingMs()))
            return false;
    // Anything else already waiting was sent unasked.
    DWORD waiting = 0;
    while (PeekNamedPipe(m_connection->pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
        if (!ReadPipe(m_connection.get(), scratch, nullptr, owedWait.Cap(kReadTimeoutMs)))
            return false;
    return true;
}

FormatEnd CIPCLivePluginFeeder::ExchangeFormat(const StreamFormat& format, const VnWaitBudget& budget, HANDLE abort,
                                               MissingReply ifMissing, RunningPlayerLink* fresh)
{
    VnPipeConnection* on = fresh != nullptr ? fresh->connection.get() : m_connection.get();
    VnBuffer message;
    audio_input::BuildFormatMessage(message, format.rate, format.bits, format.channels);
    if (!WritePipe(on, message.Data(), static_cast<uint32_t>(message.Size()),
                   budget.Cap(audio_input::kFormatWriteTimeoutMs), abort))
        return FormatEnd::notWritten;
    VnBuffer reply;
    ReadEnd ended = ReadEnd::notRead;
    const bool answered = ReadPipe(on, reply, abort, budget.Cap(kReadTimeoutMs), &ended);
    if (ended == ReadEnd::notRead && ifMissing == MissingReply::owed && on == m_connection.get())
        ++m_repliesOwed;
    if (ended == ReadEnd::tooLong)
        return FormatEnd::tooLong;
    if (!answered)
        return FormatEnd::notAnswered;
    switch (audio_input::ReadFormatReply(reply.Data(), static_cast<size_t>(reply.Size())))
    {
    case audio_input::FormatAnswer::accepted: return FormatEnd::accepted;
    case audio_input::FormatAnswer::notUnderstood: return FormatEnd::notUnderstood;
    case audio_input::FormatAnswer::refused: break;
    }
    return FormatEnd::refused;
}

void CIPCLivePluginFeeder::SwapLink(RunningPlayerLink& other)
{
    std::swap(m_connection, other.connection);
    std::swap(process, other.process);
    m_repliesOwed = 0;
}

void CIPCLivePluginFeeder::TakeOver(RunningPlayerLink& fresh)
{
    SwapLink(fresh);
    m_targetLatencyBits.store(BitsOf(fresh.targetLatencyMs), std::memory_order_relaxed);
    m_zone.store(fresh.zone, std::memory_order_relaxed);
}

// May be called repeatedly. It leaves failure and refusedServerId alone, so the reason for a
// failed look outlives the closing.
void RunningPlayerLink::Close()
{
    connection.reset();
    if (process != nullptr)
        CloseHandle(process);
    process = nullptr;
    processId = 0;
}

bool CIPCLivePluginFeeder::LinkToRunningPlayer(RunningPlayerLink& out, uint32_t pipeWaitMs, HANDLE abort,
                                               DWORD passOver)
{
    out.Close();
    out.serverId = 0;
    out.refusedServerId = 0;
    out.pipeError = 0;
    out.failure = LinkFailure::playerNotFound;
    TopLevelWindows windows;
    FindTopLevelWindows(player_contract::kMainWindowClass, windows);
    for (int i = 0; i < windows.Count() && out.process == nullptr; ++i)
    {
        if (windows.processIds[i] == passOver)
            continue;
        out.process = OpenProcess(kProcessAccess, FALSE, windows.processIds[i]);
        DWORD code = 0;
        if (out.process != nullptr && (!GetExitCodeProcess(out.process, &code) || code != STILL_ACTIVE))
        {
            CloseHandle(out.process);
            out.process = nullptr;
        }
    }
    if (out.process == nullptr)
        return false;
    out.processId = GetProcessId(out.process);
    const VnWaitBudget budget(pipeWaitMs + audio_input::kStartWriteTimeoutMs);
    return LinkToPlayer(out, budget, pipeWaitMs, audio_input::kStartWriteTimeoutMs, abort, passOver);
}

bool CIPCLivePluginFeeder::LinkToPlayer(RunningPlayerLink& out, const VnWaitBudget& budget, uint32_t pipeWaitMs,
                                        uint32_t startLimitMs, HANDLE abort, DWORD passOver)
{
    out.failure = LinkFailure::pipeNotOpened;
    const PlayerPipe opened = OpenPlayerPipe(out.process, budget.Cap(pipeWaitMs), abort, passOver);
    GetLocalTime(&out.pipeAt);
    out.refusedServerId = opened.refusedServerId;
    out.pipeError = opened.refusal;
    if (!VnHandle::IsValid(opened.pipe))
    {
        out.failure = opened.refusedServerId != 0 ? LinkFailure::serverNotPlayer
                      : opened.refusal != 0       ? LinkFailure::pipeRefused
                                                  : LinkFailure::pipeNotOpened;
        return false;
    }
    out.serverId = opened.serverId;
    out.connection = std::make_unique<VnPipeConnection>(this, opened.pipe);
    if (opened.serverId != out.processId)
    {
        // The player is the pipe's server, not the window found first.
        CloseHandle(out.process);
        out.process = OpenProcess(kProcessAccess, FALSE, opened.serverId);
        out.processId = out.process != nullptr ? opened.serverId : 0;
        if (out.process == nullptr)
        {
            out.failure = LinkFailure::serverNotPlayer; // it ended meanwhile
            return false;
        }
    }

    audio_input::StartReply start;
    out.failure = ExchangeStart(out.connection.get(), abort, start, budget.Cap(startLimitMs));
    GetLocalTime(&out.startAt);
    if (out.failure != LinkFailure::none)
        return false;
    out.targetLatencyMs = start.targetLatencyMs;
    out.zone = start.zone;
    return true;
}

LinkFailure CIPCLivePluginFeeder::ExchangeStart(VnPipeConnection* connection, HANDLE abort,
                                                audio_input::StartReply& start, uint32_t timeoutMs)
{
    VnBuffer message;
    audio_input::BuildStartMessage(message);
    VnBuffer reply;
    const VnWaitBudget budget(timeoutMs);
    ReadEnd ended = ReadEnd::notRead;
    if (!WritePipe(connection, message.Data(), static_cast<uint32_t>(message.Size()),
                   budget.Cap(audio_input::kStartWriteTimeoutMs), abort) ||
        !ReadPipe(connection, reply, abort, budget.Cap(kReadTimeoutMs), &ended))
        return ended == ReadEnd::tooLong ? LinkFailure::startTooLong : LinkFailure::startNotAnswered;
    start = audio_input::ReadStartReply(reply.Data(), static_cast<size_t>(reply.Size()));
    if (start.accepted)
        return LinkFailure::none;
    return start.understood ? LinkFailure::startRefused : LinkFailure::startNotUnderstood;
}
