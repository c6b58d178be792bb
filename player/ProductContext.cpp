/*
 * Answers product_context queries from the process record and the module loader; asking for the
 * tools may load their DLL.
 */
#include "foundation/VnProductContext.h"

#include "player/ProcessRecord.h"
#include "player/ProductModules.h"

namespace product_context
{
VnString InstallFolder() { return GetProcessRecord().GetInstallFolder(); }

VnString AppDataFolder() { return GetProcessRecord().GetAppDataFolder(); }

IVnTools* LoadTools() { return GetToolsInterface(true); }
} // namespace product_context
