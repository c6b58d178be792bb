#pragma once
// The registry entries that make the driver findable: HKCR\CLSID\{class id}
// leads to this DLL, HKLM\SOFTWARE\ASIO\<driver name> names the class.
#include <windows.h>

// Writes the entries; values are written only under keys that could be
// created or opened. Always S_OK: a failed registry call only skips its values.
HRESULT RegisterServer();

// Removes the entries with everything below them. Always S_OK.
HRESULT UnregisterServer();

// Deletes `parent`\`name` with all its subkeys, depth first. 0 on success,
// else the Windows error code of the first failure (children deleted before
// it stay deleted). A null parent does nothing and returns 0.
LONG DeleteSubKeyTree(HKEY parent, const wchar_t* name);
