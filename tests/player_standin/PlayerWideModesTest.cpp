// Fault modes that span the player's clients or its peers: one reply left
// unanswered over all clients, and a second player's window beside the first.
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

using namespace standin;

// The first "fmt1" the player gets goes unanswered, whichever client sends
// it; every later one, on that client or on another, is answered.
TEST(PlayerWideModes, NoReplyOnceLeavesOnlyThePlayersFirstMessageUnanswered)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--no-reply-once", L"fmt1"}));
    PipeClient first;
    ASSERT_TRUE(first.Connect());
    ASSERT_EQ(first.Exchange(StartMessage()), 1);
    EXPECT_EQ(first.Exchange(FormatMessage(44100, 32, 2), 500), -1) << "the first format was answered";
    EXPECT_TRUE(player.WaitForLog("client 1: fmt1 left unanswered (once)", 2000)) << player.Log();
    EXPECT_EQ(first.Exchange(FormatMessage(44100, 32, 2)), 1) << "the same client's next format";
    PipeClient second;
    ASSERT_TRUE(second.Connect());
    ASSERT_EQ(second.Exchange(StartMessage()), 1);
    EXPECT_EQ(second.Exchange(FormatMessage(48000, 32, 2)), 1) << "another client's first format";
    EXPECT_EQ(player.CountLog("left unanswered"), 1);
}

// With --beside-player a second player starts while the first one's window
// exists, and shows a window of the class too; without it, it ends at once.
TEST(PlayerWideModes, BesidePlayerStartsASecondWindowOfTheClass)
{
    PlayerProcess first;
    ASSERT_TRUE(first.Start());
    PlayerProcess second;
    ASSERT_TRUE(second.Start({L"--beside-player", L"--pipe-delay-ms", L"60000"}, "window: "));
    EXPECT_TRUE(second.Running());
    int windows = 0;
    for (HWND window = FindWindowExW(nullptr, nullptr, L"QDFrame", nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, L"QDFrame", nullptr))
        ++windows;
    EXPECT_EQ(windows, 2);
    // Its pipe is a minute away: a client meets the first player's.
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    ULONG server = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client.Get(), &server));
    EXPECT_EQ(server, first.Pid());
}
