// A running stream across the player's life: the player quits and comes
// back, stays away, is replaced by a program that only squats on its pipe,
// stops answering, or cannot be started at all. The host keeps its
// callbacks throughout; a new player gets every block from its first one
// on, bit for bit; stop and Release stay within their bound whatever the
// search for the player is doing; the diagnostics log and getErrorMessage
// say what happened.
#include "tests/faults/FaultHost.h"
#include "tests/faults/LoggedStream.h"
#include "tests/player_standin/PlayerHarness.h"
#include "tools/common/ProcessHandles.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using standin::PlayerProcess;
using standin::ScratchFolder;
using namespace faults;

namespace
{
constexpr long kChannels = 2;
constexpr long kFrames = 256;
constexpr double kRate = 44100.0;
constexpr double kBlockSeconds = kFrames / kRate;

// The sample word the host writes at sample index `sample` of channel `ch`:
// distinct for every position, so that a capture tells where it begins and
// whether anything is missing.
uint32_t Word(uint64_t sample, long ch) { return static_cast<uint32_t>(sample * 16 + static_cast<uint64_t>(ch)); }

// A host that fills every half it is handed with Word(...) of the block the
// callback number stands for.
struct PatternHost
{
    static std::vector<ASIOBufferInfo> infos;
    static std::atomic<uint32_t> blocks;

    static void __cdecl Switch(long half, ASIOBool)
    {
        const uint64_t block = blocks.load(std::memory_order_relaxed);
        for (long ch = 0; ch < static_cast<long>(infos.size()); ++ch)
        {
            auto* words = static_cast<uint32_t*>(infos[static_cast<size_t>(ch)].buffers[half]);
            for (long f = 0; f < kFrames; ++f)
                words[f] = Word(block * kFrames + static_cast<uint64_t>(f), ch);
        }
        blocks.store(static_cast<uint32_t>(block + 1), std::memory_order_release);
    }
    static void __cdecl RateChanged(ASIOSampleRate) {}
    static long __cdecl Message(long selector, long, void*, double*)
    {
        if (selector == kAsioResetRequest || selector == kAsioResyncRequest)
            ++resets;
        return 0;
    }

    static std::atomic<int> resets;

