#pragma once
// The driver's worker thread: it runs the stream's body (the buffer-switch
// loop) until a stop is requested. A part of the running stream with a
// narrow face: start, stop, the stop request and its event, and its id.
#include <windows.h>

#include "foundation/VnThread.h"

class StreamWorker final : private VnThread
{
public:
    // What the worker runs: one cycle after the other until IsStopRequested.
    class Body
    {
    public:
        virtual void RunStream() = 0;

    protected:
        ~Body() = default;
    };

    explicit StreamWorker(Body& body) : m_body(body) {}
    ~StreamWorker() override;
    StreamWorker(const StreamWorker&) = delete;
    StreamWorker& operator=(const StreamWorker&) = delete;

    // Makes the thread at `priority`; false when it did not start.
    bool Begin(int priority);
    // Asks the body to return after its cycle (any thread, the worker too).
    void AskToEnd() { SetStopFlag(true); }
    // Host thread: waits for the body's return and the thread's end.
    void End();

    using VnThread::GetStopEvent;
    using VnThread::IsRunning;
    using VnThread::IsStopRequested;
    // The thread's id while it runs, 0 otherwise.
    DWORD ThreadId();
    // The worker, inside the body: the owner that let go of its last
    // reference is destroyed by `destroy(owner)` once the body has returned.
    using VnThread::DestroyOwnerWhenEnded;

private:
    bool Run() override;
    Body& m_body;
};
