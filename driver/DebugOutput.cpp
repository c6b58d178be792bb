#include "driver/DebugOutput.h"

#include <windows.h>

#include <atomic>

#include "foundation/VnClock.h"

namespace
{
// The event a debug-output listener creates to say that its buffer is free:
// the system's debug output looks for it (with the "DBWIN_BUFFER" mapping)
// under this name, in the caller's own session.
constexpr wchar_t kListenerReadyEvent[] = L"DBWIN_BUFFER_READY";

// When the listener was last looked for (clock milliseconds; 0: never), and
// what was found. Several workers may ask at once: each value is one atomic,
// and at worst two of them look at the same moment.
std::atomic<int64_t> g_checkedAtMs{0};
std::atomic<bool> g_listenerThere{false};

bool ListenerThere()
{
    const HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, kListenerReadyEvent);
    if (ready == nullptr)
        return false;
    CloseHandle(ready);
    return true;
}
} // namespace

bool DebugOutputHeard()
{
    if (IsDebuggerPresent())
        return true;
    const int64_t now = GetTimeMilliseconds();
    const int64_t checkedAt = g_checkedAtMs.load(std::memory_order_relaxed);
    if (checkedAt != 0 && now - checkedAt < kDebugListenerCheckMs)
        return g_listenerThere.load(std::memory_order_relaxed);
    const bool there = ListenerThere();
    g_listenerThere.store(there, std::memory_order_relaxed);
    g_checkedAtMs.store(now != 0 ? now : 1, std::memory_order_relaxed);
    return there;
}

void DebugTextWhenHeard(const wchar_t* text)
{
    if (DebugOutputHeard())
        OutputDebugStringW(text);
}
