// Where the player is installed, read from real installation keys in the
// registry in their order of preference.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "player/ProcessRecord.h"

using namespace player_test;

namespace
{
// One entry to be written under the installations key. An empty optional stands for an entry that
// has no path at all, which differs from an entry whose path is an empty string.
struct Installation
{
    std::wstring name;
    std::optional<std::wstring> path;
};

// Each test fills the registry key through List and then calls Locate, which stores its answer in
// the record shared by the whole process. keep_ is declared first, so it is built before the
// registry is touched and destroyed after everything else.
class InstallFolderLookup : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running. Without a record every folder reads
    // as empty, and the cases that expect an empty folder would pass for the wrong reason.
    void SetUp() override
    {
        ASSERT_TRUE(installations_.Ok());
        ASSERT_NE(GetProcessRecord().Record(), nullptr);
    }

    void List(const std::vector<Installation>& list, const std::wstring& defaultName)
    {
        // Entries of the previous case have to go first, or an old holder could win over the new
        // list.
        installations_.Reset();
        for (const Installation& i : list)
            installations_.Add(i.name, i.path ? i.path->c_str() : nullptr);
        if (!defaultName.empty())
            installations_.SetDefault(defaultName);
    }

    // The lookup returns nothing itself, so the result is read back from the record. A lookup that
    // finds nothing must therefore overwrite the stored folder, or the answer of the preceding
    // case would show up here.
    static std::wstring Locate(const wchar_t* preferredName = L"")
    {
        LocateInstallFolder(VnString(preferredName), true, false);
        return W(GetProcessRecord().GetInstallFolder());
    }

    RecordSnapshot keep_;
    ScopedInstallations installations_;
    // The executable lies in bin_ and so also below parent_; an installation at either path holds
    // it.
    const std::wstring bin_ = BinFolder();
    const std::wstring parent_ = ParentFolder(BinFolder());
};
} // namespace

TEST_F(InstallFolderLookup, OrderOfPreference)
{
    struct Case
    {
        const char* what;
        std::vector<Installation> list;
        std::wstring defaultName;
        std::wstring expected;
    };
    // An empty expected folder means that nothing was chosen. The stored text follows the
    // registry's spelling, so the upper-case path comes back in upper case. The two rows that mix
    // a holder with a default put the holder once after and once before it, and it wins both
    // times.
    const Case cases[] = {
        {"the installation that holds the executable",
         {{L"Elsewhere", L"C:\\Elsewhere\\"}, {L"Player", parent_}}, L"", parent_},
        {"the default installation when none holds the executable",
         {{L"Alpha", L"C:\\Alpha\\"}, {L"Beta", L"C:\\Beta\\"}}, L"Beta", L"C:\\Beta\\"},
        {"a later holder replaces the default",
         {{L"A Default", L"C:\\Default\\"}, {L"B Holder", parent_}}, L"A Default", parent_},
        {"a holder before the default wins",
         {{L"A Holder", parent_}, {L"B Default", L"C:\\Default\\"}}, L"B Default", parent_},
        {"the path is compared without regard to case", {{L"Player", Uppered(parent_)}}, L"",
         Uppered(parent_)},
        {"a path without backslash is stored with one", {{L"Alpha", L"C:\\Alpha"}}, L"Alpha",
         L"C:\\Alpha\\"},
        {"a folder longer than the executable's is no holder", {{L"Deeper", bin_ + L"deeper\\"}},
         L"", L""},
        {"an installation without a path is passed over",
         {{L"A No Path", std::nullopt}, {L"B Other", L"C:\\Other\\"}}, L"A No Path", L""},
        {"a default that names nothing listed", {{L"Alpha", L"C:\\Alpha\\"}}, L"Missing", L""},
        {"no match and no default", {{L"Alpha", L"C:\\Alpha\\"}}, L"", L""},
        {"an empty installations key", {}, L"", L""},
    };
    for (const Case& c : cases)
    {
        List(c.list, c.defaultName);
        EXPECT_EQ(Locate(), c.expected) << c.what;
    }

    // Here the key itself cannot be opened, unlike the last row above, where it exists and lists
    // nothing.
    installations_.RemoveKey();
    EXPECT_EQ(Locate(), L"") << "no installations key at all";
}