    static bool WaitBlocks(uint32_t count, DWORD timeoutMs)
    {
        const DWORD begin = GetTickCount();
        while (blocks.load() < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(2);
        }
        return true;
    }
};
std::vector<ASIOBufferInfo> PatternHost::infos;
std::atomic<uint32_t> PatternHost::blocks{0};
std::atomic<int> PatternHost::resets{0};
ASIOCallbacks g_patternCallbacks = {&PatternHost::Switch, &PatternHost::RateChanged, &PatternHost::Message, nullptr};

ASIOError PreparePattern(IASIO* driver)
{
    PatternHost::blocks = 0;
    PatternHost::resets = 0;
    PatternHost::infos.assign(static_cast<size_t>(kChannels), ASIOBufferInfo{});
    for (long ch = 0; ch < kChannels; ++ch)
        PatternHost::infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
    return driver->createBuffers(PatternHost::infos.data(), kChannels, kFrames, &g_patternCallbacks);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

DWORD ThreadCount()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    DWORD count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Checks that a capture holds the host's words from a block boundary on,
// with nothing missing or changed: the new player's audio from its first
// block on is exactly what the host wrote.
void ExpectGaplessFromItsFirstBlock(const std::wstring& wavPath, uint64_t minimumFrames)
{
    standin::WavFile wav;
    std::string why;
    ASSERT_TRUE(standin::ReadWav(wavPath, wav, why)) << why;
    ASSERT_EQ(wav.channels, kChannels);
    const uint64_t frames = wav.samples.size() / static_cast<size_t>(kChannels);
    ASSERT_GE(frames, minimumFrames) << "the new player got too little of the stream";
    const uint64_t first = wav.samples[0] / 16;
    EXPECT_EQ(first % static_cast<uint64_t>(kFrames), 0u) << "the capture does not begin with a whole block";
    EXPECT_GT(first, 0u) << "the new player got the stream from its start, not from where it was";
    size_t mismatches = 0;
    for (uint64_t f = 0; f < frames; ++f)
        for (long ch = 0; ch < kChannels; ++ch)
        {
            const uint32_t got = wav.samples[static_cast<size_t>(f * kChannels + static_cast<uint64_t>(ch))];
            if (got != Word(first + f, ch) && mismatches++ < 5)
                ADD_FAILURE() << "frame " << f << " channel " << ch << ": " << got << " instead of "
                              << Word(first + f, ch);
        }
    EXPECT_EQ(mismatches, 0u);
}

// The diagnostics log turned on in a scratch profile folder for the case.
class RelinkSuite : public DriverLogSuite
{
protected:
    // A driver streaming the pattern to whatever player runs now.
    IASIO* StartStream()
    {
        IASIO* driver = dll_.Create();
        EXPECT_NE(driver, nullptr);
        if (driver == nullptr)
            return nullptr;
        driver->init(nullptr);
        EXPECT_EQ(driver->setSampleRate(kRate), ASE_OK);
        EXPECT_EQ(PreparePattern(driver), ASE_OK);
        EXPECT_EQ(driver->start(), ASE_OK) << DriverErrorText(driver);
        EXPECT_TRUE(PatternHost::WaitBlocks(20, 5000));
        return driver;
    }
};

// A pipe server of the player's pipe name in this process: not the player.
class SquatterPipe
{
public:
    SquatterPipe()
    {
        pipe_ = CreateNamedPipeW(L"\\\\.\\pipe\\Vantor Audio Input Server",
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        overlapped_.hEvent = event_;
        if (pipe_ != INVALID_HANDLE_VALUE && !ConnectNamedPipe(pipe_, &overlapped_) &&
            GetLastError() == ERROR_PIPE_CONNECTED)
            SetEvent(event_);
    }
    ~SquatterPipe()
    {
        if (pipe_ != INVALID_HANDLE_VALUE)
        {
            CancelIo(pipe_);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_, &overlapped_, &ignored, TRUE);
            CloseHandle(pipe_);
        }
        CloseHandle(event_);
    }
    SquatterPipe(const SquatterPipe&) = delete;
    SquatterPipe& operator=(const SquatterPipe&) = delete;

    bool Created() const { return pipe_ != INVALID_HANDLE_VALUE; }
    bool WaitClient(DWORD timeoutMs) const { return WaitForSingleObject(event_, timeoutMs) == WAIT_OBJECT_0; }
    // Bytes the client wrote before it closed its end (or `timeoutMs` passed).
    DWORD BytesUntilClosed(DWORD timeoutMs)
    {
        char buffer[4096];
        DWORD total = 0;
        for (;;)
        {
            ResetEvent(event_);
            OVERLAPPED read = {};
            read.hEvent = event_;
            DWORD got = 0;
            if (!ReadFile(pipe_, buffer, sizeof buffer, &got, &read))
            {
                const DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
                    return total;
                if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA)
                    return total;
                if (error == ERROR_IO_PENDING && WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0)
                {
                    CancelIo(pipe_);
                    GetOverlappedResult(pipe_, &read, &got, TRUE);
                    return total + got;
                }
                if (!GetOverlappedResult(pipe_, &read, &got, FALSE) && GetLastError() != ERROR_MORE_DATA)
                    return total + got;
            }
            total += got;
        }
    }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    OVERLAPPED overlapped_ = {};
};
} // namespace

