/*
 * Shares the module handle through one atomic; a later store simply replaces the earlier one.
 */
#include "foundation/ModuleInstance.h"

#include <atomic>

namespace
{
std::atomic<HINSTANCE> g_appInstance{nullptr};
}

HINSTANCE VnGetAppInstance()
{
    return g_appInstance.load(std::memory_order_acquire);
}

void VnSetAppInstance(HINSTANCE instance)
{
    g_appInstance.store(instance, std::memory_order_release);
}
