#pragma once
// The link made again while a stream runs. When the player closes the pipe,
// ends, or leaves a data block unanswered for the reply limit, the worker
// notes the loss and goes on pacing the host by itself without touching the
// broken pipe. This helper thread then looks for the running player every
// 250 ms (never launching it: the user closed it), opens its pipe with the
// same server check as Connect, runs the start of link and the format
// exchange with the stream's format, and offers the new connection. The
// worker takes it at the start of a cycle; the host sees nothing.
//
// Between the two threads there is no lock and no wait: one atomic state
// word (linked, lost, offered, taken) says whose turn it is with the one
// hand-over record, and an event wakes the helper. The worker only stores,
// swaps two pointers and sets that event; the helper does every allocation,
// every system call that can block, every close and every log line.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "foundation/VnHandles.h"
#include "foundation/VnThread.h"
#include "link/CIPCLivePluginFeeder.h"

// What the helper shares with the worker and with the queries that take no
// lock: the state word and the loss it describes. The driver object holds
// it, so that a query never reads a helper that a stream's end destroys;
// the helper that runs writes it, and resets it as it ends.
struct RelinkShared
{
    enum State : uint32_t
    {
        kLinked,  // the worker writes to its connection
        kLost,    // the worker writes nothing; the helper searches
        kOffered, // the hand-over record holds a new link for the worker
        kTaken,   // the hand-over record holds what the worker's link replaced
    };

    // Whether the link was lost and no new one taken yet (the worker then
    // writes nothing to the pipe). Any thread.
    bool LinkLost() const;
    // Why no player takes the audio now (none while one does). Any thread.
    LinkLoss CurrentLoss() const;

    std::atomic<uint32_t> state{kLinked};
    std::atomic<uint32_t> lossCause{0};
    std::atomic<uint32_t> lossCycle{0};
    // Milliseconds into the stream of the loss; 32 bits so that every store
    // is a plain one on both targets.
    std::atomic<uint32_t> lossMs{0};
    std::atomic<DWORD> lastPlayerId{0};
    // The system's reason while the search meets a player's pipe that
    // refuses this program; 0 otherwise.
    std::atomic<DWORD> refusal{0};
};

class CRelinkHelper final : public VnThread
{
public:
    static constexpr DWORD kSearchIntervalMs = 250;
    // How long a closed pipe's process is given to report its end, so that
    // the loss says whether the player closed the link or ended.
    static constexpr DWORD kExitSettleMs = 200;

    CRelinkHelper(CIPCLivePluginFeeder& link, RelinkShared& shared);
    ~CRelinkHelper() override;
    CRelinkHelper(const CRelinkHelper&) = delete;
    CRelinkHelper& operator=(const CRelinkHelper&) = delete;

    // Host thread, before the worker starts: the stream's format for the
    // exchange on a new link, the clock at the stream's start, and the
    // thread, idle until a loss. False when the thread did not start (the
    // stream then runs without re-linking).
    bool Begin(uint32_t rate, uint32_t bits, uint32_t channels, int64_t streamStartNs);
    // Host thread, once the worker has ended (or from its own buffer switch,
    // where only the request is made): ends the thread, whose waits give way
    // at once. A link it made that the worker did not take yet becomes the
    // link's connection for the next start; a connection it replaced is
    // closed. Safe to call more than once.
    void End();
    // Asks the thread to end without waiting for it.
    void RequestEnd() { SetStopFlag(true); }

    // Worker: the link stopped carrying the audio at `cycle`. Stores and one
    // SetEvent; the worker then writes nothing more to that pipe.
    void NoteLost(LinkLoss cause, uint32_t cycle);
    // Worker, at the start of a cycle: when a new link is offered, the link
    // takes it over in place of its connection and process handle (the
    // helper closes the old ones) and this returns true.
    bool TakeFresh();

    // Any thread: RelinkShared's.
    bool LinkLost() const { return m_shared.LinkLost(); }
    LinkLoss CurrentLoss() const { return m_shared.CurrentLoss(); }
    // Any thread: the player's process id of the last link made again.
    DWORD LastPlayerId() const { return m_shared.lastPlayerId.load(std::memory_order_relaxed); }

    bool Run() override;

private:
    // Searches until a link is made (true) or the thread is asked to end.
    // The player `passOver` (0: none) is not linked again: it stopped
    // answering, and each link to it would hold the host for the reply limit.
    bool Search(DWORD passOver);
    // Sends "fmt1" on m_fresh and reads its acceptance.
    bool ExchangeFormat();
    void LogLoss(LinkLoss cause, uint32_t cycle, int64_t lostAtNs);

    CIPCLivePluginFeeder& m_link;
    RelinkShared& m_shared;
    VnEvent m_wake; // auto-reset: the worker noted a loss or took a link
    // The hand-over record; whose it is follows from the state word.
    RunningPlayerLink m_fresh;
    StreamFormat m_format;
    int64_t m_streamStartNs = 0;
};