// The player goes (its process killed, or closed as a user closes it) and a
// new one starts a second later: the host's callbacks never stop, the new
// player gets the stream from its first block on without a gap, and the log,
// the error text and the stream figures tell the story.
TEST_F(RelinkSuite, PlayerThatQuitsAndComesBackGetsTheStreamAgain)
{
    struct Case
    {
        const char* name;
        bool killed; // ended by force; otherwise closed by its quit event
    };
    const Case cases[] = {
        {"player killed", true},
        {"player closed", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::wstring quitEvent = L"vn-relink-quit-" + std::to_wstring(GetCurrentProcessId());
        HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, quitEvent.c_str());
        ASSERT_NE(quit, nullptr);
        auto first = std::make_unique<PlayerProcess>();
        ASSERT_TRUE(first->Start({L"--quit-event", quitEvent}));
        IASIO* driver = StartStream();
        ASSERT_NE(driver, nullptr);

        if (c.killed)
        {
            first->Terminate();
        }
        else
        {
            SetEvent(quit);
            DWORD code = 0;
            EXPECT_TRUE(first->WaitExit(5000, code));
        }
        const uint32_t blocksAtQuit = PatternHost::blocks.load();
        Sleep(1000);
        const uint32_t blocksAway = PatternHost::blocks.load() - blocksAtQuit;
        // The driver paces the host by itself meanwhile.
        EXPECT_GT(blocksAway, static_cast<uint32_t>(0.5 / kBlockSeconds)) << "the callbacks stalled";
        EXPECT_LT(blocksAway, static_cast<uint32_t>(2.0 / kBlockSeconds)) << "the callbacks ran unpaced";
        EXPECT_TRUE(Contains(DriverErrorText(driver), "blocks are being dropped until it is back")) << DriverErrorText(driver);
        EXPECT_TRUE(WaitForDriverLog("link lost: cycle ", 2000));

        PlayerProcess second;
        ASSERT_TRUE(second.Start());
        EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the new player got no audio";
        EXPECT_TRUE(WaitForDriverLog("link made again after ", 2000));
        Sleep(400);
        EXPECT_EQ(DriverErrorText(driver), "") << "the error text still says the link is lost";
        // The host sees nothing of it: no reset, and the position runs on
        // with the callbacks (read between two of them, so one block apart
        // at most).
        EXPECT_EQ(PatternHost::resets.load(), 0);
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
        const double blocksAtPosition = static_cast<double>(position.lo) / kFrames;
        EXPECT_NEAR(blocksAtPosition, static_cast<double>(PatternHost::blocks.load()), 1.0);
        EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
        const std::string afterStop = DriverErrorText(driver);
        EXPECT_TRUE(Contains(afterStop, "blocks reached no player: link lost once and made again once."))
            << afterStop;
        EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);

        // 400 ms of the stream at least, from a block boundary, bit for bit.
        ExpectGaplessFromItsFirstBlock(second.WavPath(1, 1), static_cast<uint64_t>(0.4 * kRate));
        const std::string log = DriverLog();
        EXPECT_TRUE(Contains(log, "link made again after ") &&
                    Contains(log, ": player process " + std::to_string(second.Pid())))
            << log;
        EXPECT_TRUE(Contains(log, "1 link lost, 1 made again, ")) << log;
        // The loss is stamped with its own time, a second before the new link.
        const double away = LineTime(log, "link made again after ") - LineTime(log, "link lost: cycle ");
        EXPECT_GE(away, 0.9) << log;
        EXPECT_LT(away, 3.0) << log;
        EXPECT_EQ(second.CountLog("client 1: connected"), 1) << "the new player was linked more than once";
        CloseHandle(quit);
        DeleteFileW(LogPath().c_str());
        HANDLE marker = CreateFileW(LogPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(marker);
    }
}

// No player comes back: the stream goes on at its own pace without writing
// to the broken pipe, the error text says why nothing is heard, the log
// says when the link was lost and why, and stop is as quick as ever.
TEST_F(RelinkSuite, PlayerThatStaysAwayLeavesAStreamThatPacesItselfAndSaysSo)
{
    auto player = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(player->Start());
    IASIO* driver = StartStream();
    ASSERT_NE(driver, nullptr);
    const DWORD playerId = player->Pid();
    player.reset(); // killed

    Sleep(500);
    const uint32_t before = PatternHost::blocks.load();
    Sleep(1000);
    const uint32_t made = PatternHost::blocks.load() - before;
    printf("[ figures  ] %u callbacks in 1 s without a player (%.0f expected)\n", made, 1.0 / kBlockSeconds);
    EXPECT_GT(made, static_cast<uint32_t>(0.8 / kBlockSeconds));
    EXPECT_LT(made, static_cast<uint32_t>(1.2 / kBlockSeconds));
    EXPECT_EQ(DriverErrorText(driver), "The player has quit; blocks are being dropped until it is back. Start the player again.");
    const std::string log = DriverLog();
    EXPECT_TRUE(Contains(log, "link lost: cycle ") && Contains(log, " s into the stream, the player's process ended"))
        << log;
    EXPECT_FALSE(Contains(log, "link made again")) << log;
    (void)playerId;

    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    EXPECT_TRUE(Contains(DriverErrorText(driver), "link lost once and not made again.")) << DriverErrorText(driver);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    const std::string figures = DriverLog();
    const size_t at = figures.find("stream figures: ");
    ASSERT_NE(at, std::string::npos) << figures;
    unsigned cycles = 0, paced = 0, self = 0, failed = 0;
    ASSERT_EQ(sscanf(figures.c_str() + at,
                     "stream figures: %u cycles, %u paced by the player, %u self-paced, %u failed", &cycles, &paced,
                     &self, &failed),
              4);
    // The pipe that broke is written to once, when the break is found.
    EXPECT_LE(failed, 1u) << "the cycle kept writing to a pipe known to be broken";
    EXPECT_GT(self, static_cast<unsigned>(1.0 / kBlockSeconds));
    EXPECT_TRUE(Contains(figures.substr(at), "1 link lost, 0 made again, ")) << figures.substr(at);
}

