// The player's life: its main window exists exactly while it runs, and every
// way of ending it leaves finished capture files behind.
#include "tests/player_standin/PlayerHarness.h"

#include "player/PlayerContract.h"

#include <gtest/gtest.h>

using namespace standin;

namespace
{
// Leaves a stream of `blocks` 64-frame stereo blocks open on `client`.
void OpenStream(PipeClient& client, int blocks)
{
    // A failing ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(client.Exchange(StartMessage()), 1);
    ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
    // Each block has to be answered with 1 before the next one is sent, so on a clean return the
    // player has acknowledged all `blocks` of them.
    for (int i = 0; i < blocks; ++i)
        ASSERT_EQ(client.Exchange(DataMessage(Pattern(64, 2, static_cast<uint32_t>(i)))), 1);
}

void ExpectFrames(const std::wstring& path, uint32_t frames)
{
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadWav(path, wav, why)) << why;
    // The samples of both channels are counted here but whole frames in the fact value: 256 frames
    // mean 512 samples and a fact count of 256.
    EXPECT_EQ(wav.samples.size(), frames * 2u);
    EXPECT_EQ(wav.factFrames, frames);
}
} // namespace

TEST(PlayerLifecycle, MainWindowIsATopLevelQDFrameOfThePlayerProcess)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start());
    HWND window = FindPlayerWindow();
    ASSERT_NE(window, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    EXPECT_EQ(pid, player.Pid());
    // For a top-level window GA_PARENT yields the desktop window; a child window would yield its
    // own parent.
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    EXPECT_STREQ(className, player_contract::kMainWindowClass);
}

TEST(PlayerLifecycle, EveryWayOfEndingFinalisesTheCaptures)
{
    struct Case
    {
        const char* how;
        std::vector<std::wstring> switches;
        // A plain function pointer, so the lambdas below cannot capture anything; that is why the
        // event's name is spelled out again inside one of them.
        void (*end)(PlayerProcess&, HWND);
        const char* reason;
    };
    // The time limit case has an empty `end`: the player must stop by itself, and the stream has
    // to be complete before its 1200 ms run out.
    const Case cases[] = {
        {"WM_CLOSE", {}, [](PlayerProcess&, HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }, "quit: WM_CLOSE"},
        {"quit event",
         {L"--quit-event", L"refplayer-test-quit"},
         [](PlayerProcess&, HWND) {
             // OpenEventW never creates an event, so a null handle means none of that name exists
             // while the player runs.
             HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"refplayer-test-quit");
             ASSERT_NE(event, nullptr);
             SetEvent(event);
             CloseHandle(event);
         },
         "quit: quit-event"},
        {"time limit", {L"--exit-after-ms", L"1200"}, [](PlayerProcess&, HWND) {}, "quit: exit-after-ms"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.how);
        PlayerProcess player;
        std::vector<std::wstring> switches = c.switches;
        switches.push_back(L"--immediate");
        ASSERT_TRUE(player.Start(switches));
        HWND window = FindPlayerWindow();
        ASSERT_NE(window, nullptr);
        // Lives until the end of the iteration, so the client object is not destroyed before the
        // player has exited and its capture has been checked.
        PipeClient client;
        OpenStream(client, 4);
        c.end(player, window);
        // Starts at a value other than the expected 0, so the check below cannot pass on an exit
        // code that was never filled in.
        DWORD exitCode = 99;
        ASSERT_TRUE(player.WaitExit(5000, exitCode));
        EXPECT_EQ(exitCode, 0u);
        EXPECT_FALSE(IsWindow(window));
        std::string log = player.Log();
        EXPECT_NE(log.find(c.reason), std::string::npos);
        // The window goes last: after the capture was finalised.
        size_t closed = log.find("wav: closed client=1 capture=1 frames=256 blocks=4");
        EXPECT_NE(closed, std::string::npos);
        EXPECT_LT(closed, log.find("exit: code=0"));
        // Four blocks of 64 frames give the 256 frames expected both in the log line and in the
        // file.
        ExpectFrames(player.WavPath(1, 1), 256);
    }
}

