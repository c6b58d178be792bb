// The re-link's edges: a player's pipe that refuses this program (the search
// waits its interval instead of spinning, and says why), a new player whose
// own target latency and zone the stream then reports, and the figures of a
// stream that lost its link twice, counted block for block against what each
// player captured.
#include "tests/faults/ForeignPipeServer.h"
#include "tests/faults/LoggedStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using standin::PlayerProcess;
using namespace faults;

namespace
{
// CPU time (user and kernel) this process has used so far, in milliseconds.
double ProcessCpuMs()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}

// The numbers of a "stream figures: ..." line.
struct Figures
{
    unsigned cycles = 0, paced = 0, self = 0, failedWrites = 0, replyTimeouts = 0;
    unsigned lost = 0, madeAgain = 0, dropped = 0;
};

bool ReadFigures(const std::string& line, Figures& out)
{
    const size_t at = line.find("stream figures: ");
    const size_t links = line.find(" links lost, ");
    if (at == std::string::npos || links == std::string::npos)
        return false;
    const size_t number = line.rfind("; ", links);
    return sscanf(line.c_str() + at, "stream figures: %u cycles, %u paced by the player, %u self-paced, %u failed writes, "
                                     "%u reply timeouts",
                  &out.cycles, &out.paced, &out.self, &out.failedWrites, &out.replyTimeouts) == 5 &&
           number != std::string::npos &&
           sscanf(line.c_str() + number, "; %u links lost, %u made again, %u blocks dropped", &out.lost,
                  &out.madeAgain, &out.dropped) == 3;
}

// A player that ends by its quit event, as a user closes it: its capture is
// complete.
struct ClosablePlayer
{
    explicit ClosablePlayer(const std::wstring& name) : quitName(name)
    {
        quit = CreateEventW(nullptr, TRUE, FALSE, quitName.c_str());
    }
    ~ClosablePlayer() { CloseHandle(quit); }
    bool Start(std::vector<std::wstring> switches = {})
    {
        switches.insert(switches.end(), {L"--quit-event", quitName});
        return quit != nullptr && process.Start(switches);
    }
    bool Close()
    {
        SetEvent(quit);
        DWORD code = 0;
        return process.WaitExit(5000, code);
    }
    std::wstring quitName;
    HANDLE quit = nullptr;
    PlayerProcess process;
};
} // namespace

// The player's pipe refuses this program (as a pipe of a player started with
// other rights does: a pipe that takes only inbound clients stands in for it).
// The search tries it once per interval instead of at once again, so the
// host's process stays near idle; the log and the error text say that the
// pipe refused this program and why. A start in that state answers at once,
// with the same reason.
TEST_F(LoggedStreamSuite, PipeThatRefusesThisProgramIsTriedOncePerIntervalAndNamed)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = StreamingDriver();
    ASSERT_NE(driver, nullptr);
    first.reset(); // killed
    ASSERT_TRUE(WaitForDriverLog("link lost: cycle ", 2000));

    ForeignPipeServer refusing(PIPE_ACCESS_INBOUND);
    ASSERT_TRUE(refusing.Created()) << GetLastError();
    // A player window whose own pipe would come only in a minute.
    PlayerProcess windowOnly;
    ASSERT_TRUE(windowOnly.Start({L"--pipe-delay-ms", L"60000"}, ""));
    ASSERT_TRUE(WaitForDriverLog("relink: the player's pipe refused this program (error 5", 3000)) << DriverLog();
    EXPECT_TRUE(Holds(LineWith(DriverLog(), "relink: the player's pipe refused"),
                      "): the player runs with other rights than this program"))
        << DriverLog();
    EXPECT_EQ(DriverErrorText(driver),
              "The player's pipe refuses this program: the player runs with other rights. Blocks are being dropped.");

    const double cpuBefore = ProcessCpuMs();
    const uint32_t blocksBefore = CountingHost::blocks.load();
    Sleep(2000);
    const double cpuMs = ProcessCpuMs() - cpuBefore;
    printf("[ figures  ] CPU of the host's process over 2 s of a refusing pipe: %.0f ms\n", cpuMs);
    // One attempt per 250 ms costs next to nothing; attempts without a pause
    // cost most of a core.
    EXPECT_LT(cpuMs, 300.0) << "the search spins on the refusing pipe";
    EXPECT_GT(CountingHost::blocks.load(), blocksBefore + 100) << "the stream stopped meanwhile";
    EXPECT_EQ(refusing.Clients(), 0);
    // The refusal is logged once, not per attempt.
    EXPECT_EQ(CountOf(DriverLog(), "relink: the player's pipe refused this program"), 1) << DriverLog();
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    driver->Release();

    // A start meets the same pipe: it answers at once with the reason.
    IASIO* second = PreparedDriver();
    ASSERT_NE(second, nullptr);
    ASIOError result = ASE_OK;
    const double took = Timed([&] { result = second->start(); });
    EXPECT_EQ(result, ASE_NotPresent);
    EXPECT_LT(took, 1.5);
    const std::string text = DriverErrorText(second);
    EXPECT_TRUE(Holds(text, "The audio pipe refused this program: the player runs with other rights than this program "
                            "(error 5"))
        << text;
    EXPECT_TRUE(Holds(DriverLog(), "link: the pipe \"Vantor Audio Input Server\" refused this program (error 5"))
        << DriverLog();
    second->Release();
}

