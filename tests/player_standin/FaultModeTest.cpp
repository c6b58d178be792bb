// The player's misbehaving modes, as the driver's fault tests will meet them.
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace standin;

namespace
{
// The steady clock does not jump when the system time is set, so a measured delay cannot come out
// too short or negative for that reason.
double MillisecondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}
} // namespace

TEST(FaultModes, RepliesTakeTheShapeTheModeAsksFor)
{
    // Each row pairs the player's switches with the exchange that shows their effect. A failed
    // ASSERT inside a check leaves only that lambda, so the loop goes on with the following rows.
    struct Case
    {
        const char* name;
        std::vector<std::wstring> switches;
        std::function<void(PipeClient&)> check;
    };
    const Case cases[] = {
        {"reject format", {L"--reject-format"},
         [](PipeClient& client) {
             // The start still succeeds, which shows that the refusal concerns the format alone.
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             EXPECT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 0);
             EXPECT_EQ(client.Exchange(DataMessage({1, 2})), 0) << "no stream without a format";
         }},
        {"wrong version", {L"--strt-version", L"3"},
         [](PipeClient& client) {
             ASSERT_TRUE(client.Send(StartMessage()));
             std::string reply;
             ASSERT_TRUE(client.Receive(reply));
             auto items = ParseReply(reply);
             ASSERT_TRUE(items.has_value());
             // The result stays 1, so a driver can notice the mismatch only by reading the version
             // item.
             EXPECT_EQ((*items)["Result"], "1");
             EXPECT_EQ((*items)["Version"], "3");
         }},
        {"garbage", {L"--garbage-reply", L"strt"},
         [](PipeClient& client) {
             ASSERT_TRUE(client.Send(StartMessage()));
             std::string reply;
             ASSERT_TRUE(client.Receive(reply));
             // Checked first, because an empty reply would fail to parse as well and would pass
             // for garbage.
             ASSERT_FALSE(reply.empty());
             EXPECT_FALSE(ParseReply(reply).has_value());
             EXPECT_EQ(reply.find('<'), std::string::npos) << "no XML at all";
             EXPECT_EQ(reply.find('\0'), std::string::npos);
         }},
        {"oversized by one byte", {L"--oversized-reply", L"fmt1:16385"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             ASSERT_TRUE(client.Send(FormatMessage(44100, 32, 2)));
             std::string head, rest;
             DWORD error = 0;
             // The reply is 16385 bytes long and the read takes 16384. In message mode such a read
             // fails with ERROR_MORE_DATA but still delivers what fits, and the next read returns
             // the one byte left.
             EXPECT_FALSE(client.Receive(head, 5000, 16384, &error)) << "a 16384-byte read cannot take it";
             EXPECT_EQ(error, static_cast<DWORD>(ERROR_MORE_DATA));
             EXPECT_EQ(head.size(), 16384u);
             ASSERT_TRUE(client.Receive(rest));
             EXPECT_EQ(rest.size(), 1u);
             auto items = ParseReply(head + rest);
             ASSERT_TRUE(items.has_value()) << "still a valid reply when read whole";
             EXPECT_EQ((*items)["Result"], "1");
         }},
        {"oversized by default", {L"--oversized-reply", L"strt"},
         [](PipeClient& client) {
             ASSERT_TRUE(client.Send(StartMessage()));
             std::string reply;
             // 20000 bytes is the length used when the switch names no size. It is over the 16384
             // of the row above, so the helper that reads a whole message is used.
             ASSERT_TRUE(client.ReceiveWhole(reply));
             EXPECT_EQ(reply.size(), 20000u);
             auto items = ParseReply(reply);
             ASSERT_TRUE(items.has_value());
             EXPECT_EQ((*items)["Version"], "2");
         }},
        {"reject format after the first", {L"--reject-format-after", L"1"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             EXPECT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
             EXPECT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 0);
             // A different rate is refused too, so the refusal depends on how many formats came
             // before and not on a repeated one.
             EXPECT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 0);
         }},
        {"late reply to the second data block", {L"--late-data-reply", L"2:400"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
             // Only the second of three blocks is delayed, by 400 ms. The others must stay under
             // 300 ms, clearly below that delay, and 390 allows for timer rounding.
             double took[3] = {};
             for (uint32_t block = 0; block < 3; ++block)
             {
                 const auto begin = std::chrono::steady_clock::now();
                 EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, block))), 1);
                 took[block] = MillisecondsSince(begin);
             }
             EXPECT_LT(took[0], 300.0);
             EXPECT_GE(took[1], 390.0);
             EXPECT_LT(took[2], 300.0);
         }},
        {"reading stops after the first data block", {L"--stop-reading-after", L"1"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
             EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, 1))), 1);
             // The send succeeds because the pipe's buffer takes the message, so the driver
             // notices nothing until the reply fails to come.
             ASSERT_TRUE(client.Send(DataMessage(Pattern(64, 2, 2))));
             std::string reply;
             EXPECT_FALSE(client.Receive(reply, 400)) << "the second block is never read";
         }},
        {"an unasked reply after the second data block", {L"--extra-data-reply", L"2"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
             EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, 1))), 1);
             std::string reply;
             EXPECT_FALSE(client.Receive(reply, 300)) << "nothing unasked after the first block";
             EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, 2))), 1);
             // The extra reply has to be read before the next exchange, which would otherwise take
             // it for the answer to the third block and leave each later reply one behind.
             ASSERT_TRUE(client.Receive(reply, 2000)) << "a second reply to the second block";
             auto items = ParseReply(reply);
             ASSERT_TRUE(items.has_value());
             EXPECT_EQ((*items)["Result"], "1");
             EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, 3))), 1);
             EXPECT_FALSE(client.Receive(reply, 300)) << "one reply to each later block";
         }},
        {"a pipe without buffer that is no longer read", {L"--pipe-buffer", L"0", L"--stop-reading-after", L"0"},
         [](PipeClient& client) {
             ASSERT_EQ(client.Exchange(StartMessage()), 1);
             ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
             // Even a header alone waits for a reader that never comes.
             const std::string stop = StopMessage();
             // The write is issued directly as an overlapped one, so the test can see that it
             // stays pending and can then withdraw it.
             OVERLAPPED overlapped{};
             overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             ASSERT_NE(overlapped.hEvent, nullptr);
             const BOOL done = WriteFile(client.Get(), stop.data(), static_cast<DWORD>(stop.size()), nullptr, &overlapped);
             const DWORD error = done ? ERROR_SUCCESS : GetLastError();
             // Without a pipe buffer a write completes only when the other end reads, so the
             // expected outcome is a pending write, not an error.
             EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
             EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 400), static_cast<DWORD>(WAIT_TIMEOUT));
             // Cancelling only requests the end of the write. The waiting GetOverlappedResult
             // makes sure it is over before the event is closed and before the message and the
             // OVERLAPPED, which are locals, go out of scope.
             CancelIoEx(client.Get(), &overlapped);
             DWORD written = 0;
             GetOverlappedResult(client.Get(), &overlapped, &written, TRUE);
             CloseHandle(overlapped.hEvent);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each row has a player of its own and no mode carries over.
        // The client is declared later and is therefore destroyed first.
        PlayerProcess player;
        std::vector<std::wstring> switches = c.switches;
        // The switch is added to a copy, as the table is const. It keeps the playback clock out of
        // the delays that the rows measure.
        switches.push_back(L"--immediate");
        ASSERT_TRUE(player.Start(switches));
        PipeClient client;
        ASSERT_TRUE(client.Connect());
        c.check(client);
        // Whatever the mode does to the client, the player itself has to survive it.
        EXPECT_TRUE(player.Running());
    }
}

