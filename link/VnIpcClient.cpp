#include "link/VnIpcClient.h"

#include "foundation/VnBuffer.h"
#include "foundation/VnHandles.h"
#include "foundation/VnTimer.h"

namespace
{
bool IsValidHandle(HANDLE h) { return VnHandle::IsValid(h); }

// The connection's completion event, made on first use.
bool ConnectionEvent(VnPipeConnection& connection)
{
    return connection.ioEvent.IsValid() || connection.ioEvent.Create(true, false);
}

} // namespace

VnPipeConnection::~VnPipeConnection()
{
    if (IsValidHandle(pipe))
        CloseHandle(pipe);
}

VnIpcClient::~VnIpcClient() { CloseProcess(); }

void VnIpcClient::CloseProcess()
{
    if (process != nullptr)
        CloseHandle(process);
    process = nullptr;
}

HANDLE VnIpcClient::ConnectPipe() const { return ConnectPipe(process, kConnectTimeoutMs, nullptr); }

HANDLE VnIpcClient::ConnectPipe(HANDLE serverProcess, uint32_t timeoutMs, HANDLE abort, DWORD* refusal) const
{
    if (refusal != nullptr)
        *refusal = 0;
    VnString name;
    name.Format(kPipeNamePattern, FormatArg::String(serverName));
    VnTimer timer;
    timer.Start();
    // Identification level only: the server may learn who the client is but
    // can never act as the host's user.
    const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    for (;;)
    {
        HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
        {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
            {
                // A byte-type pipe: not the server we speak to.
                CloseHandle(pipe);
                return INVALID_HANDLE_VALUE;
            }
            return pipe;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)
        {
            if (refusal != nullptr)
                *refusal = error;
            return INVALID_HANDLE_VALUE;
        }
        if (timer.ElapsedMs(false) > timeoutMs)
            return INVALID_HANDLE_VALUE;
        if (serverProcess != nullptr)
        {
            DWORD code = 0;
            if (!GetExitCodeProcess(serverProcess, &code) || code != STILL_ACTIVE)
                return INVALID_HANDLE_VALUE;
        }
        if (abort == nullptr)
            Sleep(kConnectRetryMs);
        else if (WaitForSingleObject(abort, kConnectRetryMs) != WAIT_TIMEOUT)
            return INVALID_HANDLE_VALUE;
    }
}

bool VnIpcClient::WaitOverlapped(HANDLE handle, DWORD& count, OVERLAPPED& overlapped, uint32_t timeoutMs, HANDLE event,
                                 HANDLE abort)
{
    // The completion event comes first: an operation that completed as the
    // abort was set still counts as done.
    const HANDLE events[2] = {event, abort};
    const DWORD waited = WaitForMultipleObjects(abort != nullptr ? 2 : 1, events, FALSE, timeoutMs);
    if (waited == WAIT_OBJECT_0)
        return GetOverlappedResult(handle, &overlapped, &count, FALSE) != FALSE;
    // Timed out, aborted (or the wait itself failed): the operation may still
    // be running and writing into the caller's record and buffer, so it is
    // cancelled and waited for before either goes away. One that completed
    // before the cancel took hold counts as done: a message it read is not
    // lost, and one it wrote is answered.
    if (IsValidHandle(handle) && CancelIo(handle))
    {
        DWORD done = 0;
        if (GetOverlappedResult(handle, &overlapped, &done, TRUE))
        {
            count = done;
            return true;
        }
    }
    count = 0;
    return false;
}

bool VnIpcClient::WritePipe(VnPipeConnection* connection, const void* bytes, uint32_t length, uint32_t timeoutMs,
                            HANDLE abort)
{
    if (connection == nullptr || !IsValidHandle(connection->pipe))
        return false;
    // Without an event the operation could not be waited for: it is not started.
    if (!ConnectionEvent(*connection))
        return false;
    VnEvent& event = connection->ioEvent;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    DWORD written = 0;
    if (WriteFile(connection->pipe, bytes, length, &written, &overlapped))
        return written == length;
    if (GetLastError() != ERROR_IO_PENDING)
        return false;
    return WaitOverlapped(connection->pipe, written, overlapped, timeoutMs, event.Get(), abort) && written == length;
}

bool VnIpcClient::ReadPipe(VnPipeConnection* connection, VnBuffer& out, HANDLE abort, uint32_t timeoutMs,
                           ReadEnd* end)
{
    if (end != nullptr)
        *end = ReadEnd::notRead;
    // Emptied, its storage kept: the buffer-switch loop reads every reply
    // into the same buffer and must not allocate.
    out.SetSize(0);
    if (connection == nullptr || !IsValidHandle(connection->pipe))
        return false;
    if (!ConnectionEvent(*connection))
        return false;
    VnEvent& event = connection->ioEvent;
    uint8_t* data = out.Reserve(kMaxReplyBytes, VnBuffer::kLeaveBytes, VnBuffer::kGrowToFit, VnBuffer::kCommit);
    VnTimer timer;
    timer.Start();

    // One read of up to kMaxReplyBytes; `more` tells that the message goes on.
    auto readOnce = [&](uint32_t timeoutMs, DWORD& got, bool& more) {
        OVERLAPPED overlapped{};
        // ReadFile resets the event as it begins.
        overlapped.hEvent = event.Get();
        got = 0;
        more = false;
        if (ReadFile(connection->pipe, data, kMaxReplyBytes, &got, &overlapped))
            return got > 0;
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING)
        {
            if (WaitOverlapped(connection->pipe, got, overlapped, timeoutMs, event.Get(), abort))
                return true;
            error = GetLastError();
        }
        more = error == ERROR_MORE_DATA;
        return false;
    };

    DWORD got = 0;
    bool more = false;
    const bool ok = readOnce(timeoutMs, got, more);
    // A message longer than the limit is refused, and the rest of it is read
    // away (within the same time limit) so that its tail is not taken for
    // the answer to the next request.
    const bool tooLong = more;
    bool whole = false;
    while (more)
    {
        const double elapsed = timer.ElapsedMs(false);
        if (elapsed >= timeoutMs)
            break;
        DWORD drained = 0;
        if (readOnce(timeoutMs - static_cast<uint32_t>(elapsed), drained, more))
        {
            whole = true;
            break;
        }
    }
    out.SetSize(ok ? static_cast<int>(got) : 0);
    if (end != nullptr)
        *end = ok ? ReadEnd::read : tooLong && whole ? ReadEnd::tooLong : ReadEnd::notRead;
    return ok;
}
