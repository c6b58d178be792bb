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

LaunchFolderChoice ChooseLaunchFolder(const LaunchFolderFacts& facts)
{
    LaunchFolderChoice choice;
    const auto chosen = [&](const VnString& folder, LaunchFolderSource source) {
        choice.folder = folder;
        choice.source = folder.IsEmpty() ? LaunchFolderSource::none : source;
        return choice;
    };
    if (facts.storedHere)
    {
        // Another program may have rewritten the shared block since: the
        // copy in this module's memory decides. A rewritten folder that the
        // driver would not trust is named as passed over.
        if (!facts.recorded.IsEmpty() && !SameFolder(facts.recorded, facts.storedFolder) &&
            !SameFolder(facts.recorded, facts.own) && !facts.recordedIsRegistered)
            choice.passedOverFolder = facts.recorded;
        if (facts.storedFolder.IsEmpty())
            return chosen(facts.own, LaunchFolderSource::own);
        return chosen(facts.storedFolder, LaunchFolderSource::storedHere);
    }
    if (facts.recorded.IsEmpty())
        return chosen(facts.own, LaunchFolderSource::recordEmpty);
    if (SameFolder(facts.recorded, facts.own))
        return chosen(facts.recorded, LaunchFolderSource::recordOwn);
    if (facts.recordedIsRegistered)
        return chosen(facts.recorded, LaunchFolderSource::recordRegistered);
    choice.passedOverFolder = facts.recorded;
    if (!facts.own.IsEmpty())
        return chosen(facts.own, LaunchFolderSource::own);
    return chosen(facts.registered, LaunchFolderSource::registered);
}

LaunchFolderChoice ChoosePlayerLaunchFolder()
{
    ProcessRecordHolder& record = GetProcessRecord();
    LaunchFolderFacts facts;
    facts.recorded = record.GetInstallFolder();
    facts.storedHere = record.StoredInstallFolder(facts.storedFolder);
    facts.own = OwnInstallFolder();
    // The registry is read only where the choice needs it.
    if (!facts.storedHere && !facts.recorded.IsEmpty() && !SameFolder(facts.recorded, facts.own))
    {
        facts.recordedIsRegistered = IsRegisteredInstallFolder(facts.recorded);
        if (!facts.recordedIsRegistered && facts.own.IsEmpty())
            facts.registered = FindRegisteredInstallFolder();
    }
    else if (facts.storedHere && !facts.recorded.IsEmpty() && !SameFolder(facts.recorded, facts.storedFolder) &&
             !SameFolder(facts.recorded, facts.own))
    {
        facts.recordedIsRegistered = IsRegisteredInstallFolder(facts.recorded);
    }
    return ChooseLaunchFolder(facts);
}
