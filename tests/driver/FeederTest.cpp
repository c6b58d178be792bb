// The link to the player's audio input server against the reference player:
// the search, the single launch, the start-of-link exchange and its refusals,
// the pipe that must belong to the player, and the end of the link.
#include "link/CIPCLivePluginFeeder.h"

#include "foundation/LoadedTools.h"
#include "player/PlayerContract.h"
#include "player/ProductModules.h"
#include "foundation/ToolsInterface.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FeederTest : public ::testing::Test
{
protected:
    FeederTest() : feeder(VnString(player_contract::kAudioInputServerName)) {}
    void TearDown() override
    {
        feeder.Disconnect();
        EndPlayersByWindow();
    }
    CIPCLivePluginFeeder feeder;
};
} // namespace

TEST_F(FeederTest, RunningPlayerIsLinkedOnceWithItsHandshakeValues)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--latency-ms", L"80", L"--zone", L"-2.9"}));
    EXPECT_DOUBLE_EQ(feeder.TargetLatencyMs(), 50.0);
    EXPECT_EQ(feeder.Zone(), -10000);

    ASSERT_TRUE(feeder.Connect());
    ASSERT_TRUE(feeder.IsLinked());
    EXPECT_DOUBLE_EQ(feeder.TargetLatencyMs(), 80.0);
    EXPECT_EQ(feeder.Zone(), -2) << "the zone is truncated toward zero";
    ASSERT_NE(feeder.process, nullptr);
    EXPECT_EQ(GetProcessId(feeder.process), player.Pid());
    // Opened for waiting and querying only: it cannot end the player.
    EXPECT_FALSE(TerminateProcess(feeder.process, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(feeder.IsPipeBroken());

    // Linked: no second search, no second start of link.
    ASSERT_TRUE(feeder.Connect());
    ASSERT_TRUE(player.WaitForLog("strt version=2 flag=0 -> result=1"));
    Sleep(100);
    EXPECT_EQ(player.CountLog("strt"), 1);
    EXPECT_EQ(player.CountLog("connected"), 1);

    feeder.Disconnect();
    EXPECT_FALSE(feeder.IsLinked());
    EXPECT_EQ(feeder.process, nullptr);
    EXPECT_TRUE(player.WaitForLog("client 1: stop"));
    EXPECT_TRUE(player.Running()) << "ending the link leaves the player running";

    // Unlinked again: the next Connect is a fresh one.
    ASSERT_TRUE(feeder.Connect());
    EXPECT_TRUE(player.WaitForLog("client 2: strt version=2 flag=0 -> result=1"));
}

TEST_F(FeederTest, RefusedStartOfLinkFailsAndEndsTheLink)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
    };
    const Case cases[] = {
        {"version 1", {L"--strt-version", L"1"}},
        {"version 3", {L"--strt-version", L"3"}},
        {"not XML", {L"--garbage-reply", L"strt"}},
        {"longer than 16 KiB", {L"--oversized-reply", L"strt:20000"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        EXPECT_FALSE(feeder.Connect());
        EXPECT_FALSE(feeder.IsLinked());
        EXPECT_EQ(feeder.process, nullptr);
        // The handshake values are only taken from an accepted reply.
        EXPECT_DOUBLE_EQ(feeder.TargetLatencyMs(), 50.0);
        EXPECT_EQ(feeder.Zone(), -10000);
        // The player was found, so the link told it that the stream is over.
        EXPECT_TRUE(player.WaitForLog("client 1: stop"));
        EXPECT_TRUE(player.WaitForLog("client 1: closed"));
        EXPECT_TRUE(player.Running());
    }
}

TEST_F(FeederTest, PipeOfAnotherProcessIsNotTakenForThePlayers)
{
    // The player's window exists, its pipe does not yet; this process holds
    // a pipe of the same name and would accept the start of link.
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--pipe-delay-ms", L"60000"}, "window:"));
    SquatterPipe squatter;
    ASSERT_TRUE(squatter.Created());

    EXPECT_FALSE(feeder.Connect());
    EXPECT_FALSE(feeder.IsLinked());
    EXPECT_EQ(feeder.process, nullptr);
    ASSERT_TRUE(squatter.WaitClientGone(5000));
    EXPECT_TRUE(squatter.ClientConnected());
    EXPECT_EQ(squatter.BytesReceived(), 0u) << "nothing may be written to a squatter";
}

TEST_F(FeederTest, MissingPlayerIsLaunchedOnceThenTheSearchEndsAfterTenSeconds)
{
    RecorderInstall install;
    ASSERT_TRUE(install.Ready());
    InstallFolderScope folder(install.Folder());
    ASSERT_EQ(PlayerWindowProcessId(), 0u);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(feeder.Connect());
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 9.9);
    EXPECT_LT(seconds, 13.0);
    EXPECT_EQ(install.Launches(), "launch args=[]\n") << "one launch, without arguments";
    EXPECT_FALSE(feeder.IsLinked());
    EXPECT_EQ(feeder.process, nullptr);
}

