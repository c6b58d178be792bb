/*
 * Defines the static state that the host callbacks and tests share.
 */
#include "tests/faults/FaultHost.h"

namespace faults
{
std::atomic<int> Host::calls{0};
std::atomic<int> Host::strayCalls{0};
IASIO* Host::driver = nullptr;
InCallback Host::action = InCallback::Nothing;
// Calls count from 1, so 0 selects none.
int Host::actAt = 0;
HANDLE Host::acted = nullptr;
std::atomic<ASIOError> Host::actResult{ASE_OK};

ASIOCallbacks g_callbacks = Host::Callbacks();
} // namespace faults