// Nesting depth does not count: with several holders the first one met wins, even if a later one
// lies closer to the executable.
TEST_F(InstallFolderLookup, FirstEnumeratedHolderWinsAmongSeveral)
{
    const std::vector<std::pair<std::wstring, std::wstring>> layouts[] = {
        {{L"A Outer", parent_}, {L"B Inner", bin_}},
        {{L"A Inner", bin_}, {L"B Outer", parent_}},
        {{L"A Top", ParentFolder(parent_)}, {L"B Outer", parent_}, {L"C Inner", bin_}},
    };
    for (const auto& layout : layouts)
    {
        std::vector<Installation> list;
        for (const auto& [name, path] : layout)
            list.push_back({name, path});
        List(list, L"");
        // The registry promises no order for its subkeys, so the test asks for the actual order
        // and derives the expected path from it.
        const std::vector<std::wstring> order = installations_.EnumerationOrder();
        ASSERT_EQ(order.size(), layout.size());
        std::wstring expected;
        for (const auto& [name, path] : layout)
            if (name == order.front())
                expected = path;
        ASSERT_FALSE(expected.empty()) << "the first enumerated name is one of those listed";
        EXPECT_EQ(Locate(), expected) << "first enumerated: " << order.front().size();
    }
}

TEST_F(InstallFolderLookup, PreferredNameIsMatchedExactlyAndAlone)
{
    // Alpha is both the holder and the default, so it would win any lookup without a name. Getting
    // Beta, or nothing, shows that a given name sets both aside.
    List({{L"Alpha", parent_}, {L"Beta", L"C:\\Beta\\"}}, L"Alpha");
    EXPECT_EQ(Locate(L"Beta"), L"C:\\Beta\\");
    EXPECT_EQ(Locate(L"beta"), L"") << "the name is compared with its case";
    EXPECT_EQ(Locate(L"Gamma"), L"") << "no fallback to the holder or the default";
}

TEST_F(InstallFolderLookup, InstallationThatHoldsTheModule)
{
    // A product module in a subfolder of its installation, as the driver sits.
    ScratchFolder scratch(L"module install");
    const std::wstring home = scratch.MakeFolder(L"Install B");
    const std::wstring drivers = scratch.MakeFolder(L"Install B\\Drivers");
    // The lookup goes by the path the module was loaded from, so the DLL has to be copied below
    // the installation.
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_record_peer.dll"), drivers + L"test_record_peer.dll"));

    struct Case
    {
        const char* what;
        std::vector<Installation> list;
        std::wstring expected;
    };
    const Case cases[] = {
        {"the installation that holds the module", {{L"Elsewhere", L"C:\\Elsewhere\\"}, {L"Module Home", home}}, home},
        // Each installation is asked for the executable and then for the
        // module before the next one is looked at.
        {"the module's installation enumerated first", {{L"A Module Home", home}, {L"B Player", parent_}}, home},
        {"the executable's installation enumerated first", {{L"A Player", parent_}, {L"B Module Home", home}}, parent_},
    };
    for (const Case& c : cases)
    {
        List(c.list, L"");
        // The lookup must run inside the DLL, as its own module is part of the search. The
        // executable stays the test program in each case.
        HMODULE module = LoadLibraryW((drivers + L"test_record_peer.dll").c_str());
        ASSERT_NE(module, nullptr);
        auto locate = reinterpret_cast<void(__cdecl*)()>(
            reinterpret_cast<void*>(GetProcAddress(module, "PeerLocateInstallFolder")));
        ASSERT_NE(locate, nullptr);
        locate();
        FreeLibrary(module);
        // The DLL is already unloaded, but the folder it stored is in the record that this
        // executable maps too.
        EXPECT_EQ(Lowered(W(GetProcessRecord().GetInstallFolder())), Lowered(c.expected)) << c.what;
    }
}
