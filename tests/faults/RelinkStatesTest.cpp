// The re-link's states as a host and a player see them across stops and
// starts: a stream after one that ended with its link lost, a stop and start
// after a re-link, a returning player that refuses the format, the search
// while no player runs, a link offered but not yet taken, and the time the
// log gives a loss. Each case reaches the DLL through its exports, as a host
// does, and looks at what reaches the player, the error text, how long the
// calls take and the diagnostics log.
#include "tests/faults/FaultHost.h"
#include "tests/faults/LoggedStream.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using standin::PlayerProcess;
using standin::ScratchFolder;
using namespace faults;

namespace
{
constexpr double kRate = 44100.0;
constexpr long kFrames = 256;
constexpr double kBlockSeconds = kFrames / kRate;
constexpr char kDropped[] = "blocks are being dropped until it is back";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of the last log line holding `text`, from `text` to its end.
std::string LastLine(const std::string& log, const std::string& text)
{
    const size_t at = log.rfind(text);
    if (at == std::string::npos)
        return std::string();
    const size_t end = log.find("\r\n", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A process's processor time at one moment, as the system gives it.
struct CpuTimes
{
    FILETIME kernel{};
    FILETIME user{};
};

CpuTimes ProcessCpuTimes()
{
    CpuTimes times;
    FILETIME created, exited;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &times.kernel, &times.user))
        ADD_FAILURE() << "GetProcessTimes failed: " << GetLastError();
    return times;
}

// The processor seconds between two readings. The kernel and user times are
// added as integer 100 ns ticks before the one conversion: the system may
// move time from one to the other between readings (Wine does), and as
// seconds in doubles the two sums could then differ by a rounding, so that
// no change came out a hair below zero.
double CpuSecondsBetween(const CpuTimes& before, const CpuTimes& after)
{
    const auto ticks = [](const CpuTimes& times) {
        const auto value = [](const FILETIME& t) {
            return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        return value(times.kernel) + value(times.user);
    };
    return static_cast<double>(static_cast<int64_t>(ticks(after) - ticks(before))) / 1e7;
}

// The diagnostics log turned on in a scratch profile folder for the case.
class RelinkStates : public DriverLogSuite
{
protected:
    // A driver with its buffers made, not started.
    IASIO* Prepared(double rate = kRate, long frames = kFrames)
    {
        IASIO* driver = dll_.Create();
        EXPECT_NE(driver, nullptr);
        if (driver == nullptr)
            return nullptr;
        driver->init(nullptr);
        Host::Reset(driver);
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        EXPECT_EQ(Prepare(driver, 2, frames), ASE_OK);
        return driver;
    }
    // A driver streaming to the player that runs now.
    IASIO* Streaming()
    {
        IASIO* driver = Prepared();
        if (driver == nullptr)
            return nullptr;
        EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
        EXPECT_TRUE(Host::WaitCalls(20, 5000));
        return driver;
    }
    // Kills the player and waits until the driver has noted the loss.
    void LoseThePlayer(std::unique_ptr<PlayerProcess>& player, int losses = 1)
    {
        player.reset();
        EXPECT_TRUE(WaitForDriverLog("link lost: cycle ", 3000, losses)) << DriverLog();
    }
};
} // namespace

// The player is killed and the host stops while the link is lost; a new
// player comes and the host starts again: the new stream reaches it, and the
// error text says nothing is wrong.
TEST_F(RelinkStates, StreamAfterAStreamThatEndedWithItsLinkLostReachesTheNewPlayer)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = Streaming();
    ASSERT_NE(driver, nullptr);
    LoseThePlayer(first);
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);

    PlayerProcess second;
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
    EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the new stream wrote nothing";
    const int calls = Host::calls.load();
    EXPECT_TRUE(Host::WaitCalls(calls + 40, 3000));
    EXPECT_EQ(DriverErrorText(driver), "");
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_EQ(DriverErrorText(driver), "") << "the second stream dropped blocks";
    driver->Release();
    EXPECT_EQ(second.CountLog("client 2: connected"), 0) << second.Log();
}

