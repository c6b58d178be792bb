#include "driver/BlockPacer.h"

#include <windows.h>

#include "foundation/VnClock.h"

namespace
{
constexpr int64_t kNsPerMs = 1000 * 1000;
} // namespace

void BlockPacer::WaitBlock(int64_t blockNs)
{
    if (blockNs <= 0)
    {
        m_running = false;
        return;
    }
    const int64_t now = GetTimeNanoseconds();
    if (!m_running)
    {
        m_deadlineNs = now + blockNs;
        m_running = true;
    }
    else
    {
        m_deadlineNs += blockNs;
        const int64_t catchUpLimit = blockNs * 2 > kMaxCatchUpNs ? blockNs * 2 : kMaxCatchUpNs;
        if (now - m_deadlineNs > catchUpLimit)
            m_deadlineNs = now;
    }
    for (;;)
    {
        const int64_t left = m_deadlineNs - GetTimeNanoseconds();
        if (left < kNsPerMs)
            return;
        Sleep(static_cast<DWORD>(left / kNsPerMs));
    }
}
