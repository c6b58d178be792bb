#include "foundation/VnThread.h"

#include <objbase.h>
#include <process.h>

#include <cassert>
#include <cerrno>
#include <cmath>

#include "foundation/LoadedTools.h"
#include "foundation/VnClock.h"
#include "foundation/VnKernelFunctions.h"
#include "foundation/VnLog.h"
#include "foundation/VnString.h"
#include "foundation/VnTimer.h"
#include "foundation/ToolsInterface.h"
#include "foundation/VnMessagePump.h"

namespace
{
// Wake on every kind of input: keys, mouse, raw input, posted and sent
// messages, timers, paint and hot keys.
constexpr DWORD kWakeOnAllInput = 0x4FF;
// Grace the thread gets after its synchronous I/O was cancelled.
constexpr DWORD kCancelGraceMs = 100;
// After this long a handle that no longer answers GetThreadPriority is taken
// as a finished thread.
constexpr int64_t kPriorityCheckAfterMs = 1000;
// TerminateThread only starts the end of the thread; Stop waits this long at
// most for it to be over, so that the body never runs again once Stop returns.
constexpr DWORD kTerminateWaitMs = 1000;
constexpr DWORD kHardKillExitCode = 1;
// The window COM creates for each single-threaded apartment; a thread that
// waits for another must keep it answering.
constexpr wchar_t kOleWindowClass[] = L"OleMainThreadWndClass";
constexpr int kClassNameLength = 260;

IVnThreadRegistry* LoadedThreadRegistry()
{
    IVnTools* tools = VnLoadedTools();
    return tools != nullptr ? tools->GetThreadRegistry() : nullptr;
}

void EndThroughRuntime()
{
    // The runtime frees its per-thread state; the thread ends with code 0.
    _endthreadex(0);
}

} // namespace

bool VnThread::OnMainThreadMessage(uint32_t first, uint32_t second)
{
    return HandleMainThreadMessage(first, second);
}

VnThread::~VnThread()
{
    Stop(kUseStopTimeout);
    ReleaseStopEvent();
}

bool VnThread::Start(int priority, bool restart, bool noThread)
{
    priority_.exchange(priority);
    if (IsRunning() && !restart)
        return true;

    Stop(kUseStopTimeout);
    SetStopFlag(false);
    if (!OnStarting())
        return false;
    if (!stopEvent_.Create(true, false))
        return false;

    return StartThread(priority, noThread);
}

bool VnThread::Stop(int timeoutMs)
{
    if (startCount_.load() <= 0)
        return true;

    // The worker waiting for its own end would wait forever: its handle only
    // becomes null when it has returned from Run.
    const bool calledByWorker = threadHandle_.load() != nullptr && threadId_.load() == ::GetCurrentThreadId();
    assert(!calledByWorker && "VnThread::Stop called by the worker thread on itself");
    if (calledByWorker)
        return false;

    if (!stopRequested_.load() || !stopEvent_.IsValid())
        SetStopFlag(true);
    if (timeoutMs == kUseStopTimeout)
        timeoutMs = stopTimeoutMs_;

    const int64_t startMs = GetTimeMilliseconds();
    bool firstKill = true;
    for (HANDLE handle = threadHandle_.load(); handle != nullptr; handle = threadHandle_.load())
    {
        const int64_t elapsedMs = GetTimeMilliseconds() - startMs;
        if (timeoutMs >= 0 && elapsedMs > timeoutMs && CanHardKill())
        {
            LogMessage(L"VnThread::Stop", L"Hard killing thread (handle=%x), it exceeded timeout=%d MS",
                       {FormatArg::Pointer(handle), FormatArg::Int(timeoutMs)});
            if (firstKill)
            {
                firstKill = false;
                // A body blocked in synchronous I/O may still return by itself
                // once the I/O is cancelled.
                VnKernelFunctions kernel;
                if (kernel.cancelSynchronousIo != nullptr && kernel.cancelSynchronousIo(handle))
                {
                    Sleep(kCancelGraceMs);
                    continue;
                }
            }
            TerminateThread(handle, kHardKillExitCode);
            WaitForSingleObject(handle, kTerminateWaitMs);
            CloseThreadHandle(handle);
            threadHandle_.compare_exchange_strong(handle, nullptr);
            continue;
        }
        if (elapsedMs > kPriorityCheckAfterMs && GetThreadPriority(handle) == THREAD_PRIORITY_ERROR_RETURN)
        {
            LogMessage(L"VnThread::Stop", L"GetThreadPriority returned error, errno=%d",
                       {FormatArg::Int(static_cast<int64_t>(GetLastError()))});
            threadHandle_.compare_exchange_strong(handle, nullptr);
            continue;
        }
        if (pumpOleWindows_)
            PumpOleWindows();
        Sleep(static_cast<DWORD>(pollIntervalMs_ > 0 ? pollIntervalMs_ : 0));
    }

    if (notifyOnStop_)
    {
        NotifyStopped();
        if (IVnThreadRegistry* registry = LoadedThreadRegistry())
            registry->ThreadRemoved(this);
    }

    const bool result = runResult_.load();
    ReleaseStopEvent();
    threadHandle_.exchange(nullptr);
    runResult_.exchange(false);
    threadId_.store(0);
    return result;
}

