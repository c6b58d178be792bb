/*
 * Holds the interface pointer in one atomic, so a reader sees whatever was written before its
 * publication.
 */
#include "foundation/LoadedTools.h"

#include <atomic>

namespace
{
std::atomic<IVnTools*> g_loadedTools{nullptr};
}

IVnTools* VnLoadedTools()
{
    return g_loadedTools.load(std::memory_order_acquire);
}

void VnSetLoadedTools(IVnTools* tools)
{
    g_loadedTools.store(tools, std::memory_order_release);
}