// Another program squats on the player's pipe name while a player window
// exists without its pipe: the search opens that pipe, finds that its server
// is not the player, closes it without a byte, and keeps looking.
TEST_F(RelinkSuite, ForeignPipeServerIsRefusedAndGetsNoData)
{
    auto first = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(first->Start());
    IASIO* driver = StartStream();
    ASSERT_NE(driver, nullptr);
    first.reset();
    ASSERT_TRUE(WaitForDriverLog("link lost: cycle ", 2000));

    SquatterPipe squatter;
    ASSERT_TRUE(squatter.Created()) << GetLastError();
    // A player window whose own pipe would come only in a minute.
    PlayerProcess windowOnly;
    ASSERT_TRUE(windowOnly.Start({L"--pipe-delay-ms", L"60000"}, ""));
    ASSERT_TRUE(squatter.WaitClient(5000)) << "the search never tried the pipe";
    EXPECT_EQ(squatter.BytesUntilClosed(3000), 0u) << "the host's data went to a program that is not the player";
    EXPECT_TRUE(WaitForDriverLog("relink: the pipe's server is process " + std::to_string(GetCurrentProcessId()) +
                                     ", not the player: closed unused",
                                 2000));
    EXPECT_TRUE(Contains(DriverErrorText(driver), "blocks are being dropped")) << DriverErrorText(driver);
    const uint32_t before = PatternHost::blocks.load();
    Sleep(300);
    EXPECT_GT(PatternHost::blocks.load(), before + 20) << "the stream stopped while the squatter was refused";
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    EXPECT_FALSE(Contains(DriverLog(), "link made again")) << DriverLog();
}

