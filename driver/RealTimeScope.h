#pragma once
// The worker's scheduling for the length of a stream: the system's "Pro
// Audio" class for audio threads where the system offers it, and at least
// kWorkerPriority either way.
#include <windows.h>

// The priority the worker is started at and that the cycle relies on.
inline constexpr int kWorkerPriority = THREAD_PRIORITY_HIGHEST;

// The calling thread in the "Pro Audio" class for the scope, and at least at
// kWorkerPriority (the class's boost, or failing that the priority itself).
class RealTimeScope
{
public:
    RealTimeScope();
    ~RealTimeScope();
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;

private:
    using LeaveProc = BOOL(WINAPI*)(HANDLE task);
    HMODULE m_avrt = nullptr;
    LeaveProc m_leave = nullptr;
    HANDLE m_task = nullptr;
};
