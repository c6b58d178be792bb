#pragma once
// The DLL's one application object. It receives the entry point's attach and
// detach notifications, keeps the DLL's instance handle, records the player's
// install folder at start-up, and carries the COM class factory (its
// IClassFactory table and the server count).
#include <windows.h>

#include "driver/ClassFactory.h"
#include "foundation/VnApp.h"

class CVantorASIODriverApp final : public VnDllApp, public CVantorClassFactory
{
public:
    // The object with static storage.
    static CVantorASIODriverApp& Instance();

    CVantorASIODriverApp();
    // Writes "~CVantorASIODriverApp" to the debugger output.
    ~CVantorASIODriverApp() override;

    // Records the parent of the DLL's folder as the player's install folder
    // (unless the DLL sits in a "\Debug\" or "\Release\" build folder) and
    // rebuilds the string manager's character tables for the user's locale.
    bool InitInstance() override;
    // Unloads the product modules, then unregisters the window classes.
    bool ExitInstance() override;

    // The operations this family's DLL objects add, in table order.
    // Sets up the tools module's product information; whether it is available.
    virtual bool LoadProductModule();
    virtual bool Hook11();
    virtual void Hook12();
    // False: the driver does not load the tools module at start-up.
    virtual bool NeedsProductModule();

    // The install folder InitInstance records for a DLL in `folder` (which
    // ends with a backslash): its parent, or empty for a build folder or a
    // folder that has no parent.
    static VnString InstallFolderFor(const VnString& folder);
};
