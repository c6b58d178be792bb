#pragma once
// Base class of an object that owns one operating-system thread. The thread
// body (`Run`) polls the stop flag or waits on the stop event; `Stop` asks it
// to return and, after a non-negative timeout, ends it by force.
//
// Two threads meet here: the controlling thread (Start, Stop, the setters)
// and the worker (the thread routine and Run). The shared fields change only
// by atomic exchange or increment; there is no lock. Stop learns that the
// worker has finished by polling the handle field, which the worker clears as
// its last touch of the object after closing its own handle. The thread holds
// a reference on the module that holds this code from its first instruction
// and drops it only as it ends in the system (FreeLibraryAndExitThread), so
// the module cannot be unloaded under it however soon Stop returns.
//
// A derived class whose Run uses its own members must call Stop in its own
// destructor: by the time ~VnThread runs, the derived part is gone.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "foundation/VnHandles.h"

// The one-method callback interface through which another thread hands a
// message to this object.
class IMainThreadMessageManagerCallback
{
public:
    virtual bool OnMainThreadMessage(uint32_t first, uint32_t second) = 0;

protected:
    ~IMainThreadMessageManagerCallback() = default;
};

class VnThread : public IMainThreadMessageManagerCallback
{
public:
    // Ends the calling thread through the runtime library with exit code 0.
    using ExitRoutine = void (*)();

    // Timeout value of Stop that means "use the stop timeout field"; as the
    // stop timeout itself it means "wait without limit".
    static constexpr int kUseStopTimeout = -1;

    VnThread() = default;
    VnThread(const VnThread&) = delete;
    VnThread& operator=(const VnThread&) = delete;

    // The virtual operations, in table order.
    bool OnMainThreadMessage(uint32_t first, uint32_t second) override;
    virtual ~VnThread();
    // Starts the thread at `priority` (0 leaves the default). A running thread
    // is kept (true at once) unless `restart` asks to stop it first.
    // `noThread` makes no thread (the start fails).
    virtual bool Start(int priority, bool restart, bool noThread);
    // Start's flags by name, for call sites.
    static constexpr bool kKeepIfRunning = false;
    static constexpr bool kRestartIfRunning = true;
    static constexpr bool kMakeThread = false;
    // Asks the body to return and waits; a timeout >= 0 ends the thread by
    // force once exceeded. Returns the body's result (true when never started).
    // Must not be called from the worker itself: that is refused (false).
    virtual bool Stop(int timeoutMs);
    // Sets or clears the stop flag and the stop event together.
    virtual bool SetStopFlag(bool stop);
    // Hands the stopped thread to the tools module's thread registry; false
    // while the module (or its registry) is absent.
    virtual bool NotifyStopped();
    virtual bool SetPriority(int priority);
    virtual bool IsRunning();
    virtual DWORD WaitForExit();
    // Wait-any on {stop event, thread} plus `extra` when not null; 0 without a thread.
    virtual DWORD Wait(int timeoutMs, HANDLE extra = nullptr);
    virtual DWORD Wait(int timeoutMs, HANDLE* extra);
    // As Wait, dispatching this thread's window messages while it waits.
    virtual void WaitPumpingMessages(int timeoutMs, HANDLE* extra = nullptr);
    virtual bool GetRunResult();
    virtual HANDLE GetHandle();
    virtual DWORD* GetThreadId(DWORD* id);
    virtual bool IsStopRequested();
    virtual HANDLE GetStopEvent();
    // Whether Stop may terminate a thread that exceeded its timeout.
    virtual bool CanHardKill();
    virtual int GetStartCount();
    virtual void SetStopTimeout(int timeoutMs);
    virtual void SetPumpOleWindows(bool pump);
    virtual void SetPollInterval(int intervalMs);
    virtual void SetNotifyOnStop(bool notify);
    virtual void SetComInit(bool comInit);
    // The thread body; the default sleeps in 100 ms steps until a stop is requested.
    virtual bool Run();
    virtual bool HandleMainThreadMessage(uint32_t first, uint32_t second);
    // Called by Start before anything is created; false makes Start give up.
    virtual bool OnStarting();
    virtual bool StartThread(int priority, bool noThread);
    // Closes a thread handle; the worker calls it on its own handle as it ends.
    virtual void CloseThreadHandle(HANDLE handle);
    virtual ExitRoutine GetExitRoutine();

    // The priority last given to Start (0 = the default was kept).
    int GetRequestedPriority() const { return priority_.load(); }

    // Called by the worker on its own object whose owner let go of it while
    // the worker ran (the last reference dropped inside Run): once Run has
    // returned, the thread routine deletes the object itself and then ends
    // without touching it. No one may Stop or use the object afterwards.
    void DeleteWhenEnded() { deleteWhenEnded_.store(true); }
    // The same for an object that holds this thread as one of its parts:
    // once Run has returned, the thread routine calls `destroy(owner)`,
    // which destroys the owner and with it this object, and then ends
    // without touching either.
    using OwnerDestroyer = void (*)(void* owner);
    void DestroyOwnerWhenEnded(OwnerDestroyer destroy, void* owner)
    {
        owner_.store(owner);
        destroyOwner_.store(destroy);
        deleteWhenEnded_.store(true);
    }

private:
    static unsigned __stdcall ThreadRoutine(void* self);
    void PumpOleWindows();
    void ReleaseStopEvent();

    std::atomic<HANDLE> threadHandle_{nullptr};
    std::atomic<bool> stopRequested_{false};
    VnEvent stopEvent_;
    int stopTimeoutMs_ = -1;
    int pollIntervalMs_ = 20;
    std::atomic<int> startCount_{0};
    std::atomic<bool> runResult_{false};
    bool pumpOleWindows_ = false;
    bool notifyOnStop_ = true;
    bool comInit_ = false;
    std::atomic<int> priority_{0};
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> deleteWhenEnded_{false};
    std::atomic<OwnerDestroyer> destroyOwner_{nullptr};
    std::atomic<void*> owner_{nullptr};
};