TEST(PlayerLifecycle, SecondPlayerLeavesTheFirstAlone)
{
    PlayerProcess first;
    ASSERT_TRUE(first.Start());
    HWND window = FindPlayerWindow();
    PlayerProcess second;
    ASSERT_TRUE(second.Start({}, ""));
    DWORD exitCode = 0;
    ASSERT_TRUE(second.WaitExit(5000, exitCode));
    // A player that finds another one running ends with 2, which tells it apart from the 1 for bad
    // switches.
    EXPECT_EQ(exitCode, 2u);
    EXPECT_EQ(FindPlayerWindow(), window);
    // Connects only after the second player has exited, so the answer shows that the first still
    // serves its pipe.
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Exchange(StartMessage()), 1);
    EXPECT_TRUE(second.WaitForLog("error: another player is running"));
}

TEST(PlayerLifecycle, BadSwitchesEndAtOnceWithoutAWindow)
{
    // Each entry is a whole command line handed to StartRaw, so a switch and its value share one
    // string.
    const wchar_t* cases[] = {L"--bogus", L"--latency-ms 10001", L"--latency-ms", L"--delay-reply data",
                              L"--no-reply fmt2", L"--exit-after-blocks 0", L"--immediate=1",
                              L"--late-data-reply 0:100", L"--late-data-reply 3", L"--stop-reading-after x"};
    for (const wchar_t* arguments : cases)
    {
        SCOPED_TRACE(Narrow(arguments));
        PlayerProcess player;
        ASSERT_TRUE(player.StartRaw(arguments));
        DWORD exitCode = 0;
        ASSERT_TRUE(player.WaitExit(5000, exitCode));
        EXPECT_EQ(exitCode, 1u);
    }
    EXPECT_EQ(FindPlayerWindow(), nullptr);
}

TEST(PlayerLifecycle, CommandLineArgumentIsLoggedAndSwitchesComeFromTheEnvironment)
{
    // Started the way the delivery side starts a player that is not running:
    // the command line is the whole argument text, unquoted.
    ScratchFolder scratch;
    std::wstring log = scratch.File(L"env.log");
    // A child process gets its copy of the environment when it is created, so the variable must be
    // set before StartRaw.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VN_REFPLAYER_ARGS", (L"--no-wav --log \"" + log + L"\"").c_str()));
    PlayerProcess player;
    bool started = player.StartRaw(L"/PlayReplace x y");
    // Cleared before `started` is asserted, because a failing ASSERT would leave the test and the
    // variable would reach players started later.
    SetEnvironmentVariableW(L"VN_REFPLAYER_ARGS", nullptr);
    ASSERT_TRUE(started);
    // The player's log is the one named in the environment.
    HWND window = nullptr;
    for (int i = 0; i < 500 && window == nullptr; ++i, Sleep(10))
        window = FindPlayerWindow();
    ASSERT_NE(window, nullptr);
    std::string text;
    // Tries up to 500 times, 10 ms apart. The Sleep sits in the loop head, so `continue` waits as
    // well.
    for (int i = 0; i < 500 && text.find("argument: ") == std::string::npos; ++i, Sleep(10))
    {
        // Sharing write access lets the log be opened while the player still holds it open for
        // writing.
        HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char buffer[4096];
        DWORD got = 0;
        ReadFile(file, buffer, sizeof buffer, &got, nullptr);
        CloseHandle(file);
        // Every attempt reads from the start of the file and replaces the text, so the argument
        // line must lie within the first 4096 bytes.
        text.assign(buffer, got);
    }
    EXPECT_NE(text.find("argument: /PlayReplace x y\r\n"), std::string::npos) << text;
    player.Terminate();
}

TEST(PlayerLifecycle, KilledPlayerLeavesEveryAnsweredBlockOnDisk)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    PipeClient client;
    OpenStream(client, 5);
    player.Terminate();
    EXPECT_EQ(FindPlayerWindow(), nullptr);
    EXPECT_EQ(player.CountLog("wav: closed"), 0) << "it had no chance to finalise";
    // All five blocks were answered before the kill, so 320 frames must be in the file, and its
    // fact count must say so without any closing step.
    ExpectFrames(player.WavPath(1, 1), 5 * 64);
}
