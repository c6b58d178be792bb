#pragma once
// The driver's link to the player's audio input server: makes sure the player
// runs (its main window, or one launch from the install folder), opens the
// pipe, runs the start-of-link exchange and keeps the pipe for the stream
// messages, counting the replies the player still owes on it (one reply per
// request is the conversation's rule). Disconnect tells the server and the
// player that the stream is over. One link per driver object; it takes no
// lock, the driver's own call order keeps Connect, the audio writes and
// Disconnect apart.
#include <windows.h>

#include <cstdint>
#include <memory>

#include "foundation/VnHandles.h"
#include "foundation/VnString.h"
#include "link/AudioInputProtocol.h"
#include "link/VnIpcClient.h"

// The step at which a fresh Connect stopped.
enum class LinkFailure
{
    none,
    noInstallFolder,  // no player window, and no folder to start the player from
    launchFailed,     // no player window, and its program did not start
    playerNotFound,   // no running player within the search limit
    pipeNotOpened,    // the player runs, its audio input pipe did not open
    serverNotPlayer,  // the pipe's server is another program
    startNotAnswered, // the start of link was not written or not answered
    startRefused,     // the player refused the start of link
};

// Why a running stream's link stopped carrying the audio.
enum class LinkLoss : uint32_t
{
    none,
    pipeClosed,   // the player closed its end of the pipe
    playerExited, // the player's process ended
    noReply,      // a data block was not answered within the reply limit
};

// What the latest fresh Connect did, step by step; the driver's diagnostics
// read it after Connect returns. The link itself writes no log.
struct LinkAttempt
{
    uint32_t number = 0; // fresh Connects made so far, this one included
    LinkFailure failure = LinkFailure::none;
    DWORD windowProcessId = 0; // owner of the player's window; 0 when none was found
    bool launchTried = false;
    bool launchStarted = false;
    DWORD launchError = 0; // the system's reason when the launch failed
    VnString launchPath;
    DWORD serverProcessId = 0; // server of the opened pipe; 0 when none opened
    // Local time of each step as it happened: the log writes them after
    // Connect has returned.
    SYSTEMTIME searchedAt = {}; // the window search ended
    SYSTEMTIME launchedAt = {};
    SYSTEMTIME pipeAt = {};     // the pipe opened, or failed to
    SYSTEMTIME startAt = {};    // the start of link was answered, or not
};

// A link made to the player that runs now, without launching it: the pipe
// opened to it (its server checked) and an accepted start of link. Owns its
// connection and process handle until they are moved on.
struct RunningPlayerLink
{
    RunningPlayerLink() = default;
    ~RunningPlayerLink() { Close(); }
    RunningPlayerLink(const RunningPlayerLink&) = delete;
    RunningPlayerLink& operator=(const RunningPlayerLink&) = delete;
    void Close();

    std::unique_ptr<VnPipeConnection> connection;
    HANDLE process = nullptr;
    DWORD processId = 0;       // the player's; 0 when none runs
    DWORD refusedServerId = 0; // a pipe server that was not the player, closed unused
    LinkFailure failure = LinkFailure::none;
    double targetLatencyMs = 0.0;
    int32_t zone = 0;
};

class CIPCLivePluginFeeder : public VnIpcClient
{
public:
    // The search for the player's window, launch included.
    static constexpr double kSearchLimitSeconds = 10.0;
    static constexpr DWORD kSearchPollMs = 50;
    // After a launch the shell refused, and while no window shows up, the
    // search goes on this long only: the program will not come.
    static constexpr DWORD kFailedLaunchWaitMs = 500;
    // Waiting and querying only: the link never ends or controls the player.
    static constexpr DWORD kProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    static_assert(kProcessAccess == 0x101000);

    static constexpr double kInitialTargetLatencyMs = 50.0;
    static constexpr int32_t kInitialZone = -10000;

    explicit CIPCLivePluginFeeder(const VnString& name);
    ~CIPCLivePluginFeeder() override;

    // True when linked: at once when a connection exists, otherwise after a
    // fresh search (10 s, one launch), the pipe opened to the player that was
    // found and an accepted start of link. A failure runs Disconnect.
    bool Connect();

