// The system's users of the tools interface with the real stand-in module
// loaded, and again with it absent: logging, the window lookup, the
// case-insensitive replace and the temporary-folder setting.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/LoadedTools.h"
#include "foundation/VnFileSystem.h"
#include "foundation/VnLog.h"
#include "foundation/VnString.h"
#include "player/PlayerContract.h"
#include "player/ProcessRecord.h"
#include "player/ProductModules.h"
#include "player/WindowSearch.h"
#include "tests/player/delivery/ChannelSupport.h"
#include "tests/player/delivery/PlayerSupport.h"

using namespace delivery_test;

namespace
{
// Runs `check` once with the stand-in loaded (and its product information set
// up) and once without any tools module; the process record's module folder
// points at an empty folder meanwhile, so nothing loads the module on request.
class ToolsUsers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lookup tests search by window class. A real player window on the desktop would be
        // found in place of the test's own, so the test does not run beside one.
        ASSERT_EQ(FindWindowW(player_contract::kMainWindowClass, nullptr), nullptr);
        ASSERT_EQ(GetProcessRecord().GetMainWindow(), nullptr);
        // Both folders are copied before the module folder is replaced in the next step.
        savedModules_ = GetProcessRecord().GetModuleFolder().c_str();
        savedInstall_ = GetProcessRecord().GetInstallFolder().c_str();
        SetInstallFolder(VnString(empty_.Path().c_str()), true, false);
        // The modules go first, then the published interface is cleared, so every test begins
        // without any tools module.
        UnloadProductModules(false);
        VnSetLoadedTools(nullptr);
    }
    void TearDown() override
    {
        // Unloads before the real module folder is back, so nothing can be loaded from it in
        // between.
        UnloadProductModules(false);
        SetInstallFolder(VnString(savedModules_.c_str()), true, false);
        SetInstallFolder(VnString(savedInstall_.c_str()), false, false);
    }

    // A member, so the folder exists until after TearDown, for as long as the process record may
    // point to it.
    ScratchFolder empty_{L"nomodules"};
    std::wstring savedModules_;
    std::wstring savedInstall_;
};
} // namespace

TEST_F(ToolsUsers, LogLinesReachTheLoggerOnlyWhileTheModuleIsLoaded)
{
    {
        // The block limits the module's life; the second half of the test needs it gone.
        LoadedToolsModule tools;
        ASSERT_TRUE(tools.Loaded());
        LogMessage(L"ToolsUsers::Log", L"value %d of %s", {42, L"forty-two"});
        const auto lines = ReadLines(tools.LogPath());
        ASSERT_FALSE(lines.empty());
        // Only the part with the category and the finished text is compared, so the logger is free
        // to put something in front of it.
        EXPECT_NE(lines.back().find(L"ToolsUsers::Log: value 42 of forty-two"), std::wstring::npos);
    }
    ScratchFolder folder(L"nolog");
    const std::wstring log = folder.Path() + L"tools.log";
    // Names a new log file, so that a logger still in place would have somewhere to write and
    // would give itself away.
    ScopedEnvironment target(L"VN_TOOLS_LOG", log.c_str());
    LogMessage(L"ToolsUsers::Log", L"dropped");
    { VnTimedLog scope("ToolsUsers::Scope"); }
    // The file must not even exist, which covers both the plain message and the timed scope before
    // it.
    EXPECT_FALSE(FileExists(log)) << "nothing is written without the module";
}

TEST_F(ToolsUsers, WindowLookupAsksTheProductForItsExecutable)
{
    FakePlayerWindow impostor; // a "QDFrame" window of this test program
    ASSERT_NE(impostor.Handle(), nullptr);
    EXPECT_EQ(FindTopLevelWindow(player_contract::kMainWindowClass), impostor.Handle())
        << "without the module the class alone decides";
    {
        LoadedToolsModule tools;
        ASSERT_TRUE(tools.Loaded());
        // The window from above is still open. Only the module has been added, so the module alone
        // turns the same search from a hit into a miss.
        EXPECT_EQ(FindTopLevelWindow(player_contract::kMainWindowClass), nullptr)
            << "with it the window must belong to \"Calyx 32.exe\"";
    }
}

TEST_F(ToolsUsers, WindowLookupFindsTheReferencePlayerThroughTheProduct)
{
    // The counterpart to the test before: here the window belongs to the reference player, so the
    // search has to accept it with the module loaded.
    ReferencePlayer player;
    ASSERT_TRUE(player.Start());
    LoadedToolsModule tools;
    ASSERT_TRUE(tools.Loaded());
    EXPECT_EQ(FindTopLevelWindow(player_contract::kMainWindowClass), player.Window());
}

TEST_F(ToolsUsers, CaseInsensitiveReplaceUsesTheTextService)
{
    // Builds a new text on each call, because Replace changes the string in place. The false asks
    // for a search that ignores case; the result is the number of replacements and the text after
    // them.
    auto replace = [] {
        VnString text(L"Hello World, hello world");
        const int count = text.Replace(L"WORLD", L"there", false);
        return std::make_pair(count, std::wstring(text.c_str()));
    };
    {
        LoadedToolsModule tools;
        ASSERT_TRUE(tools.Loaded());
        // "WORLD" matches both "World" and "world", so two replacements are made.
        EXPECT_EQ(replace(), std::make_pair(2, std::wstring(L"Hello there, hello there")));
    }
    // The exact search finds "WORLD" nowhere in the text, so the count is 0 and the text stays as
    // it was, although the call still asks to ignore case.
    EXPECT_EQ(replace(), std::make_pair(0, std::wstring(L"Hello World, hello world")))
        << "without the module the search is exact";
}

TEST_F(ToolsUsers, TemporaryFolderFollowsTheModulesSetting)
{
    ScratchFolder settings(L"settings");
    const std::wstring ini = settings.Path() + L"tools.ini";
    const std::wstring custom = settings.Path() + L"Custom";
    // The setting is written, and the variable naming its file is set, before the module is
    // loaded.
    ASSERT_TRUE(WritePrivateProfileStringW(tools_interface::kPropertiesStore,
                                           L"File Location - Temp Location", custom.c_str(),
                                           ini.c_str()));
    ScopedEnvironment source(L"VN_TOOLS_INI", ini.c_str());
    {
        LoadedToolsModule tools;
        ASSERT_TRUE(tools.Loaded());
        // The configured folder is used as the base only: the function adds its own subfolder and
        // a closing backslash.
        EXPECT_EQ(std::wstring(GetTempFolder().c_str()), custom + L"\\Vantor\\");
    }
    // The settings file and its variable are still there, so only the missing module can cause the
    // change. Just a part of the path is compared because its beginning depends on the machine and
    // the user.
    EXPECT_NE(std::wstring(GetTempFolder().c_str()).find(L"\\Vantor\\Generic\\Temp\\"), std::wstring::npos)
        << "without the module the default location is used";
    // Asking for the temporary folder may have tried to load the module, so the slot is checked to
    // show that the result above came without it.
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), nullptr)
        << "nothing could be loaded from the empty module folder";
}