TEST(FaultModes, MissingRepliesLeaveTheStreamRecorded)
{
    PlayerProcess player;
    // The same switch is given twice and both message kinds fall silent, so the second use adds to
    // the first. Formats are still answered.
    ASSERT_TRUE(player.Start({L"--no-reply", L"data", L"--no-reply", L"strt", L"--immediate"}));
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    std::string reply;
    ASSERT_TRUE(client.Send(StartMessage()));
    EXPECT_FALSE(client.Receive(reply, 300)) << "strt is not answered";
    // A format is refused before a successful start, so this result is the evidence that the
    // silent strt was processed.
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1) << "but it was taken";
    auto first = Pattern(64, 2, 1);
    auto second = Pattern(64, 2, 2);
    ASSERT_TRUE(client.Send(DataMessage(first)));
    EXPECT_FALSE(client.Receive(reply, 300));
    ASSERT_TRUE(client.Send(DataMessage(second)));
    ASSERT_TRUE(client.Send(StopMessage()));
    // The second block is sent although the first had no reply, and both are recorded: 2 blocks of
    // 64 frames are 128.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=128 blocks=2"));
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadWav(player.WavPath(1, 1), wav, why)) << why;
    // The file must hold the two blocks in the order they were sent.
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(wav.samples, first);
}