// A player that stops answering data blocks without quitting: after the
// reply limit the link counts as lost; once that player is replaced, the new
// one gets the stream without a gap.
TEST_F(RelinkSuite, PlayerThatStopsAnsweringIsReplaced)
{
    auto stalled = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(stalled->Start({L"--no-reply", L"data"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    driver->init(nullptr);
    ASSERT_EQ(driver->setSampleRate(kRate), ASE_OK);
    ASSERT_EQ(PreparePattern(driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(WaitForDriverLog("the player did not answer a data block within 10 s", 13000)) << DriverLog();
    EXPECT_EQ(DriverErrorText(driver), "The player stopped answering; blocks are being dropped until it is back. Restart the player.");
    stalled.reset();
    PlayerProcess second;
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the new player got no audio";
    Sleep(400);
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
    ExpectGaplessFromItsFirstBlock(second.WavPath(1, 1), static_cast<uint64_t>(0.3 * kRate));
}

// The player that stopped answering keeps running, its window first in the
// system's order, beside a second player: the re-link passes over the
// stalled one and goes on to the second, which gets the data.
TEST_F(RelinkSuite, StalledPlayerThatStaysRunningAheadOfASecondIsPassedOver)
{
    PlayerProcess stalled;
    ASSERT_TRUE(stalled.Start({L"--no-reply", L"data"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    driver->init(nullptr);
    ASSERT_EQ(driver->setSampleRate(kRate), ASE_OK);
    ASSERT_EQ(PreparePattern(driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    PlayerProcess second;
    ASSERT_TRUE(second.Start({L"--beside-player"}));
    // The stalled player's window to the top, ahead of the second's.
    HWND stalledWindow = nullptr;
    for (HWND window = FindWindowExW(nullptr, nullptr, L"QDFrame", nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, L"QDFrame", nullptr))
    {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == stalled.Pid())
            stalledWindow = window;
    }
    ASSERT_NE(stalledWindow, nullptr);
    SetWindowPos(stalledWindow, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    DWORD firstOwner = 0;
    GetWindowThreadProcessId(FindWindowW(L"QDFrame", nullptr), &firstOwner);
    ASSERT_EQ(firstOwner, stalled.Pid()) << "the stalled player's window does not come first: the case shows nothing";
    ASSERT_TRUE(WaitForDriverLog("the player did not answer a data block within 10 s", 13000)) << DriverLog();
    EXPECT_TRUE(second.WaitForLog("client 1: data first block", 3000)) << "the second player got no audio";
    EXPECT_TRUE(stalled.Running()) << "the case ended the stalled player";
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
}

// stop, disposeBuffers and Release while the helper searches (no player) or
// is inside a link's exchange with a player that does not answer it: none
// waits for the search.
TEST_F(RelinkSuite, StopDisposeAndReleaseDuringASearchOrARelinkAreBounded)
{
    struct Case
    {
        const char* name;
        bool relinking; // a player is there, but does not answer the start of link
        End end;
    };
    const Case cases[] = {
        {"searching, stop", false, End::Stop},
        {"searching, disposeBuffers", false, End::Dispose},
        {"searching, Release", false, End::ReleaseOnly},
        {"re-linking, stop", true, End::Stop},
        {"re-linking, Release", true, End::ReleaseOnly},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto first = std::make_unique<PlayerProcess>();
        ASSERT_TRUE(first->Start());
        IASIO* driver = StartStream();
        ASSERT_NE(driver, nullptr);
        first.reset();
        PlayerProcess silent;
        if (c.relinking)
        {
            ASSERT_TRUE(silent.Start({L"--no-reply", L"strt"}));
            ASSERT_TRUE(silent.WaitForLog("client 1: connected", 3000));
        }
        Sleep(300); // well inside the search's pause or the exchange's wait
        uint32_t blocksAtEnd = 0;
        const EndTimes times = EndAndRelease(driver, c.end, [&] { blocksAtEnd = PatternHost::blocks.load(); });
        printf("[ figures  ] %s: end %.3f s, Release %.3f s\n", c.name, times.ended, times.released);
        EXPECT_LT(times.ended, kHostWaitLimitSeconds);
        EXPECT_LT(times.released, kHostWaitLimitSeconds);
        if (c.end != End::ReleaseOnly)
        {
            EXPECT_EQ(PatternHost::blocks.load(), blocksAtEnd) << "a callback after the stream was ended";
        }
    }
}

// Many quits and returns during one stream: each new player is linked, and
// the host's process is left with the handles and threads it had.
TEST_F(RelinkSuite, FiftyQuitAndReturnRoundsLeaveNoHandleOrThreadBehind)
{
    constexpr int kRounds = 50;
    constexpr int kWarmRounds = 3;
    auto player = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(player->Start({L"--no-wav"}));
    IASIO* driver = StartStream();
    ASSERT_NE(driver, nullptr);
    DWORD handlesBefore = 0;
    DWORD threadsBefore = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        player.reset();
        player = std::make_unique<PlayerProcess>();
        ASSERT_TRUE(player->Start({L"--no-wav"}));
        ASSERT_TRUE(player->WaitForLog("client 1: data first block", 3000)) << "round " << round;
        if (round + 1 == kWarmRounds)
        {
            handlesBefore = ProcessHandleCount();
            threadsBefore = ThreadCount();
        }
    }
    const DWORD handlesAfter = ProcessHandleCount();
    const DWORD threadsAfter = ThreadCount();
    printf("[ figures  ] after %d rounds: handles %lu -> %lu, threads %lu -> %lu\n", kRounds,
           static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter),
           static_cast<unsigned long>(threadsBefore), static_cast<unsigned long>(threadsAfter));
    EXPECT_GT(handlesBefore, 0u);
    // A few handles of the system's own may come and go; one per round may not.
    EXPECT_LE(handlesAfter, handlesBefore + 4);
    EXPECT_LE(threadsAfter, threadsBefore + 1);
    EXPECT_LT(Timed([&] { driver->stop(); }), kHostWaitLimitSeconds);
    const std::string text = DriverErrorText(driver);
    EXPECT_TRUE(Contains(text, "lost " + std::to_string(kRounds) + " times and made again " +
                                   std::to_string(kRounds) + " times"))
        << text;
    driver->Release();
}

// No player runs and its program is missing from the install folder: the
// launch fails at once, and start says so within about a second, with the
// system's reason, instead of searching for 10 s.
TEST_F(RelinkSuite, LaunchThatFailsAtOnceIsAnsweredWithinASecondWithItsReason)
{
    ASSERT_EQ(standin::FindPlayerWindow(), nullptr) << "a player runs";
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    driver->init(nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
    ASIOError result = ASE_OK;
    const double took = Timed([&] { result = driver->start(); });
    printf("[ figures  ] start with a launch that failed: %.3f s\n", took);
    EXPECT_EQ(result, ASE_NotPresent);
    EXPECT_LT(took, 1.5);
    const std::string text = DriverErrorText(driver);
    EXPECT_TRUE(Contains(text, "Calyx 32.exe not ")) << text;
    const std::string log = DriverLog();
    EXPECT_TRUE(Contains(log, "link: could not start \"")) << log;
    EXPECT_TRUE(Contains(log, "link: the player cannot be started (error ")) << log;
    // Each line carries the time its step happened: the launch came first,
    // the end of the search after the wait for a window, start's answer last.
    const double launched = LineTime(log, "link: could not start \"");
    const double gaveUp = LineTime(log, "link: the player cannot be started");
    const double answered = LineTime(log, "start -> ASE_NotPresent");
    EXPECT_GE(gaveUp - launched, 0.4) << log;
    EXPECT_LE(answered - gaveUp, 0.2) << log;
    driver->Release();
}
