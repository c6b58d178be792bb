#include "driver/BlockPacer.h"

#include <mmsystem.h>

#include <atomic>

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

int64_t SystemNow(void*) { return GetTimeNanoseconds(); }

bool SystemSleep(void*, HANDLE timer, int64_t ns, HANDLE wake)
{
    HANDLE handles[2] = {};
    DWORD count = 0;
    DWORD timeoutMs = INFINITE;
    if (timer != nullptr)
    {
        LARGE_INTEGER due{};
        due.QuadPart = -(ns / kNsPer100Ns); // negative: relative to now
        if (due.QuadPart == 0)
            due.QuadPart = -1;
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
            handles[count++] = timer;
    }
    if (count == 0)
    {
        // Whole milliseconds, at least one: a wait of 0 would only poll.
        const int64_t ms = ns / kNsPerMs;
        timeoutMs = ms < 1 ? 1 : static_cast<DWORD>(ms);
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
        if (count == 2)
            CancelWaitableTimer(timer);
        return false;
    }
    return true;
}

void SystemYield(void*) { SwitchToThread(); }

bool SystemHoldResolution(void*) { return timeBeginPeriod(BlockPacer::kTimerResolutionMs) == TIMERR_NOERROR; }

void SystemReleaseResolution(void*) { timeEndPeriod(BlockPacer::kTimerResolutionMs); }

constexpr BlockPacerCalls kSystemCalls = {nullptr,   &SystemNow,           &SystemSleep, &SystemYield,
                                          &SystemHoldResolution, &SystemReleaseResolution};

// The calls a test installed, used while `g_useInstalled` is set.
BlockPacerCalls g_installed = kSystemCalls;
std::atomic<bool> g_useInstalled{false};
} // namespace

const BlockPacerCalls& SystemBlockPacerCalls() { return kSystemCalls; }

void SetBlockPacerCalls(const BlockPacerCalls* calls)
{
    g_useInstalled.store(false, std::memory_order_release);
    if (calls == nullptr)
        return;
    g_installed = *calls;
    g_useInstalled.store(true, std::memory_order_release);
}

BlockPacer::BlockPacer()
    : m_calls(g_useInstalled.load(std::memory_order_acquire) ? g_installed : kSystemCalls)
{
}

BlockPacer::BlockPacer(const BlockPacerCalls& calls) : m_calls(calls) {}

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
    m_resolutionAsked = false;
}

void BlockPacer::ReleaseResolution()
{
    if (!m_holdsResolution)
        return;
    m_calls.releaseResolution(m_calls.context);
    m_holdsResolution = false;
}

int64_t BlockPacer::AllowedLateness() const
{
    int64_t least = m_latenessNs[0];
    for (int i = 1; i < kLatenessWaits; ++i)
        if (m_latenessNs[i] < least)
            least = m_latenessNs[i];
    return least;
}

void BlockPacer::NoteLateness(int64_t ns)
{
    // A timer that ended early is late by nothing: the next wait simply
    // sleeps the rest. Beyond the cap the lateness is a stall, not the timer's.
    m_latenessNs[m_latenessNext] = ns < 0 ? 0 : ns > kMaxLatenessNs ? kMaxLatenessNs : ns;
    m_latenessNext = (m_latenessNext + 1) % kLatenessWaits;
}

bool BlockPacer::WaitBlock(int64_t blockNs, HANDLE wake)
{
    if (blockNs <= 0)
    {
        m_running = false;
        return true;
    }
    if (!m_resolutionAsked)
    {
        m_resolutionAsked = true;
        m_holdsResolution = m_calls.holdResolution(m_calls.context);
    }

    int64_t now = Now();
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
        const int64_t stallNs = kMaxLagBlocks * blockNs > kMinStallNs ? kMaxLagBlocks * blockNs : kMinStallNs;
        if (now - m_deadlineNs > stallNs)
        {
            m_deadlineNs = now;
            ++m_resyncs;
        }
    }

    bool slept = false;
    for (;;)
    {
        const int64_t left = m_deadlineNs - now;
        if (left <= 0)
            return true;
        const int64_t lateness = AllowedLateness();
        if (slept && left <= lateness)
        {
            // The timer ended early, by less than it ends late: a second
            // sleep would overshoot the deadline by more than is left.
            m_calls.yield(m_calls.context);
            now = Now();
            continue;
        }
        // Less left than the timer's lateness (a block shorter than its
        // shortest wait): the sleep ends late and the blocks it passed
        // follow at once.
        const int64_t request = left > lateness ? left - lateness : left;
        if (!m_calls.sleep(m_calls.context, m_timer, request, wake))
            return false;
        slept = true;
        const int64_t woke = Now();
        NoteLateness(woke - now - request);
        now = woke;
    }
}
