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

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/VnHandles.h"
#include "foundation/VnString.h"
#include "foundation/VnWaitBudget.h"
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
    startNotUnderstood, // the reply to the start of link was not a start reply
    startTooLong,     // the reply to the start of link was longer than a reply may be
    pipeRefused,      // the player's pipe refused this program (pipeError says why)
    launchLockHeld,   // no player window, and another program held the launch lock all along
};

// Why a running stream's link stopped carrying the audio.
enum class LinkLoss : uint32_t
{
    none,
    pipeClosed,   // the player closed its end of the pipe
    playerExited, // the player's process ended
    noReply,      // a data block was not answered within the reply limit
    // Not causes of a loss but what the search meets meanwhile: the running
    // player's pipe refuses this program, for want of rights or otherwise.
    pipeRefusedRights,
    pipeRefused,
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
    DWORD pipeError = 0;       // the system's reason when the pipe refused this program
    bool launchLockWaited = false; // another host held the launch lock when this one needed it
    bool launchLockHeld = false;   // ... and still held it when the search ended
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
    DWORD serverId = 0;        // the opened pipe's server, accepted as the player
    DWORD refusedServerId = 0; // a pipe server that was not the player, closed unused
    DWORD pipeError = 0;       // the system's reason when the pipe refused this program
    LinkFailure failure = LinkFailure::none;
    double targetLatencyMs = 0.0;
    int32_t zone = 0;
    // Local time the pipe opened (or failed to) and the start of link was
    // answered (or not), for a log written later.
    SYSTEMTIME pipeAt = {};
    SYSTEMTIME startAt = {};
};

// The stream's format as "fmt1" gives it.
struct StreamFormat
{
    uint32_t rate = 0;
    uint32_t bits = 0;
    uint32_t channels = 0;
};

// How one format exchange ended.
enum class FormatEnd
{
    notWritten,    // "fmt1" was not written
    notAnswered,   // no reply came
    tooLong,       // the reply was longer than a reply may be (read away whole)
    accepted,
    notUnderstood, // the reply was not a format reply
    refused,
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

    // Every step of a link made afresh together (search, launch, pipe, start
    // of link) stays within this, unless the caller gives a budget of its own.
    static constexpr uint32_t kLinkLimitMs = 10000;
    // One launch at a time among the hosts of this session: the lock is held
    // from the search that finds no window until the launched player's
    // window shows (or the search gives up), so that a second host finds
    // that window instead of launching a second player.
    static constexpr wchar_t kLaunchLockName[] = L"Local\\Vantor Calyx 32 Player Launch";
    // The lock is awaited in steps this long, the player's window looked for
    // between them.
    static constexpr DWORD kLaunchLockStepMs = 100;
    // Pipe instances of other programs held open (unused) at once while the
    // search tries the pipe again, so that each open reaches another
    // instance. Past that many they are let go, and the search goes on
    // after a pause of kSearchPollMs, within its budget.
    static constexpr int kMaxRefusedInstances = 8;
    // How long a start waits for the replies its link still owes from the
    // last stream before it makes the link afresh: a player that is only
    // behind answers within its target latency.
    static constexpr uint32_t kOwedReplyWaitMs = 2000;

    static constexpr double kInitialTargetLatencyMs = 50.0;
    static constexpr int32_t kInitialZone = -10000;

    explicit CIPCLivePluginFeeder(const VnString& name);
    ~CIPCLivePluginFeeder() override;

    // True when linked: at once when a connection exists, otherwise after a
    // fresh search (10 s, one launch), the pipe opened to the player that was
    // found and an accepted start of link, all within `budget` (10 s without
    // one). A failure runs Disconnect.
    bool Connect();
    bool Connect(const VnWaitBudget& budget);

