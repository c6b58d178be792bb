#pragma once
// What the path and folder routines need to know of the product they serve:
// its install and application-data folders and, on request, its tools module.
// Declared here, below the product; defined by the player layer
// (player/ProductContext.cpp) from the per-process record and the
// product-module loader.
#include "foundation/VnString.h"

struct IVnTools;

namespace product_context
{
// The player's install folder as the per-process record has it.
VnString InstallFolder();
// The application-data folder as the per-process record has it.
VnString AppDataFolder();
// The tools module's interface, loaded now when it is not loaded yet; null
// when it cannot be had.
IVnTools* LoadTools();
} // namespace product_context
