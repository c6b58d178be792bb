#pragma once
// The tools module's interface as seen by every user in this module: null
// until the product-module loader has loaded the module and published its
// interface, null again once it is unloaded. Inside an ASIO host it stays null.
struct IVnTools;

// The loaded interface, or null. Reading it takes no lock: it is set once per
// load and cleared only while the module is being unloaded.
IVnTools* VnLoadedTools();

// Publishes (or, with null, withdraws) the interface. Called by the loader,
// and by tests that stand a test implementation in for the module.
void VnSetLoadedTools(IVnTools* tools);