bool VnThread::SetStopFlag(bool stop)
{
    stopRequested_.exchange(stop);
    if (stopEvent_.IsValid())
    {
        if (stop)
            stopEvent_.Set();
        else
            stopEvent_.ResetSignal();
    }
    return true;
}

bool VnThread::NotifyStopped()
{
    IVnThreadRegistry* registry = LoadedThreadRegistry();
    return registry != nullptr && registry->ThreadStopped(this);
}

bool VnThread::SetPriority(int priority)
{
    return IsRunning() && SetThreadPriority(threadHandle_.load(), priority) != FALSE;
}

bool VnThread::IsRunning()
{
    return threadHandle_.load() != nullptr;
}

DWORD VnThread::WaitForExit()
{
    const HANDLE handle = threadHandle_.load();
    return handle != nullptr ? WaitForSingleObject(handle, INFINITE) : 0;
}

DWORD VnThread::Wait(int timeoutMs, HANDLE extra)
{
    const HANDLE thread = threadHandle_.load();
    if (thread == nullptr)
        return 0;
    const HANDLE handles[3] = {stopEvent_.Get(), thread, extra};
    const DWORD count = extra != nullptr ? 3 : 2;
    return WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(timeoutMs));
}

DWORD VnThread::Wait(int timeoutMs, HANDLE* extra)
{
    return Wait(timeoutMs, extra != nullptr ? *extra : HANDLE{nullptr});
}

void VnThread::WaitPumpingMessages(int timeoutMs, HANDLE* extra)
{
    const HANDLE thread = threadHandle_.load();
    if (thread == nullptr)
        return;
    const HANDLE extraHandle = extra != nullptr ? *extra : nullptr;
    const HANDLE handles[3] = {stopEvent_.Get(), thread, extraHandle};
    const DWORD count = extraHandle != nullptr ? 3 : 2;
    VnTimer timer;
    timer.Start();

    int remainingMs = timeoutMs;
    DWORD result = MsgWaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(remainingMs), kWakeOnAllInput);
    while (result == WAIT_OBJECT_0 + count)
    {
        PumpWindowMessages(nullptr, 0xFFFFFFFFu, nullptr);
        if (timeoutMs != -1)
        {
            remainingMs -= static_cast<int>(std::lround(timer.ElapsedMs(true)));
            if (remainingMs <= 0)
                break;
        }
        result = MsgWaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(remainingMs), kWakeOnAllInput);
    }
}

bool VnThread::GetRunResult()
{
    return runResult_.load();
}

HANDLE VnThread::GetHandle()
{
    return threadHandle_.load();
}

DWORD* VnThread::GetThreadId(DWORD* id)
{
    *id = threadId_.load();
    return id;
}

bool VnThread::IsStopRequested()
{
    return stopRequested_.load();
}

HANDLE VnThread::GetStopEvent()
{
    return stopEvent_.Get();
}

bool VnThread::CanHardKill()
{
    return true;
}

int VnThread::GetStartCount()
{
    return startCount_.load();
}

void VnThread::SetStopTimeout(int timeoutMs)
{
    stopTimeoutMs_ = timeoutMs;
}

