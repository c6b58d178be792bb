#pragma once
// The DLL's server count, which decides when the DLL may be unloaded:
//   server count = references held on the class factory + driver objects alive.
// The factory and every driver object change it, only by interlocked
// increment and decrement, never under a lock. It lives apart from both so
// that neither has to know the other.
#include <windows.h>

namespace server_count
{
LONG Increment();
LONG Decrement();
LONG Value();
} // namespace server_count