    // Without a connection nothing happens. Otherwise sends "stop" (the
    // write waits at most `stopWriteTimeoutMs`), asks the player to stop
    // playback when it still runs (the command line never starts a player
    // the user has closed), closes the pipe and the process handle.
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
    // After a re-link, the new player's. Any thread.
    double TargetLatencyMs() const;
    int32_t Zone() const { return m_zone.load(std::memory_order_relaxed); }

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
    // storage reused) within `timeoutMs`; `abort` as for SendBlock. A reply
    // too long to take is read away whole and so is not owed; `end` (when
    // given) tells how the read ended.
    bool AwaitReply(VnBuffer& reply, HANDLE abort, MissingReply ifMissing, uint32_t timeoutMs = kReadTimeoutMs,
                    ReadEnd* end = nullptr);
    // The format exchange: "fmt1" with `format` on the link's connection, or
    // on `fresh`'s when given (a link not taken over yet), within
    // kFormatWriteTimeoutMs, its reply within kReadTimeoutMs, both within
    // `budget`; `abort` as for SendBlock. A reply that does not come is owed
    // as `ifMissing` says (counted on the link's own connection only); one
    // too long to take was read away whole and is not owed.
    FormatEnd ExchangeFormat(const StreamFormat& format, const VnWaitBudget& budget, HANDLE abort,
                             MissingReply ifMissing, RunningPlayerLink* fresh = nullptr);
    // Looks for a reply still owed without waiting for one: when a message
    // has come, it is read into `reply` (within `timeoutMs`, which only a
    // message already there has to meet) and is owed no more. True when an
    // owed reply was read; false when none has come yet, or none is owed.
    bool TakeOwedReply(VnBuffer& reply, uint32_t timeoutMs);
    // Before a message whose reply is read: the replies still owed, and any
    // the player sent unasked, are read into `scratch` and dropped, so that a
    // late reply is never taken for a later request's. True without a pipe
    // (a new connection owes nothing); false when an owed reply does not come
    // within kOwedReplyWaitMs (or what `budget` has left).
    bool DrainStaleReplies(VnBuffer& scratch, const VnWaitBudget& budget);
    // The player's process of the open link (null: none held). The re-link
    // helper reads it while the link is lost, when the worker leaves it
    // alone; TakeOver replaces it only on the worker, after the helper has
    // offered a new link and stopped reading it.
    HANDLE PlayerProcess() const { return process; }
    // Its process id, 0 without one.
    DWORD PlayerProcessId() const { return process != nullptr ? GetProcessId(process) : 0; }
    // Replies the open link still owes (read away by the next drain).
    uint32_t RepliesOwed() const { return m_repliesOwed; }
    // Puts `fresh`'s connection and process handle in place of this link's
    // and hands the replaced ones to `fresh`, which closes them; the new
    // link's target latency and zone become the link's. The new link owes
    // nothing. Swaps and stores only: the worker calls it between two blocks.
    // Every link made becomes the link's connection here.
    void TakeOver(RunningPlayerLink& fresh);

    // One look for a running player (its window and live process) without
    // launching it; when found, links to it as LinkToPlayer does. Touches
    // neither this link's connection nor `process`: it may run on another
    // thread while the stream uses them. A set `abort` event ends every wait.
    // A player whose process id is `passOver` (0: none) counts as not
    // running. True when `out` holds an accepted link.
    bool LinkToRunningPlayer(RunningPlayerLink& out, uint32_t pipeWaitMs, HANDLE abort, DWORD passOver = 0);

private:
    // The player's process `out.process` found running: opens its pipe
    // (waiting at most `pipeWaitMs` for it to listen), refuses a server that
    // is not the player and runs the start of link within `startLimitMs`,
    // all within `budget`.
    // The pipe, once open, stays in `out` whatever follows. True when `out`
    // holds an accepted link; otherwise `out.failure` says which step failed.
    bool LinkToPlayer(RunningPlayerLink& out, const VnWaitBudget& budget, uint32_t pipeWaitMs, uint32_t startLimitMs,
                      HANDLE abort, DWORD passOver);
    // Swaps `other`'s connection and process handle with this link's; the
    // link then owes nothing.
    void SwapLink(RunningPlayerLink& other);
    // The end of a link: "stop" on a pipe there is, the stop command to a
    // player that still runs, and the pipe and process handle closed.
    void EndLink(uint32_t stopWriteTimeoutMs);
    // The player's executable in the install folder of the process record;
    // empty when no install folder is known.
    static VnString PlayerPath();
    // Whether the held process handle reports STILL_ACTIVE.
    bool ProcessIsActive() const;
    // The pipe opened to a player: a server that is not `player` nor any
    // other process with a window of the player's class (a program squatting
    // on the pipe's name) is refused. Its instance is held open, unused,
    // while the pipe is tried again, so that the next open reaches another
    // instance (kMaxRefusedInstances at a time), until the player's answers
    // or `timeoutMs` has passed. A server whose process id is `passOver`
    // (0: none) is refused as well.
    struct PlayerPipe
    {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        DWORD serverId = 0;        // the accepted server
        DWORD refusedServerId = 0; // the last server that was not the player
        DWORD refusal = 0;         // the system's reason when the open was refused
    };
    PlayerPipe OpenPlayerPipe(HANDLE player, uint32_t timeoutMs, HANDLE abort, DWORD passOver) const;
    static bool IsPlayerServer(DWORD serverId, HANDLE player, DWORD passOver);
    // The failure of the window search that just ended, none when it found a
    // running player.
    LinkFailure FailureOfSearch() const;
    // The start of link on `connection` ("strt" and its reply, `abort` may be
    // null): none when the player accepted it (its answer in `start`),
    // otherwise the step that failed.
    LinkFailure ExchangeStart(VnPipeConnection* connection, HANDLE abort, audio_input::StartReply& start,
                              uint32_t timeoutMs = audio_input::kStartWriteTimeoutMs);

    // The open link; its presence means "linked".
    std::unique_ptr<VnPipeConnection> m_connection;
    // Written by Connect on a host thread and by TakeOver on the worker:
    // atomics, the latency as the bits of its double.
    std::atomic<uint64_t> m_targetLatencyBits;
    std::atomic<int32_t> m_zone{kInitialZone};
    LinkAttempt m_lastLink;
    // Messages written on m_connection whose reply was not read (a wait that
    // timed out or gave way to a stop); the pipe hands those replies first.
    uint32_t m_repliesOwed = 0;
};
