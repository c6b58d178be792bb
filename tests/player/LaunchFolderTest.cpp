// Where the player is started from, decided from the record's folder, the
// folder this module stored (when it filled the record in), the driver's own
// install folder and the registry's installations: one row per way the
// choice can go, each with the folder it takes and why.
#include <gtest/gtest.h>

#include <string>

#include "DiscoveryTestSupport.h"
#include "player/LaunchFolder.h"

using namespace player_test;

namespace
{
struct Row
{
    const char* name;
    const wchar_t* recorded;
    bool storedHere;
    const wchar_t* stored;
    const wchar_t* own;
    bool recordedIsRegistered;
    const wchar_t* registered;
    const wchar_t* folder;
    const wchar_t* passedOver;
    LaunchFolderSource source;
};
} // namespace

TEST(LaunchFolderChoice, EveryRowOfTheTable)
{
    using S = LaunchFolderSource;
    const Row rows[] = {
        // This module filled the record in: its own copy decides.
        {"filled in here, untouched", L"C:\\Own\\", true, L"C:\\Own\\", L"C:\\Own\\", false, L"", L"C:\\Own\\", L"",
         S::storedHere},
        {"filled in here, rewritten by another program", L"C:\\Evil\\", true, L"C:\\Own\\", L"C:\\Own\\", false, L"",
         L"C:\\Own\\", L"C:\\Evil\\", S::storedHere},
        {"filled in here, rewritten to a registered installation", L"C:\\Other\\", true, L"C:\\Own\\", L"C:\\Own\\",
         true, L"", L"C:\\Own\\", L"", S::storedHere},
        {"filled in here, rewritten to empty", L"", true, L"C:\\Own\\", L"C:\\Own\\", false, L"", L"C:\\Own\\", L"",
         S::storedHere},
        {"filled in here from the installations key, rewritten", L"C:\\Evil\\", true, L"C:\\Listed\\", L"", false,
         L"C:\\Listed\\", L"C:\\Listed\\", L"C:\\Evil\\", S::storedHere},
        {"filled in here with no folder at all, rewritten", L"C:\\Evil\\", true, L"", L"", false, L"", L"",
         L"C:\\Evil\\", S::none},
        // Another module filled it in: its folder only where the driver trusts it.
        {"another module's record names the driver's own folder", L"c:\\own", false, L"", L"C:\\Own\\", false, L"",
         L"c:\\own", L"", S::recordOwn},
        {"another module's record names a registered installation", L"C:\\Other\\", false, L"", L"C:\\Own\\", true,
         L"", L"C:\\Other\\", L"", S::recordRegistered},
        {"another module's record names neither", L"C:\\Evil\\", false, L"", L"C:\\Own\\", false, L"C:\\Listed\\",
         L"C:\\Own\\", L"C:\\Evil\\", S::own},
        {"another module's record names neither, no own folder", L"C:\\Evil\\", false, L"", L"", false,
         L"C:\\Listed\\", L"C:\\Listed\\", L"C:\\Evil\\", S::registered},
        {"another module's record names no folder", L"", false, L"", L"C:\\Own\\", false, L"", L"C:\\Own\\", L"",
         S::recordEmpty},
        {"nothing known anywhere", L"", false, L"", L"", false, L"", L"", L"", S::none},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LaunchFolderFacts facts;
        facts.recorded = VnString(row.recorded);
        facts.storedHere = row.storedHere;
        facts.storedFolder = VnString(row.stored);
        facts.own = VnString(row.own);
        facts.recordedIsRegistered = row.recordedIsRegistered;
        facts.registered = VnString(row.registered);
        const LaunchFolderChoice choice = ChooseLaunchFolder(facts);
        EXPECT_EQ(W(choice.folder), std::wstring(row.folder));
        EXPECT_EQ(W(choice.passedOverFolder), std::wstring(row.passedOver));
        EXPECT_EQ(static_cast<int>(choice.source), static_cast<int>(row.source));
    }
}