    // Without a connection nothing happens. Otherwise sends "stop" (the
    // write waits at most `stopWriteTimeoutMs`), asks the player to stop
    // playback, closes the pipe and the process handle.
    void Disconnect(uint32_t stopWriteTimeoutMs = audio_input::kStopWriteTimeoutMs);

    // Whether the open pipe's server end has gone (the player closed it or
    // exited). False without a connection and for a live pipe.
    bool IsPipeBroken() const;

    bool IsLinked() const { return m_connection != nullptr; }
    // A connection with a valid pipe handle: blocks can be sent on it.
    bool HasPipe() const { return m_connection && VnHandle::IsValid(m_connection->pipe); }
    // What the latest fresh Connect did.
    const LinkAttempt& LastLink() const { return m_lastLink; }
    // From the last accepted start of link; the diagnostics log prints them.
    double TargetLatencyMs() const { return m_targetLatencyMs; }
    int32_t Zone() const { return m_zone; }

    // One message to the player on the open pipe, within `timeoutMs`; a set
    // `abort` event (null: none) ends the wait. False without a pipe.
    bool SendBlock(const VnBuffer& message, uint32_t timeoutMs, HANDLE abort = nullptr);
    // What a reply that does not come leaves behind: one still owed is read
    // away by the next DrainStaleReplies, before any later reply is taken.
    enum class MissingReply
    {
        owed,
        notCounted,
    };
    // Reads the player's reply to the message just sent into `reply` (its
    // storage reused); `abort` as for SendBlock.
    bool AwaitReply(VnBuffer& reply, HANDLE abort, MissingReply ifMissing);
    // Before a message whose reply is read: the replies still owed, and any
    // the player sent unasked, are read into `scratch` and dropped, so that a
    // late reply is never taken for a later request's. True without a pipe
    // (a new connection owes nothing); false when an owed reply does not come.
    bool DrainStaleReplies(VnBuffer& scratch);
    // Puts `fresh`'s connection and process handle in place of this link's
    // and hands the replaced ones to `fresh`, which closes them. The new link
    // owes nothing. Swaps and stores only: the worker calls it between two
    // blocks.
    void TakeOver(RunningPlayerLink& fresh);

    // One look for a running player (its window and live process) without
    // launching it; when found, opens its pipe (waiting at most `pipeWaitMs`
    // for it to listen), refuses a server that is not the player and runs
    // the start of link. Touches neither this link's connection nor `process`:
    // it may run on another thread while the stream uses them. A set `abort`
    // event ends every wait. A player whose process id is `passOver` (0: none)
    // counts as not running. True when `out` holds an accepted link.
    bool LinkToRunningPlayer(RunningPlayerLink& out, uint32_t pipeWaitMs, HANDLE abort, DWORD passOver = 0);

private:
    // The player's executable in the install folder of the process record;
    // empty when no install folder is known.
    static VnString PlayerPath();
    // Whether the held process handle reports STILL_ACTIVE.
    bool ProcessIsActive() const;
    // Whether the pipe's server is the process that owns the player's window:
    // another local program that created a pipe of the same name must not
    // receive the host's audio.
    bool ServerIsPlayer(HANDLE pipe) const;
    static bool ServerIsProcess(HANDLE pipe, HANDLE playerProcess);
    // The failure of the window search that just ended, none when it found a
    // running player.
    LinkFailure FailureOfSearch() const;
    // The start of link on `connection` ("strt" and its reply, `abort` may be
    // null): none when the player accepted it (its answer in `start`),
    // otherwise the step that failed.
    LinkFailure ExchangeStart(VnPipeConnection* connection, HANDLE abort, audio_input::StartReply& start);

    // The open link; its presence means "linked".
    std::unique_ptr<VnPipeConnection> m_connection;
    double m_targetLatencyMs = kInitialTargetLatencyMs;
    int32_t m_zone = kInitialZone;
    LinkAttempt m_lastLink;
    // Messages written on m_connection whose reply was not read (a wait that
    // timed out or gave way to a stop); the pipe hands those replies first.
    uint32_t m_repliesOwed = 0;
};