// After a re-link the host stops and starts again: the start keeps the new
// link and answers at once (the new player owes the driver nothing), and the
// second stream's figures are its own, without the first one's loss.
TEST_F(RelinkStates, StopAndStartAfterARelinkKeepTheNewLinkAndCountAfresh)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = Streaming();
    ASSERT_NE(driver, nullptr);
    LoseThePlayer(first);
    PlayerProcess second;
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the new player got no audio";
    ASSERT_TRUE(WaitForDriverLog("link made again after ", 2000));
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_TRUE(Contains(DriverErrorText(driver), "link lost once and made again once")) << DriverErrorText(driver);

    ASIOError started = ASE_HWMalfunction;
    const double took = Timed([&] { started = driver->start(); });
    printf("[ figures  ] start after a re-link: %.3f s\n", took);
    EXPECT_EQ(started, ASE_OK) << DriverErrorText(driver);
    EXPECT_LT(took, 1.0) << "the start waited for a reply the new player does not owe";
    EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000, 2)) << second.Log();
    const int calls = Host::calls.load();
    EXPECT_TRUE(Host::WaitCalls(calls + 40, 3000));
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_EQ(DriverErrorText(driver), "") << "the second stream counted the first one's loss";
    driver->Release();

    EXPECT_EQ(second.CountLog("connected"), 1) << "the start linked again: " << second.Log();
    const std::string log = DriverLog();
    EXPECT_EQ(CountOf(log, "stream figures: "), 2) << log;
    const std::string figures = LastLine(log, "stream figures: ");
    EXPECT_TRUE(Contains(figures, "; 0 links lost, 0 made again, ")) << figures;
}

// A player that comes back but refuses the stream's format is not linked:
// it gets no data block, the error text still says that blocks are dropped,
// and the log has no new link.
TEST_F(RelinkStates, ReturningPlayerThatRefusesTheFormatGetsNoData)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = Streaming();
    ASSERT_NE(driver, nullptr);
    LoseThePlayer(first);
    PlayerProcess refusing;
    ASSERT_TRUE(refusing.Start({L"--reject-format"}));
    ASSERT_TRUE(refusing.WaitForLog("fmt1 rate=44100 bits=32 channels=2 reserved=0 -> result=0", 3000))
        << refusing.Log();
    // Time for a block or more to follow a link taken by mistake.
    const int calls = Host::calls.load();
    EXPECT_TRUE(Host::WaitCalls(calls + static_cast<int>(0.5 / kBlockSeconds), 3000));
    // Data on a refused format is no block the player plays, and an error in its log.
    EXPECT_EQ(refusing.CountLog("data first block"), 0) << refusing.Log();
    EXPECT_EQ(refusing.CountLog("error: data"), 0) << refusing.Log();
    EXPECT_TRUE(Contains(DriverErrorText(driver), kDropped)) << DriverErrorText(driver);
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_TRUE(Contains(DriverErrorText(driver), "link lost once and not made again")) << DriverErrorText(driver);
    driver->Release();
    EXPECT_FALSE(Contains(DriverLog(), "link made again")) << DriverLog();
    EXPECT_EQ(refusing.CountLog("data first block"), 0) << refusing.Log();
}

// The share below is read from two readings of the process's times: time
// moved between kernel and user is no change, and a tick more is one tick.
TEST(RelinkStatesCpuTimes, TimeMovedBetweenKernelAndUserIsNoChange)
{
    const auto times = [](uint64_t kernel, uint64_t user) {
        CpuTimes t;
        t.kernel = {static_cast<DWORD>(kernel), static_cast<DWORD>(kernel >> 32)};
        t.user = {static_cast<DWORD>(user), static_cast<DWORD>(user >> 32)};
        return t;
    };
    struct Case
    {
        uint64_t kernelBefore, userBefore, kernelAfter, userAfter;
        double seconds;
    };
    const Case cases[] = {
        // One tick from kernel to user: as doubles this sum comes out lower.
        {821096753, 68760436, 821096752, 68760437, 0.0},
        {110765575, 968900366, 110765574, 968900367, 0.0},
        // Back the other way, and a whole millisecond moved.
        {410314931, 738106430, 410314932, 738106429, 0.0},
        {235914346, 818061414, 235904346, 818071414, 0.0},
        // Beyond 32 bits of ticks (over seven minutes of processor time).
        {0x1'0000'0000ull + 7, 0x2'0000'0000ull + 3, 0x1'0000'0000ull + 8, 0x2'0000'0000ull + 2, 0.0},
        {821096753, 68760436, 821096753, 68760437, 1e-7},
        {0, 0, 15000000, 5000000, 2.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.kernelBefore << "+" << c.userBefore << " -> " << c.kernelAfter << "+"
                                        << c.userAfter);
        const double seconds =
            CpuSecondsBetween(times(c.kernelBefore, c.userBefore), times(c.kernelAfter, c.userAfter));
        EXPECT_GE(seconds, 0.0);
        EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
}

// While no player runs, the search for one sleeps between its looks: the
// host's process uses a small share of one processor, callbacks included.
TEST_F(RelinkStates, SearchWithoutAPlayerSleepsBetweenItsLooks)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = Streaming();
    ASSERT_NE(driver, nullptr);
    LoseThePlayer(first);
    Sleep(200);
    const CpuTimes cpuBefore = ProcessCpuTimes();
    const double wall = Timed([] { Sleep(1500); });
    const double share = CpuSecondsBetween(cpuBefore, ProcessCpuTimes()) / wall;
    printf("[ figures  ] processor share while the player is away: %.1f %%\n", share * 100.0);
    EXPECT_GE(share, 0.0);
    EXPECT_LT(share, 0.15) << "something spins while no player runs";
    EXPECT_TRUE(Contains(DriverErrorText(driver), kDropped)) << DriverErrorText(driver);
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    driver->Release();
}

