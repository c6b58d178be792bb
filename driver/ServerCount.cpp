#include "driver/ServerCount.h"

namespace
{
// Constant-initialised: counted correctly even by objects made during the
// DLL's static initialisation.
volatile LONG g_serverCount = 0;
} // namespace

namespace server_count
{
LONG Increment() { return InterlockedIncrement(&g_serverCount); }

LONG Decrement() { return InterlockedDecrement(&g_serverCount); }

LONG Value() { return InterlockedCompareExchange(&g_serverCount, 0, 0); }
} // namespace server_count
