#pragma once
// The client end of a message-mode named pipe to a server process: opens the
// pipe with a bounded wait for the server to create it, and writes and reads
// whole messages with overlapped I/O and time-outs. It never creates a pipe.
#include <windows.h>

#include <cstdint>

#include "foundation/VnHandles.h"
#include "foundation/VnString.h"

class VnBuffer;
class VnIpcClient;

// One open link. Destroying it closes the pipe.
struct VnPipeConnection
{
    VnPipeConnection(VnIpcClient* ownerClient, HANDLE pipeHandle) : owner(ownerClient), pipe(pipeHandle) {}
    ~VnPipeConnection();
    VnPipeConnection(const VnPipeConnection&) = delete;
    VnPipeConnection& operator=(const VnPipeConnection&) = delete;

    VnIpcClient* owner;
    HANDLE pipe;
    // Completion event of this connection's operations, made by the first
    // one. Only one operation runs on a connection at a time, and the system
    // resets the event as each begins, so it is reused instead of being made
    // and closed twice per buffer switch.
    VnEvent ioEvent;
};

class VnIpcClient
{
public:
    // "\\.\pipe\" followed by the server name.
    static constexpr wchar_t kPipeNamePattern[] = L"\\\\.\\pipe\\%s";
    static constexpr uint32_t kConnectTimeoutMs = 10000;
    static constexpr uint32_t kConnectRetryMs = 5;
    static constexpr int kMaxReplyBytes = 16384;
    static constexpr uint32_t kReadTimeoutMs = 10000;

    VnIpcClient() = default;
    explicit VnIpcClient(const VnString& name) : serverName(name) {}
    virtual ~VnIpcClient();
    VnIpcClient(const VnIpcClient&) = delete;
    VnIpcClient& operator=(const VnIpcClient&) = delete;

    // Opens the pipe, waiting up to 10 s for the server to create it or to
    // free an instance (polled every 5 ms), and stops waiting as soon as the
    // server process, when one is held, has exited. The handle reads whole
    // messages. INVALID_HANDLE_VALUE on failure.
    HANDLE ConnectPipe() const;
    // The same for the server process `serverProcess` (null: none held),
    // waiting at most `timeoutMs`; a set `abort` event (null: none) ends the
    // wait at once. When the system refuses the open itself (access denied,
    // or any error other than a pipe that is missing or busy) the wait ends
    // at once and `refusal` (when given) receives the system's code; it is
    // 0 otherwise.
    HANDLE ConnectPipe(HANDLE serverProcess, uint32_t timeoutMs, HANDLE abort, DWORD* refusal = nullptr) const;

    // Closes the server's process handle; the process itself is unaffected.
    void CloseProcess();

    // Writes one message in one call; false when it failed or did not
    // complete within the time-out (the write is then cancelled). An `abort`
    // event (not owned; null for none) that is set ends the wait early the
    // same way: the waits of the buffer-switch cycle give way to a stop.
    static bool WritePipe(VnPipeConnection* connection, const void* bytes, uint32_t length, uint32_t timeoutMs,
                          HANDLE abort = nullptr);

    // How a read ended.
    enum class ReadEnd
    {
        read,    // one whole message of at most the limit
        tooLong, // a longer message, read away to its end: nothing of it is left
        notRead, // no message within the time, a stop, or a failed pipe
    };
    // Reads one message of at most 16,384 bytes within `timeoutMs` (10 s
    // unless told) into `out` (emptied first; its size is the bytes read). A
    // longer message fails the read and is drained to its end, so the next
    // read starts at the next message. `abort` as for WritePipe; a read it
    // cancels leaves the message in the pipe. `end` (when given) tells how
    // the read ended.
    static bool ReadPipe(VnPipeConnection* connection, VnBuffer& out, HANDLE abort = nullptr,
                         uint32_t timeoutMs = kReadTimeoutMs, ReadEnd* end = nullptr);

    // Waits for one overlapped operation on `handle`. On time-out, or when
    // `abort` (null for none) is set first, the operation is cancelled and
    // waited for, so the caller's record and buffer may go away afterwards;
    // one that completed all the same is reported as done.
    static bool WaitOverlapped(HANDLE handle, DWORD& count, OVERLAPPED& overlapped, uint32_t timeoutMs, HANDLE event,
                               HANDLE abort = nullptr);

    VnString serverName;
    HANDLE process = nullptr;
};
