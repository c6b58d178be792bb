#pragma once
// Debugger texts on paths that run on every cycle. OutputDebugString is dear
// even when nothing reads it (the system raises an exception for a debugger
// and then looks for a debug-output listener, tens of microseconds under
// Wine), so these texts are written only while a debugger is attached or a
// listener is there. A debugger is asked about on every text (a read of the
// process's own record); whether a listener is there is asked at most once
// every kDebugListenerCheckMs, since that takes a call into the system. A
// listener that comes is heard from within that time.
//
// Neither allocates nor takes a lock: safe on the buffer-switch cycle.
#include <cstdint>

constexpr int64_t kDebugListenerCheckMs = 250;

// Writes `text` to the debugger output when a debugger or a listener is there.
void DebugTextWhenHeard(const wchar_t* text);

// Whether a debugger is attached or a debug-output listener was there when
// last asked (asking again once kDebugListenerCheckMs have passed).
bool DebugOutputHeard();