// Blocks of 8192 frames at 1 kHz: after a loss the cycle waits over 8 s for
// its next block, so a new link the helper offers meanwhile stays untaken
// for seconds. Until it is taken nothing reaches the new player, and the
// error text still says so; a stop then keeps the offered link for the next
// start, which reaches the same player on the same connection.
TEST_F(RelinkStates, LinkOfferedButNotTakenCountsAsLostAndIsKeptAtStop)
{
    constexpr double kSlowRate = 1000.0;
    constexpr long kLongBlock = 8192;
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = Prepared(kSlowRate, kLongBlock);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
    ASSERT_TRUE(first->WaitForLog("client 1: data first block", 3000));
    const double lostAt = Timed([&] { LoseThePlayer(first); });
    PlayerProcess second;
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(WaitForDriverLog("link made again after ", 3000)) << DriverLog();
    EXPECT_TRUE(second.WaitForLog("client 1: connected", 1000));
    EXPECT_TRUE(Contains(DriverErrorText(driver), kDropped)) << "a link not taken yet counts as linked";
    EXPECT_EQ(second.CountLog("data first block"), 0);
    printf("[ figures  ] loss noted after %.3f s\n", lostAt);

    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_EQ(second.CountLog("client 1: closed"), 0) << "the offered link was closed at stop";
    ASIOError started = ASE_HWMalfunction;
    const double took = Timed([&] { started = driver->start(); });
    EXPECT_EQ(started, ASE_OK) << DriverErrorText(driver);
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << second.Log();
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    driver->Release();
    EXPECT_EQ(second.CountLog("connected"), 1) << "the next start linked again: " << second.Log();
}

// The "link lost" line carries the time of the loss: its time stamp is as far
// from the start's line as its "s into the stream" says, that is as long
// after the start as the player was killed, at the cycle the rate gives.
TEST_F(RelinkStates, LinkLostLineCarriesTheTimeOfTheLoss)
{
    auto player = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(player->Start());
    IASIO* driver = Prepared();
    ASSERT_NE(driver, nullptr);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
    Sleep(800);
    const double killedAt = SecondsSince(started);
    LoseThePlayer(player);
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    driver->Release();

    const std::string log = DriverLog();
    const std::string line = LastLine(log, "link lost: cycle ");
    unsigned cycle = 0;
    double intoStream = -1.0;
    ASSERT_EQ(sscanf(line.c_str(), "link lost: cycle %u, %lf s into the stream", &cycle, &intoStream), 2) << line;
    printf("[ figures  ] killed %.3f s into the stream; logged %.3f s, cycle %u\n", killedAt, intoStream, cycle);
    EXPECT_NEAR(intoStream, killedAt, 0.15) << line;
    const double startLine = LineTime(log, "start -> ASE_OK");
    const double lostLine = LineTime(log, "link lost: cycle ");
    ASSERT_GE(startLine, 0.0) << log;
    EXPECT_NEAR(lostLine - startLine, intoStream, 0.1) << log;
    EXPECT_NEAR(cycle * kBlockSeconds, intoStream, 0.1 + 0.1 * intoStream) << line;
}
