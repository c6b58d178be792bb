#pragma once
// The message pump that waits and searches use while they wait: the tools
// module's dispatcher where it is loaded, the system's dispatch otherwise.
#include <windows.h>

#include <cstdint>

// Removes and dispatches the queued messages of one window (or, with no
// window, of the calling thread) whose identifiers lie in 0 .. lastMessage
// (0: all), until none is left or `stopFlag` (may be null) becomes non-zero.
void PumpWindowMessages(HWND window, UINT lastMessage, const volatile uint8_t* stopFlag);