TEST_F(FeederTest, WithoutAnInstallFolderNothingIsLaunchedFromTheCurrentFolder)
{
    // This test runs in the build's program folder, where "Calyx 32.exe"
    // lies: a bare name handed to the shell would start it.
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_TRUE(standin::FileExists(std::wstring(current) + L"\\" + player_contract::kExecutableName));
    InstallFolderScope folder(L"");

    EXPECT_FALSE(feeder.Connect());
    EXPECT_EQ(PlayerWindowProcessId(), 0u) << "a player was started from the current folder";
    EXPECT_EQ(EndPlayersByWindow(), 0);
}

TEST_F(FeederTest, PlayerLaunchedFromTheInstallFolderIsLinked)
{
    standin::ScratchFolder scratch;
    const std::wstring log = scratch.File(L"player.log");
    // The link starts the player without arguments; its switches come from the environment.
    EnvironmentScope arguments(L"VN_REFPLAYER_ARGS", L"--log \"" + log + L"\" --no-wav");
    InstallFolderScope folder(TestFolder());
    ASSERT_EQ(PlayerWindowProcessId(), 0u);

    ASSERT_TRUE(feeder.Connect());
    const DWORD launched = PlayerWindowProcessId();
    ASSERT_NE(launched, 0u);
    EXPECT_EQ(GetProcessId(feeder.process), launched);

    feeder.Disconnect();
    EXPECT_EQ(EndPlayersByWindow(), 1) << "the link never ends the player it started";
}

TEST_F(FeederTest, PipeBrokenOnlyOnceThePlayerHasGone)
{
    EXPECT_FALSE(feeder.IsPipeBroken()) << "no connection";
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    ASSERT_TRUE(feeder.Connect());
    EXPECT_FALSE(feeder.IsPipeBroken());
    player.Terminate();
    EXPECT_TRUE(feeder.IsPipeBroken());
    // Still linked: only Disconnect ends the link.
    EXPECT_TRUE(feeder.Connect());
}

TEST_F(FeederTest, EndOfLinkAsksThePlayerToStopPlaybackThroughTheToolsModule)
{
    // Inside a host the tools module is absent and the command goes nowhere;
    // where it is loaded, the player receives it after the stop message.
    standin::ScratchFolder scratch;
    EnvironmentScope toolsLog(L"VN_TOOLS_LOG", scratch.File(L"tools.log"));
    EnvironmentScope userData(L"VN_TOOLS_USERDATA", scratch.Path() + L"\\");
    struct Unload
    {
        ~Unload() { UnloadProductModules(false); }
    } unload;
    ASSERT_TRUE(LoadToolsModule(VnString((TestFolder() + L"\\").c_str())));
    IVnProductInfo* info = VnLoadedTools()->GetProductInfo(true);
    ASSERT_NE(info, nullptr);
    BSTR error = SysAllocString(L"");
    ASSERT_TRUE(info->Initialize(L"", &error, 0, 0));
    SysFreeString(error);

    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        bool linked;
    };
    const Case cases[] = {
        {"linked, then ended", {}, true},
        {"start of link refused", {L"--strt-version", L"1"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        ASSERT_TRUE(player.Start(c.switches));
        EXPECT_EQ(feeder.Connect(), c.linked);
        feeder.Disconnect();
        ASSERT_TRUE(player.WaitForLog("command: /CXWS/v1/Playback/Stop"));
        const std::string log = player.Log();
        EXPECT_LT(log.find("client 1: stop"), log.find("command: /CXWS/v1/Playback/Stop"));
        EXPECT_EQ(player.CountLog("command:"), 1);
    }
}

TEST_F(FeederTest, EndOfLinkToAPlayerThatHasQuitStartsNoPlayer)
{
    // The command line starts a player that does not run before it hands
    // the command over: the end of a link to a player the user closed must
    // not bring it back.
    standin::ScratchFolder scratch;
    EnvironmentScope toolsLog(L"VN_TOOLS_LOG", scratch.File(L"tools.log"));
    EnvironmentScope userData(L"VN_TOOLS_USERDATA", scratch.Path() + L"\\");
    EnvironmentScope arguments(L"VN_REFPLAYER_ARGS", L"--no-wav");
    InstallFolderScope folder(TestFolder());
    struct Unload
    {
        ~Unload() { UnloadProductModules(false); }
    } unload;
    ASSERT_TRUE(LoadToolsModule(VnString((TestFolder() + L"\\").c_str())));
    IVnProductInfo* info = VnLoadedTools()->GetProductInfo(true);
    ASSERT_NE(info, nullptr);
    BSTR error = SysAllocString(L"");
    ASSERT_TRUE(info->Initialize(L"", &error, 0, 0));
    SysFreeString(error);

    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    ASSERT_TRUE(feeder.Connect());
    player.Terminate();
    feeder.Disconnect();
    EXPECT_FALSE(feeder.IsLinked());
    EXPECT_EQ(PlayerWindowProcessId(), 0u) << "the end of the link started the player again";
    EXPECT_EQ(EndPlayersByWindow(), 0);
}
