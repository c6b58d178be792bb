#pragma once
// The instance handle of the module this code is linked into (the driver DLL,
// or a test executable), as recorded by the module's application object at
// its first process attach. Module-path routines and the tools module's
// attach use it.
#include <windows.h>

// The recorded handle, or null when the application object has recorded none
// (then callers use the process's own executable, as GetModuleFileNameW(null) does).
HINSTANCE VnGetAppInstance();

// Records the handle; called by the application object.
void VnSetAppInstance(HINSTANCE instance);
