#pragma once
// Where the driver starts the player from. The process record's install
// folder is written by whichever module of the process opened the record
// first, and a program of the same user can make that record (or write into
// it) before the driver looks: with a host that runs with higher rights,
// that would be a program of lower rights choosing what the host starts. So
// the record chooses the program only when its folder is one the driver
// trusts on its own: the folder this module's own lookup stored (it filled
// the record in), the install folder the driver's own file names (the folder
// above its Drivers\ folder), or an installation listed in the registry.
// Any other folder is passed over: the player is started from the driver's
// own install folder, or else from the registry's installation.
#include "foundation/VnString.h"

// Stored by the driver's start-up: the install folder its own place names
// (empty when it names none).
void SetOwnInstallFolder(const VnString& folder);
VnString OwnInstallFolder();

struct LaunchFolderChoice
{
    VnString folder;             // where the player is started from; empty: nowhere
    VnString passedOverFolder;   // the record's folder when it was not trusted
};

// Decides it now, from the record as it is.
LaunchFolderChoice ChoosePlayerLaunchFolder();