TEST(FaultModes, DelayedRepliesComeAfterTheirDelay)
{
    PlayerProcess player;
    // The delays are set for each message kind separately; the format exchange between them is not
    // timed.
    ASSERT_TRUE(player.Start({L"--delay-reply", L"strt:400", L"--delay-reply", L"data:300"}));
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Exchange(StartMessage()), 1);
    // 10 ms less than the configured 400, as timers and clocks round differently. The data check
    // below leaves the same margin.
    EXPECT_GE(MillisecondsSince(begin), 390.0);
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1);
    begin = std::chrono::steady_clock::now();
    // 64 frames would be answered at once by the clock: the stall decides.
    ASSERT_EQ(client.Exchange(DataMessage(Pattern(64, 2, 3))), 1);
    EXPECT_GE(MillisecondsSince(begin), 290.0);
}

TEST(FaultModes, ExitAfterBlocksAnswersThemThenEnds)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--exit-after-blocks", L"3", L"--immediate"}));
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(client.Exchange(StartMessage()), 1);
    ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
    // The third block, which triggers the end, must still be answered like the others.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(client.Exchange(DataMessage(Pattern(64, 2, i))), 1) << "block " << i;
    DWORD exitCode = 0;
    // The process is waited for before the pipe and window are checked, since both could still
    // exist while it is shutting down.
    ASSERT_TRUE(player.WaitExit(5000, exitCode));
    EXPECT_EQ(exitCode, 3u);
    EXPECT_FALSE(client.Send(DataMessage(Pattern(64, 2, 9)))) << "the server end is gone";
    EXPECT_EQ(FindPlayerWindow(), nullptr);
    WavFile wav;
    std::string why;
    // The client never sent a stop, so the capture has to be finished as part of the player's
    // exit. Three blocks of 64 stereo frames are 384 words.
    ASSERT_TRUE(ReadWav(player.WavPath(1, 1), wav, why)) << why;
    EXPECT_EQ(wav.samples.size(), 3u * 64 * 2);
}

TEST(FaultModes, BytePipeRefusesMessageReadsButStillSpeaks)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--byte-pipe"}));
    EXPECT_TRUE(player.WaitForLog("type=byte"));
    PipeClient client;
    DWORD error = 0;
    // The second argument asks for message reads, which Windows allows only on a pipe created with
    // message type.
    EXPECT_FALSE(client.Connect(2000, true, &error)) << "a byte-type pipe cannot be read in messages";
    // The error must not be the one for a missing pipe; otherwise the test would pass with no
    // server there at all.
    EXPECT_NE(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The same pipe is opened again without message reads, and an ordinary exchange works over it.
    ASSERT_TRUE(client.Connect(2000, false));
    ASSERT_TRUE(client.Send(StartMessage()));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    auto items = ParseReply(reply);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ((*items)["Result"], "1");
}

TEST(FaultModes, LatePipeAppearsAfterTheWindow)
{
    PlayerProcess player;
    // The second argument is the log text that Start waits for. Waiting for the window line
    // returns control while the pipe is still 1500 ms from being created.
    ASSERT_TRUE(player.Start({L"--pipe-delay-ms", L"1500"}, "window:"));
    EXPECT_NE(FindPlayerWindow(), nullptr);
    PipeClient client;
    DWORD error = 0;
    // A timeout of 0 means the client does not wait for the pipe to appear, so its absence is
    // reported right away.
    EXPECT_FALSE(client.Connect(0, true, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "no pipe yet";
    // 5000 ms comfortably covers the 1500 ms delay, so this attempt lasts until the pipe is there.
    ASSERT_TRUE(client.Connect(5000));
    EXPECT_TRUE(player.WaitForLog("pipe: listening"));
    EXPECT_EQ(client.Exchange(StartMessage()), 1);
}

TEST(FaultModes, StartupDelayHoldsBackTheWindow)
{
    PlayerProcess player;
    // Start returns on the first log line here, as waiting for the window would use up the very
    // delay under test.
    ASSERT_TRUE(player.Start({L"--startup-delay-ms", L"1000"}, "started"));
    // This has to run within the 1000 ms delay, so nothing slow should be put between it and
    // Start.
    EXPECT_EQ(FindPlayerWindow(), nullptr);
    ASSERT_TRUE(player.WaitForLog("window:", 5000));
    HWND window = FindPlayerWindow();
    ASSERT_NE(window, nullptr);
    DWORD pid = 0;
    // The owning process is compared so that a window left by another player does not pass for
    // this one's.
    GetWindowThreadProcessId(window, &pid);
    EXPECT_EQ(pid, player.Pid());
}
