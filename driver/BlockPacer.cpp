#include "driver/BlockPacer.h"

#include <mmsystem.h>

#include "foundation/VnClock.h"

namespace
{
constexpr int64_t kNsPerMs = 1000 * 1000;
constexpr int64_t kNsPer100Ns = 100;
// The flag of CreateWaitableTimerExW that asks for a high-resolution timer
// (systems from 2018 on); older systems refuse the call with it.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;
constexpr DWORD kTimerAccess = TIMER_MODIFY_STATE | SYNCHRONIZE;

using CreateWaitableTimerExProc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

// A high-resolution waitable timer, or null where the system has none. The
// call is looked up at run time: it is missing before Vista, and the flag is
// refused by systems that do not know it.
HANDLE CreateHighResolutionTimer()
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr)
        return nullptr;
    const auto create = reinterpret_cast<CreateWaitableTimerExProc>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "CreateWaitableTimerExW")));
    if (create == nullptr)
        return nullptr;
    return create(nullptr, nullptr, kCreateWaitableTimerHighResolution, kTimerAccess);
}
} // namespace

BlockPacer::~BlockPacer()
{
    ReleaseResolution();
    if (m_timer != nullptr)
        CloseHandle(m_timer);
}

void BlockPacer::Reset()
{
    End();
    if (!m_timerTried)
    {
        m_timerTried = true;
        m_timer = CreateHighResolutionTimer();
    }
}

void BlockPacer::End()
{
    m_running = false;
    ReleaseResolution();
}

void BlockPacer::ReleaseResolution()
{
    if (!m_holdsResolution)
        return;
    timeEndPeriod(kTimerResolutionMs);
    m_holdsResolution = false;
}

bool BlockPacer::WaitBlock(int64_t blockNs, HANDLE wake)
{
    if (blockNs <= 0)
    {
        m_running = false;
        return true;
    }
    if (!m_holdsResolution)
        m_holdsResolution = timeBeginPeriod(kTimerResolutionMs) == TIMERR_NOERROR;

    const int64_t now = GetTimeNanoseconds();
    if (!m_running)
    {
        // The first block of a self-paced run lasts a whole block from now.
        m_deadlineNs = now + blockNs;
        m_running = true;
    }
    else
    {
        m_deadlineNs += blockNs;
        // A small lag is caught up (the next callbacks come early until the
        // deadlines are met again); a stall is not repaid.
        if (now - m_deadlineNs > kMaxLagBlocks * blockNs)
        {
            m_deadlineNs = now;
            ++m_resyncs;
        }
    }

    const int64_t finalWaitNs = m_timer != nullptr ? kTimerFinalWaitNs : kCoarseFinalWaitNs;
    for (;;)
    {
        const int64_t left = m_deadlineNs - GetTimeNanoseconds();
        if (left <= 0)
            return true;
        if (left > finalWaitNs)
        {
            if (!CoarseWait(left - finalWaitNs, wake))
                return false;
        }
        else
        {
            // The last stretch: give the processor away without sleeping a tick.
            SwitchToThread();
        }
    }
}

bool BlockPacer::CoarseWait(int64_t ns, HANDLE wake)
{
    HANDLE handles[2] = {};
    DWORD count = 0;
    DWORD timeoutMs = 0;
    if (m_timer != nullptr)
    {
        LARGE_INTEGER due{};
        due.QuadPart = -(ns / kNsPer100Ns); // negative: relative to now
        if (SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE))
        {
            handles[count++] = m_timer;
            timeoutMs = INFINITE;
        }
    }
    if (timeoutMs == 0)
    {
        timeoutMs = static_cast<DWORD>(ns / kNsPerMs);
        // Less than a millisecond to go: a wait of 0 would only poll.
        if (timeoutMs == 0)
        {
            SwitchToThread();
            return true;
        }
    }
    if (wake != nullptr)
        handles[count++] = wake;
    if (count == 0)
    {
        Sleep(timeoutMs);
        return true;
    }
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (wake != nullptr && result == WAIT_OBJECT_0 + count - 1)
    {
        if (m_timer != nullptr && handles[0] == m_timer)
            CancelWaitableTimer(m_timer);
        return false;
    }
    return true;
}