// A stream that loses its link twice (the player closed each time, a new one
// started): every block the host made either reached one of the three
// players or is counted as dropped, exactly; a closed pipe is a lost link,
// not a reply timeout; and after the re-links the log and the figures give
// the last player's target latency and zone, not the first one's.
TEST_F(LoggedStreamSuite, FiguresOfAStreamWithTwoLostLinksCountEveryBlockOnce)
{
    const std::wstring prefix = L"vn-edges-quit-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    ClosablePlayer first(prefix + L"1");
    ASSERT_TRUE(first.Start({L"--latency-ms", L"50", L"--zone", L"0"}));
    IASIO* driver = StreamingDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(Holds(DriverLog(), "link: start of link accepted: target latency 50 ms, zone 0")) << DriverLog();

    ASSERT_TRUE(first.Close());
    ASSERT_TRUE(WaitForDriverLog("link lost: cycle ", 2000));
    Sleep(300);
    ClosablePlayer second(prefix + L"2");
    ASSERT_TRUE(second.Start({L"--latency-ms", L"80", L"--zone", L"7"}));
    ASSERT_TRUE(WaitForDriverLog("link made again after ", 3000));
    ASSERT_TRUE(second.process.WaitForLog("client 1: data first block", 3000));
    Sleep(300);

    ASSERT_TRUE(second.Close());
    ASSERT_TRUE(WaitForDriverLog("link lost: cycle ", 2000, 2));
    Sleep(300);
    ClosablePlayer third(prefix + L"3");
    ASSERT_TRUE(third.Start({L"--latency-ms", L"120", L"--zone", L"-3"}));
    ASSERT_TRUE(WaitForDriverLog("link made again after ", 3000, 2));
    ASSERT_TRUE(third.process.WaitForLog("client 1: data first block", 3000));
    Sleep(300);
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    const std::string afterStop = DriverErrorText(driver);
    // Release says "stop" to the last player, which then closes its capture.
    driver->Release();
    ASSERT_TRUE(third.process.WaitForLog("client 1: stop", 3000)) << third.process.Log();

    const std::string log = DriverLog();
    EXPECT_TRUE(Holds(LineWith(log, "link made again after ", true), ", target latency 120 ms, zone -3")) << log;
    const std::string line = LineWith(log, "stream figures: ");
    Figures figures;
    ASSERT_TRUE(ReadFigures(line, figures)) << line;
    EXPECT_TRUE(Holds(line, "player's target latency 120 ms, zone -3")) << line;
    EXPECT_EQ(figures.lost, 2u);
    EXPECT_EQ(figures.madeAgain, 2u);
    EXPECT_EQ(figures.replyTimeouts, 0u) << "a closed pipe was counted as a reply timeout: " << line;
    EXPECT_EQ(figures.paced + figures.self, figures.cycles);

    uint64_t reached = 0;
    for (const ClosablePlayer* player : {&first, &second, &third})
    {
        const uint64_t frames = CapturedFrames(player->process.WavPath(1, 1), kEdgeChannels);
        EXPECT_EQ(frames % kEdgeFrames, 0u);
        EXPECT_GT(frames, 0u);
        reached += frames / kEdgeFrames;
    }
    printf("[ figures  ] %u cycles: %llu blocks captured by the three players, %u counted as dropped\n",
           figures.cycles, static_cast<unsigned long long>(reached), figures.dropped);
    // No block is counted both as reached and as dropped: a block written
    // before the break went to the player, which captures each block as it
    // reads it. Only a player that quits in the instant between its reply
    // and reading the next block drops that one unseen: one per loss at most.
    EXPECT_LE(reached + figures.dropped, figures.cycles) << "blocks that reached a player counted as dropped: " << line;
    EXPECT_GE(reached + figures.dropped + figures.lost, figures.cycles) << line;
    EXPECT_TRUE(Holds(afterStop, std::to_string(figures.dropped) + " of " + std::to_string(figures.cycles) +
                                     " blocks reached no player"))
        << afterStop;
}
