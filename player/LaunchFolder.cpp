#include "player/LaunchFolder.h"

#include <windows.h>

#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "player/ProcessRecord.h"

namespace
{
VnCriticalSection& OwnFolderLock()
{
    static VnCriticalSection lock;
    return lock;
}

VnString& OwnFolderText()
{
    static VnString folder;
    return folder;
}

bool SameFolder(VnString a, VnString b)
{
    if (a.IsEmpty() || b.IsEmpty())
        return false;
    EnsureTrailingBackslash(a);
    EnsureTrailingBackslash(b);
    return VnString::CompareNoCase(a.c_str(), b.c_str()) == 0;
}
} // namespace

void SetOwnInstallFolder(const VnString& folder)
{
    VnString stored = folder;
    EnsureTrailingBackslash(stored);
    VnCriticalSectionGuard guard(OwnFolderLock());
    OwnFolderText() = stored;
}

VnString OwnInstallFolder()
{
    VnCriticalSectionGuard guard(OwnFolderLock());
    return OwnFolderText();
}

LaunchFolderChoice ChoosePlayerLaunchFolder()
{
    ProcessRecordHolder& record = GetProcessRecord();
    LaunchFolderChoice choice;
    const VnString recorded = record.GetInstallFolder();
    const VnString own = OwnInstallFolder();
    if (record.InitialisedHere() || recorded.IsEmpty() || SameFolder(recorded, own) ||
        IsRegisteredInstallFolder(recorded))
    {
        choice.folder = recorded.IsEmpty() ? own : recorded;
        return choice;
    }
    choice.passedOverFolder = recorded;
    choice.folder = !own.IsEmpty() ? own : FindRegisteredInstallFolder();
    return choice;
}
