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

#include <utility>

CIPCLivePluginFeeder::CIPCLivePluginFeeder(const VnString& name) : VnIpcClient(name) {}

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

bool CIPCLivePluginFeeder::ServerIsPlayer(HANDLE pipe) const { return ServerIsProcess(pipe, process); }

bool CIPCLivePluginFeeder::ServerIsProcess(HANDLE pipe, HANDLE playerProcess)
{
    ULONG serverId = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverId))
        return false;
    const DWORD playerId = GetProcessId(playerProcess);
    return playerId != 0 && serverId == playerId;
}

LinkFailure CIPCLivePluginFeeder::FailureOfSearch() const
{
    if (ProcessIsActive())
        return LinkFailure::none;
    if (m_lastLink.windowProcessId != 0 || m_lastLink.launchStarted)
        return LinkFailure::playerNotFound;
    if (ChoosePlayerLaunchFolder().folder.IsEmpty())
        return LinkFailure::noInstallFolder;
    return m_lastLink.launchTried ? LinkFailure::launchFailed : LinkFailure::playerNotFound;
}

bool CIPCLivePluginFeeder::Connect()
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
    bool launchTried = false;
    double launchFailedAtMs = -1.0;
    for (;;)
    {
        if (ProcessIsActive())
            break;
        const double elapsedMs = timer.ElapsedMs(false);
        if (elapsedMs / 1000.0 >= kSearchLimitSeconds)
            break;
        if (launchFailedAtMs >= 0.0 && elapsedMs - launchFailedAtMs >= kFailedLaunchWaitMs)
            break;
        if (HWND window = FindTopLevelWindow(player_contract::kMainWindowClass))
        {
            DWORD processId = 0;
            GetWindowThreadProcessId(window, &processId);
            m_lastLink.windowProcessId = processId;
            CloseProcess();
            process = OpenProcess(kProcessAccess, FALSE, processId);
            if (ProcessIsActive())
                break;
        }
        else if (!launchTried)
        {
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
    m_lastLink.failure = FailureOfSearch();
    GetLocalTime(&m_lastLink.searchedAt);

    if (ProcessIsActive())
    {
        // Replaces (and so closes) any earlier connection; a new one owes nothing.
        m_connection = std::make_unique<VnPipeConnection>(this, INVALID_HANDLE_VALUE);
        m_repliesOwed = 0;
        HANDLE pipe = ConnectPipe();
        GetLocalTime(&m_lastLink.pipeAt);
        m_lastLink.failure = VnHandle::IsValid(pipe) ? LinkFailure::serverNotPlayer : LinkFailure::pipeNotOpened;
        if (VnHandle::IsValid(pipe))
            GetNamedPipeServerProcessId(pipe, &m_lastLink.serverProcessId);
        if (VnHandle::IsValid(pipe) && !ServerIsPlayer(pipe))
        {
            // Nothing is written to a server that is not the player.
            CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
        m_connection->pipe = pipe;
        if (VnHandle::IsValid(pipe))
        {
            audio_input::StartReply start;
            m_lastLink.failure = ExchangeStart(m_connection.get(), nullptr, start);
            GetLocalTime(&m_lastLink.startAt);
            if (m_lastLink.failure == LinkFailure::none)
            {
                m_targetLatencyMs = start.targetLatencyMs;
                m_zone = start.zone;
                return true;
            }
        }
    }

    Disconnect();
    return false;
}

void CIPCLivePluginFeeder::Disconnect(uint32_t stopWriteTimeoutMs)
{
    if (!m_connection)
        return;
    VnBuffer message;
    audio_input::BuildStopMessage(message);
    SendBlock(message, stopWriteTimeoutMs);
    CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand));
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
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

bool CIPCLivePluginFeeder::SendBlock(const VnBuffer& message, uint32_t timeoutMs, HANDLE abort)
{
    return WritePipe(m_connection.get(), message.Data(), static_cast<uint32_t>(message.Size()), timeoutMs, abort);
}

bool CIPCLivePluginFeeder::AwaitReply(VnBuffer& reply, HANDLE abort, MissingReply ifMissing)
{
    const bool replied = ReadPipe(m_connection.get(), reply, abort);
    if (!replied && ifMissing == MissingReply::owed)
        ++m_repliesOwed;
    return replied;
}

bool CIPCLivePluginFeeder::DrainStaleReplies(VnBuffer& scratch)
{
    if (!HasPipe())
    {
        m_repliesOwed = 0;
        return true;
    }
    // Owed replies come within the read limit from a player that is behind;
    // one that never comes leaves the pipe out of step for good.
    for (; m_repliesOwed > 0; --m_repliesOwed)
        if (!ReadPipe(m_connection.get(), scratch))
            return false;
    // Anything else already waiting was sent unasked.
    DWORD waiting = 0;
    while (PeekNamedPipe(m_connection->pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
        if (!ReadPipe(m_connection.get(), scratch))
            return false;
    return true;
}

void CIPCLivePluginFeeder::TakeOver(RunningPlayerLink& fresh)
{
    std::swap(m_connection, fresh.connection);
    std::swap(process, fresh.process);
    m_repliesOwed = 0;
}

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
    out.refusedServerId = 0;
    out.failure = LinkFailure::playerNotFound;
    HWND window = FindTopLevelWindow(player_contract::kMainWindowClass);
    DWORD processId = 0;
    if (window == nullptr || GetWindowThreadProcessId(window, &processId) == 0 || processId == 0 ||
        processId == passOver)
        return false;
    out.process = OpenProcess(kProcessAccess, FALSE, processId);
    DWORD code = 0;
    if (out.process == nullptr || !GetExitCodeProcess(out.process, &code) || code != STILL_ACTIVE)
    {
        out.Close();
        return false;
    }
    out.processId = processId;

    out.failure = LinkFailure::pipeNotOpened;
    HANDLE pipe = ConnectPipe(out.process, pipeWaitMs, abort);
    if (!VnHandle::IsValid(pipe))
        return false;
    if (!ServerIsProcess(pipe, out.process))
    {
        // Nothing is written to a server that is not the player.
        ULONG serverId = 0;
        GetNamedPipeServerProcessId(pipe, &serverId);
        CloseHandle(pipe);
        out.refusedServerId = serverId;
        out.failure = LinkFailure::serverNotPlayer;
        return false;
    }
    out.connection = std::make_unique<VnPipeConnection>(this, pipe);

    audio_input::StartReply start;
    out.failure = ExchangeStart(out.connection.get(), abort, start);
    if (out.failure != LinkFailure::none)
        return false;
    out.targetLatencyMs = start.targetLatencyMs;
    out.zone = start.zone;
    return true;
}

LinkFailure CIPCLivePluginFeeder::ExchangeStart(VnPipeConnection* connection, HANDLE abort,
                                                audio_input::StartReply& start)
{
    VnBuffer message;
    audio_input::BuildStartMessage(message);
    VnBuffer reply;
    if (!WritePipe(connection, message.Data(), static_cast<uint32_t>(message.Size()),
                   audio_input::kStartWriteTimeoutMs, abort) ||
        !ReadPipe(connection, reply, abort))
        return LinkFailure::startNotAnswered;
    start = audio_input::ReadStartReply(reply.Data(), static_cast<size_t>(reply.Size()));
    return start.accepted ? LinkFailure::none : LinkFailure::startRefused;
}
