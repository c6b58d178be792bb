#include "driver/RealTimeScope.h"

#include <cstring>

namespace
{
// The class is joined through avrt.dll where the system has it; the DLL is
// looked up at run time, from the system folder only, so the driver still
// loads where it is missing.
constexpr wchar_t kAvrtFile[] = L"\\avrt.dll";
constexpr wchar_t kProAudioTask[] = L"Pro Audio";
} // namespace

RealTimeScope::RealTimeScope()
{
    using JoinProc = HANDLE(WINAPI*)(LPCWSTR task, LPDWORD taskIndex);
    wchar_t path[MAX_PATH] = {};
    const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
    if (folder > 0 && folder + sizeof(kAvrtFile) / sizeof(wchar_t) <= MAX_PATH)
    {
        std::memcpy(path + folder, kAvrtFile, sizeof(kAvrtFile));
        m_avrt = LoadLibraryW(path);
    }
    if (m_avrt != nullptr)
    {
        m_leave = reinterpret_cast<LeaveProc>(
            reinterpret_cast<void*>(GetProcAddress(m_avrt, "AvRevertMmThreadCharacteristics")));
        const auto join = reinterpret_cast<JoinProc>(
            reinterpret_cast<void*>(GetProcAddress(m_avrt, "AvSetMmThreadCharacteristicsW")));
        DWORD taskIndex = 0;
        if (join != nullptr && m_leave != nullptr)
            m_task = join(kProAudioTask, &taskIndex);
    }
    // The class may be offered and still not raise the thread; the priority
    // is what the cycle relies on, so it is checked either way.
    const HANDLE self = GetCurrentThread();
    if (GetThreadPriority(self) < kWorkerPriority)
        SetThreadPriority(self, kWorkerPriority);
    const int took = GetThreadPriority(self);
    if (took == THREAD_PRIORITY_ERROR_RETURN || took < kWorkerPriority)
        OutputDebugStringW(L"CVantorASIODriver: the worker runs below its priority");
}

RealTimeScope::~RealTimeScope()
{
    if (m_task != nullptr)
        m_leave(m_task);
    if (m_avrt != nullptr)
        FreeLibrary(m_avrt);
}
