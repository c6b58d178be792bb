#pragma once
// Where the driver starts the player from. The process record's install
// folder is written by whichever module of the process opened the record
// first, and a program of the same user can make that record (or write into
// it at any time) before or after the driver looks: with a host that runs
// with higher rights, that would be a program of lower rights choosing what
// the host starts. So the record chooses the program only when its folder is
// one the driver trusts on its own. When this module filled the record in,
// the folder it stored is kept in this module's own memory and is the one
// used, whatever the shared block says by then. Otherwise the record's
// folder is used when it is the install folder the driver's own file names
// (the folder above its Drivers\ folder) or an installation listed in the
// registry; any other folder is passed over: the player is started from the
// driver's own install folder, or else from the registry's installation.
#include "foundation/VnString.h"

// Stored by the driver's start-up: the install folder its own place names
// (empty when it names none).
void SetOwnInstallFolder(const VnString& folder);
VnString OwnInstallFolder();

// Why the folder was chosen.
enum class LaunchFolderSource
{
    none,             // no folder at all
    storedHere,       // the folder this module stored in the record
    recordOwn,        // the record's folder, this driver's own install folder
    recordRegistered, // the record's folder, a registered installation
    recordEmpty,      // the record names none: the driver's own folder
    own,              // the record's folder passed over: the driver's own folder
    registered,       // the record's folder passed over: the registry's installation
};

struct LaunchFolderChoice
{
    VnString folder;             // where the player is started from; empty: nowhere
    VnString passedOverFolder;   // the record's folder when it was not trusted
    LaunchFolderSource source = LaunchFolderSource::none;
};

// What the choice is made from.
struct LaunchFolderFacts
{
    VnString recorded;            // the record's install folder as it reads now
    bool storedHere = false;      // this module filled the record in and stored a folder
    VnString storedFolder;        // ... that folder, from this module's own memory
    VnString own;                 // OwnInstallFolder()
    bool recordedIsRegistered = false;
    VnString registered;          // the registry's installation for this process
};

// The choice from its facts, with no look at the record or the registry.
LaunchFolderChoice ChooseLaunchFolder(const LaunchFolderFacts& facts);

// Decides it now, from this module's record and the registry as they are.
LaunchFolderChoice ChoosePlayerLaunchFolder();