void VnThread::SetPumpOleWindows(bool pump)
{
    pumpOleWindows_ = pump;
}

void VnThread::SetPollInterval(int intervalMs)
{
    pollIntervalMs_ = intervalMs;
}

void VnThread::SetNotifyOnStop(bool notify)
{
    notifyOnStop_ = notify;
}

void VnThread::SetComInit(bool comInit)
{
    comInit_ = comInit;
}

bool VnThread::Run()
{
    while (!IsStopRequested())
        Sleep(100);
    return true;
}

bool VnThread::HandleMainThreadMessage(uint32_t first, uint32_t second)
{
    return false;
}

bool VnThread::OnStarting()
{
    return true;
}

bool VnThread::StartThread(int priority, bool noThread)
{
    HANDLE handle = nullptr;
    unsigned id = 0;
    int runtimeErrno = 0;
    if (!noThread)
    {
        // Created suspended: the handle field, the id and the start count
        // must be in place before the routine runs any of the body (a body
        // that calls Stop at once must already be known as the worker), and
        // the priority set before it runs.
        handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadRoutine, this, CREATE_SUSPENDED, &id));
        runtimeErrno = errno;
    }
    threadHandle_.exchange(handle);
    if (handle == nullptr)
    {
        LogMessage(L"VnThread::StartThread", L"Error starting thread, errno=%d", {FormatArg::Int(runtimeErrno)});
        return false;
    }
    threadId_.store(id);
    startCount_.fetch_add(1);
    if (priority != 0)
        SetThreadPriority(handle, priority);
    ResumeThread(handle);
    return true;
}

void VnThread::CloseThreadHandle(HANDLE handle)
{
    CloseHandle(handle);
}

VnThread::ExitRoutine VnThread::GetExitRoutine()
{
    return &EndThroughRuntime;
}

unsigned __stdcall VnThread::ThreadRoutine(void* parameter)
{
    // The module stays loaded until this thread has left its code: its owner
    // may unload it as soon as Stop returns, which is before the last
    // instructions below. The reference is taken before Stop can return
    // (that needs the handle field cleared below) and given back by the
    // system as the thread ends.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&VnThread::ThreadRoutine), &module))
        module = nullptr;

    VnThread* self = static_cast<VnThread*>(parameter);
    HANDLE handle = self->threadHandle_.load();
    const ExitRoutine exitRoutine = self->GetExitRoutine();

    const bool comInitialised = self->comInit_ && SUCCEEDED(CoInitialize(nullptr));
    self->runResult_.exchange(self->Run());
    if (comInitialised)
        CoUninitialize();

    const bool deleteSelf = self->deleteWhenEnded_.load();
    const OwnerDestroyer destroyOwner = self->destroyOwner_.load();
    void* const owner = self->owner_.load();
    self->CloseThreadHandle(handle);
    // Once the field is null, Stop may return and the owner may destroy the
    // object. Only a field that still holds this thread's handle is cleared
    // (a forced stop may already have moved on).
    self->threadHandle_.compare_exchange_strong(handle, nullptr);
    // Nobody owns an object whose last reference went while this thread ran:
    // it is destroyed here, where none of its frames is on the stack any
    // more, and as a stopped thread its destructor finds nothing to wait for.
    if (deleteSelf && destroyOwner != nullptr)
        destroyOwner(owner);
    else if (deleteSelf)
        delete self;
    // Nothing of the object is touched from here on.
    if (module != nullptr && exitRoutine == &EndThroughRuntime)
        FreeLibraryAndExitThread(module, 0);
    exitRoutine();
    return 0;
}

void VnThread::PumpOleWindows()
{
    const DWORD thisProcess = GetCurrentProcessId();
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, kOleWindowClass, nullptr); window != nullptr;
         window = GetWindow(window, GW_HWNDNEXT))
    {
        wchar_t className[kClassNameLength] = {};
        GetClassNameW(window, className, kClassNameLength);
        if (VnString::CompareNoCase(className, kOleWindowClass) != 0)
            continue;
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == thisProcess)
            PumpWindowMessages(window, 0, nullptr);
    }
}

void VnThread::ReleaseStopEvent()
{
    stopEvent_.Close();
}
