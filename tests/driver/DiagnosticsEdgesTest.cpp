// The diagnostics log at its edges: its lock of all processes when a holder
// died, holds on, or the name is another object's; the 10 MB limit; lines of
// host calls made from two threads at once; the lines each call leaves after
// earlier calls failed or streamed; and what the driver starts when another
// program made the process record first.
#include "driver/DiagnosedDriver.h"
#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"
#include "tests/driver/QuietHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace streaming_test;
using standin::PlayerProcess;
using standin::ScratchFolder;

namespace
{
std::string ReadWholeFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CreateSizedFile(const std::wstring& path, LONGLONG size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER end;
    end.QuadPart = size;
    const bool sized = size == 0 || (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
    return sized;
}

// Whether a line has the log's whole frame: "2026-12-23 16:08:19.123
// [process 12, thread 34] text".
bool WholeLine(const std::string& line)
{
    if (line.size() < 24 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != '.' || line[23] != ' ')
        return false;
    return line.compare(24, 9, "[process ") == 0 && line.find(", thread ", 33) != std::string::npos &&
           line.find("] ", 33) != std::string::npos;
}

// Every line of the file, whole or not, without its frame where it has one.
struct LogLines
{
    std::vector<std::string> texts;
    std::vector<std::string> torn;
};

LogLines ReadLines(const std::wstring& path)
{
    LogLines result;
    const std::string log = ReadWholeFile(path);
    size_t at = 0;
    while (at < log.size())
    {
        size_t end = log.find("\r\n", at);
        if (end == std::string::npos)
        {
            result.torn.push_back(log.substr(at));
            break;
        }
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        if (!WholeLine(line))
        {
            result.torn.push_back(line);
            continue;
        }
        result.texts.push_back(line.substr(line.find("] ", 33) + 2));
    }
    return result;
}

int CountStarting(const std::vector<std::string>& lines, const std::string& start)
{
    int count = 0;
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0)
            ++count;
    return count;
}

int IndexOf(const std::vector<std::string>& lines, const std::string& text, int from = 0)
{
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[static_cast<size_t>(i)] == text)
            return i;
    return -1;
}

int LastIndexStarting(const std::vector<std::string>& lines, const std::string& start)
{
    for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i)
        if (lines[static_cast<size_t>(i)].rfind(start, 0) == 0)
            return i;
    return -1;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Runs a helper program beside this test and returns its exit code (or -1
// when it did not start or end within the limit, after ending it).
int RunHelper(const std::wstring& arguments, DWORD timeoutMs)
{
    std::wstring commandLine = L"\"" + TestFolder() + L"\\driver_edge_helper.exe\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return -1;
    CloseHandle(info.hThread);
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(info.hProcess, timeoutMs) != WAIT_OBJECT_0)
    {
        TerminateProcess(info.hProcess, 99);
        WaitForSingleObject(info.hProcess, 5000);
    }
    else
    {
        GetExitCodeProcess(info.hProcess, &code);
    }
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

using quiet_host::HostText;

// A profile folder of this test's own with the log's file in it; the log is
// off and the file gone afterwards.
class DiagnosticsEdges : public ::testing::Test
{
protected:
    DiagnosticsEdges() : profile_(L"USERPROFILE", profileFolder_.Path()) {}

    void TearDown() override
    {
        EndPlayersByWindow();
        DeleteFileW(LogPath().c_str());
        CDiagnosticsLog::Instance().Refresh();
    }

    std::wstring LogPath() const { return profileFolder_.File(CDiagnosticsLog::kFileName); }
    bool TurnLogOn() { return CreateSizedFile(LogPath(), 0) && CDiagnosticsLog::Instance().Refresh(); }
    std::vector<std::string> Lines() const
    {
        LogLines lines = ReadLines(LogPath());
        EXPECT_TRUE(lines.torn.empty()) << "torn lines:\n" << Joined(lines.torn);
        return lines.texts;
    }

    // A diagnosed driver with two channels of 64 frames made.
    CDiagnosedASIODriver* MakeDriver()
    {
        auto* driver = new CDiagnosedASIODriver();
        driver->AddRef();
        driver->init(nullptr);
        return driver;
    }
    ASIOError CreateBuffers(IASIO& asio, long frames = 64)
    {
        infos_[0] = {ASIOFalse, 0, {nullptr, nullptr}};
        infos_[1] = {ASIOFalse, 1, {nullptr, nullptr}};
        return asio.createBuffers(infos_, 2, frames, &callbacks_);
    }

    ScratchFolder profileFolder_;
    EnvironmentScope profile_;
    ASIOBufferInfo infos_[2] = {};
    ASIOCallbacks callbacks_ = quiet_host::Callbacks();
};
} // namespace

// ---- The lock of all processes ----------------------------------------------

TEST_F(DiagnosticsEdges, ALockLeftByAProcessThatDiedIsTaken)
{
    ASSERT_TRUE(TurnLogOn());
    // A handle of this process keeps the lock in being while its holder dies
    // (as a host's waiting thread would): it is left abandoned.
    const HANDLE keep = CreateMutexW(nullptr, FALSE, CDiagnosticsLog::kFileLockName);
    ASSERT_NE(keep, nullptr);
    ASSERT_EQ(RunHelper(L"hold-log-lock", 10000), 0) << "the helper did not hold the lock";
    CDiagnosticsLog::Instance().Write(L"after the holder died");
    CDiagnosticsLog::Instance().Write(L"and the next line");
    // Let go by the writer that took it: this thread can have it at once.
    EXPECT_EQ(WaitForSingleObject(keep, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(keep);
    CloseHandle(keep);
    const std::vector<std::string> lines = Lines();
    EXPECT_NE(IndexOf(lines, "after the holder died"), -1) << Joined(lines);
    EXPECT_NE(IndexOf(lines, "and the next line"), -1) << "the taken lock was let go again";
}

TEST_F(DiagnosticsEdges, ANameTakenByAnotherObjectStillLetsLinesThrough)
{
    ASSERT_TRUE(TurnLogOn());
    const HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, CDiagnosticsLog::kFileLockName);
    ASSERT_NE(squatter, nullptr);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the lock already exists";
    CDiagnosticsLog::Instance().Write(L"beside the event");
    CDiagnosticsLog::Instance().Write(L"and again");
    CloseHandle(squatter);
    const std::vector<std::string> lines = Lines();
    EXPECT_NE(IndexOf(lines, "beside the event"), -1) << Joined(lines);
    EXPECT_NE(IndexOf(lines, "and again"), -1);
    // Said once, before the first such line.
    EXPECT_EQ(CountStarting(lines, "log: the name \"Vantor Calyx 32 log append\" belongs to another kind of object"),
              1)
        << Joined(lines);
}

TEST_F(DiagnosticsEdges, AHolderThatNeverLetsGoCostsEachWriterItsSecondSideBySide)
{
    ASSERT_TRUE(TurnLogOn());
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        const HANDLE lock = CreateMutexW(nullptr, FALSE, CDiagnosticsLog::kFileLockName);
        if (lock != nullptr && WaitForSingleObject(lock, 5000) == WAIT_OBJECT_0)
        {
            SetEvent(held);
            WaitForSingleObject(release, 30000);
            ReleaseMutex(lock);
        }
        if (lock != nullptr)
            CloseHandle(lock);
        SetEvent(held);
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);

    // One writer alone: back after about the lock's limit, its line dropped.
    const ULONGLONG began = GetTickCount64();
    CDiagnosticsLog::Instance().Write(L"while the lock is held");
    const ULONGLONG alone = GetTickCount64() - began;
    EXPECT_GE(alone, CDiagnosticsLog::kFileLockTimeoutMs - 50);
    EXPECT_LT(alone, 1500u) << "the write held the host";

    // Four host threads at once wait side by side, not one after the other.
    constexpr int kWriters = 4;
    std::vector<std::thread> writers;
    std::atomic<ULONGLONG> longest{0};
    const ULONGLONG together = GetTickCount64();
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            CDiagnosticsLog::Instance().Write(L"writer %d while the lock is held", {i});
            const ULONGLONG took = GetTickCount64() - together;
            ULONGLONG seen = longest.load();
            while (took > seen && !longest.compare_exchange_weak(seen, took))
            {
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    // Queued they would take kWriters seconds.
    EXPECT_LT(longest.load(), 2500u) << "the writers waited for each other";

    SetEvent(release);
    holder.join();
    CloseHandle(release);
    CloseHandle(held);
    CDiagnosticsLog::Instance().Write(L"once it is free");
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(CountStarting(lines, "while the lock is held"), 0) << Joined(lines);
    EXPECT_EQ(CountStarting(lines, "writer "), 0);
    EXPECT_NE(IndexOf(lines, "once it is free"), -1);
}

TEST_F(DiagnosticsEdges, AtTheLimitTheClosingLineAlwaysFits)
{
    constexpr LONGLONG kLimit = CDiagnosticsLog::kSizeLimitBytes;
    const std::string full = CDiagnosticsLog::kFullLine;
    const LONGLONG fullBytes = static_cast<LONGLONG>(full.size());
    // One line's bytes, as this thread writes it.
    ASSERT_TRUE(TurnLogOn());
    CDiagnosticsLog::Instance().Write(L"measure");
    const LONGLONG line = static_cast<LONGLONG>(ReadWholeFile(LogPath()).size());
    ASSERT_GT(line, 30);
    // Room before the closing line: from two lines down to none; around a
    // line's length each byte counts.
    for (LONGLONG room = 2 * line; room >= 0; --room)
    {
        SCOPED_TRACE("room before the closing line: " + std::to_string(room));
        const LONGLONG start = kLimit - fullBytes - room;
        ASSERT_TRUE(CreateSizedFile(LogPath(), start));
        for (int i = 0; i < 4; ++i)
            CDiagnosticsLog::Instance().Write(L"measure");
        const std::string log = ReadWholeFile(LogPath());
        const LONGLONG size = static_cast<LONGLONG>(log.size());
        ASSERT_LE(size, kLimit);
        ASSERT_GE(log.size(), full.size());
        ASSERT_EQ(log.compare(log.size() - full.size(), full.size(), full), 0) << "the file ends without its last line";
        EXPECT_EQ(size, start + (room / line) * line + fullBytes) << "every line that fits, then the last line";
        if (room > 3 * line / 2)
            room = 3 * line / 2; // the rest byte by byte from a line and a half
    }
}

// ---- Lines of host calls ----------------------------------------------------

TEST_F(DiagnosticsEdges, TwoHostThreadsStreamingAndAskingLeaveWholeLines)
{
    ASSERT_TRUE(TurnLogOn());
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    CDiagnosedASIODriver* driver = MakeDriver();
    ASSERT_EQ(CreateBuffers(*driver), ASE_OK);
    constexpr int kRounds = 30;
    std::atomic<int> started{0};
    std::atomic<bool> crashedText{false};
    const auto host = [&](int which) {
        for (int i = 0; i < kRounds; ++i)
        {
            if (driver->start() == ASE_OK)
                ++started;
            if (HostText(*driver).size() > 123)
                crashedText = true;
            driver->stop();
            // Failures of differing texts, so that the asked text changes.
            if (which == 0)
                driver->setClockSource(3 + i);
            else
                driver->setSampleRate(0.5);
            HostText(*driver);
        }
    };
    std::thread first(host, 0);
    std::thread second(host, 1);
    first.join();
    second.join();
    EXPECT_FALSE(crashedText.load());
    EXPECT_GT(started.load(), 0);
    driver->disposeBuffers();
    driver->Release();

    const std::vector<std::string> lines = Lines();
    // Each start and stop has its line, and each start its start line (a
    // start that read away a reply owed by the last stream says so too).
    EXPECT_EQ(CountStarting(lines, "start: ") - CountStarting(lines, "start: waited "), 2 * kRounds);
    EXPECT_EQ(CountStarting(lines, "start -> ") + CountStarting(lines, "start (already running) -> "), 2 * kRounds);
    EXPECT_EQ(CountStarting(lines, "stop -> "), 2 * kRounds);
    for (const std::string& line : lines)
    {
        if (line.rfind("getErrorMessage: \"", 0) == 0)
        {
            EXPECT_EQ(line.back(), '"') << line;
        }
    }
}

TEST_F(DiagnosticsEdges, HostThreadsAskingWhileTheTextChangesLeaveOneLinePerChange)
{
    // Two threads ask for the text as fast as they can while a third
    // changes it: each change is logged by one of them, from one copy of the
    // text the lock of the logged text keeps whole.
    ASSERT_TRUE(TurnLogOn());
    CDiagnosedASIODriver* driver = MakeDriver();
    constexpr int kChanges = 400;
    std::atomic<bool> done{false};
    const auto ask = [&] {
        while (!done.load())
            HostText(*driver);
    };
    std::thread first(ask);
    std::thread second(ask);
    for (int i = 0; i < kChanges; ++i)
    {
        driver->setClockSource(3 + i % 2);
        // A short sleep, not yields: with the askers spinning on a loaded
        // machine each yield can cost a whole time slice.
        Sleep(1);
    }
    done = true;
    first.join();
    second.join();
    driver->Release();
    const std::vector<std::string> lines = Lines();
    int asked = 0;
    for (const std::string& line : lines)
    {
        if (line.rfind("getErrorMessage: \"", 0) != 0)
            continue;
        ++asked;
        EXPECT_TRUE(line == "getErrorMessage: \"Clock source 3 does not exist; the only one is 0, \"Internal\". Choose "
                            "\"Internal\".\"" ||
                    line == "getErrorMessage: \"Clock source 4 does not exist; the only one is 0, \"Internal\". Choose "
                            "\"Internal\".\"" ||
                    line == "getErrorMessage: \"\"")
            << line;
    }
    EXPECT_GT(asked, 0);
    EXPECT_LE(asked, kChanges + 1) << "a change logged more than once";
}

TEST_F(DiagnosticsEdges, AGoodCallAfterAFailedOneHasNoStaleFailureLine)
{
    ASSERT_TRUE(TurnLogOn());
    CDiagnosedASIODriver* driver = MakeDriver();
    ASSERT_EQ(driver->setClockSource(9), ASE_NotPresent);
    ASSERT_EQ(driver->setClockSource(0), ASE_OK);
    ASSERT_EQ(driver->setSampleRate(0.5), ASE_NoClock);
    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    ASSERT_EQ(CreateBuffers(*driver, 1), ASE_InvalidParameter);
    ASSERT_EQ(CreateBuffers(*driver, 64), ASE_OK);
    ASSERT_EQ(CreateBuffers(*driver, 9000), ASE_InvalidParameter);
    ASSERT_EQ(CreateBuffers(*driver, 128), ASE_OK);
    driver->disposeBuffers();
    driver->Release();

    const std::vector<std::string> lines = Lines();
    struct Expected
    {
        std::string failed;
        std::string good;
        std::string afterGood; // "" when the good call's line is the last of it
    };
    const Expected expected[] = {
        {"setClockSource(9) -> ASE_NotPresent", "setClockSource(0) -> ASE_OK", ""},
        {"setSampleRate(0.5) -> ASE_NoClock", "setSampleRate(48000) -> ASE_OK", ""},
        {"createBuffers(2 channels, 1 frame) -> ASE_InvalidParameter", "createBuffers(2 channels, 64 frames) -> ASE_OK",
         "buffers: plain switch, latencies 64 in, 128 out frames"},
        {"createBuffers(2 channels, 9000 frames) -> ASE_InvalidParameter",
         "createBuffers(2 channels, 128 frames) -> ASE_OK", "buffers: plain switch, latencies 128 in, 256 out frames"},
    };
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.good);
        const int failed = IndexOf(lines, e.failed);
        ASSERT_NE(failed, -1) << Joined(lines);
        ASSERT_LT(failed + 1, static_cast<int>(lines.size()));
        EXPECT_EQ(lines[static_cast<size_t>(failed + 1)].rfind("failure: ", 0), 0u) << "the failure has its line";
        const int good = IndexOf(lines, e.good, failed);
        ASSERT_NE(good, -1) << Joined(lines);
        const std::string next = good + 1 < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(good + 1)] : "";
        EXPECT_NE(next.rfind("failure: ", 0), 0u) << "a stale failure line: " << next;
        if (!e.afterGood.empty())
        {
            EXPECT_EQ(next, e.afterGood);
        }
    }
}

TEST_F(DiagnosticsEdges, AFailedStartAfterAGoodOneLogsOnlyItsOwnSteps)
{
    ASSERT_TRUE(TurnLogOn());
    // No folder to start a player from: a start without a player fails at once.
    InstallFolderScope noFolder(L"");
    auto player = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(player->Start({L"--immediate"}));
    CDiagnosedASIODriver* driver = MakeDriver();

    // After disposeBuffers: the start refuses before any link step.
    ASSERT_EQ(CreateBuffers(*driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_NotPresent);
    std::vector<std::string> lines = Lines();
    {
        SCOPED_TRACE("after disposeBuffers");
        const int last = LastIndexStarting(lines, "start: ");
        ASSERT_NE(last, -1);
        const std::vector<std::string> own(lines.begin() + last, lines.end());
        EXPECT_EQ(CountStarting(own, "link: "), 0) << Joined(own);
        EXPECT_EQ(CountStarting(own, "format: "), 0) << Joined(own);
        EXPECT_NE(IndexOf(own, "failure: start was called before createBuffers: there are no buffers to stream. Select the "
                               "driver again in the audio program."), -1)
            << Joined(own);
    }

    // The player gone between a good start and the next: the next start's
    // link is made afresh and fails; its report holds nothing of the good one.
    ASSERT_EQ(CreateBuffers(*driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_EQ(driver->stop(), ASE_OK);
    player->Terminate();
    player.reset();
    EndPlayersByWindow();
    ASSERT_EQ(driver->start(), ASE_NotPresent);
    driver->disposeBuffers();
    driver->Release();
    lines = Lines();
    {
        SCOPED_TRACE("after the player went");
        const int last = LastIndexStarting(lines, "start: ");
        ASSERT_NE(last, -1);
        const int end = IndexOf(lines, "start -> ASE_NotPresent", last);
        ASSERT_NE(end, -1) << Joined(lines);
        const std::vector<std::string> own(lines.begin() + last, lines.begin() + end + 1);
        EXPECT_EQ(CountStarting(own, "format: "), 0) << "the good start's format line:\n" << Joined(own);
        EXPECT_EQ(CountStarting(own, "link: player window found"), 0) << "the good start's link:\n" << Joined(own);
        // Without an install folder: the player cannot be started (not that a
        // pipe did not open).
        EXPECT_EQ(CountStarting(own, "link: the player cannot be started"), 1) << Joined(own);
        EXPECT_EQ(CountStarting(own, "link: the pipe "), 0) << Joined(own);
    }
}

TEST_F(DiagnosticsEdges, AStartWhileRunningWritesTheFiguresOnlyAtTheStreamsEnd)
{
    ASSERT_TRUE(TurnLogOn());
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    CDiagnosedASIODriver* driver = MakeDriver();
    ASSERT_EQ(CreateBuffers(*driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int i = 0; i < 500 && driver->StreamFigures().cycles < 10; ++i)
        Sleep(5);
    ASSERT_EQ(driver->start(), ASE_OK);
    const std::vector<std::string> midStream = Lines();
    EXPECT_NE(IndexOf(midStream, "start (already running) -> ASE_OK"), -1) << Joined(midStream);
    EXPECT_EQ(CountStarting(midStream, "stream figures: "), 0) << "figures while the stream runs";
    for (int i = 0; i < 500 && driver->StreamFigures().cycles < 20; ++i)
        Sleep(5);
    ASSERT_EQ(driver->stop(), ASE_OK);
    const uint32_t cycles = driver->StreamFigures().cycles;
    driver->disposeBuffers();
    driver->Release();

    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(CountStarting(lines, "stream figures: "), 1) << Joined(lines);
    const int stop = IndexOf(lines, "stop -> ASE_OK");
    ASSERT_NE(stop, -1);
    ASSERT_LT(stop + 1, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[static_cast<size_t>(stop + 1)].rfind("stream figures: " + std::to_string(cycles) + " cycles", 0),
              0u)
        << "the figures of the whole stream follow its stop: " << lines[static_cast<size_t>(stop + 1)];
}

TEST_F(DiagnosticsEdges, ARefusedProgramPathGivesItsReason)
{
    ASSERT_TRUE(TurnLogOn());
    EndPlayersByWindow();
    // A relative folder: the program's path is no full path and is refused.
    InstallFolderScope relative(L"relative folder");
    CDiagnosedASIODriver* driver = MakeDriver();
    ASSERT_EQ(CreateBuffers(*driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_NotPresent);
    const std::string text = HostText(*driver);
    driver->disposeBuffers();
    driver->Release();
    EXPECT_NE(text.find("(error 161"), std::string::npos) << text;
    EXPECT_EQ(text.find("error 0"), std::string::npos) << text;
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(CountStarting(lines, "link: the player cannot be started (error 161)"), 1) << Joined(lines);
}

// ---- What the driver starts ---------------------------------------------------

TEST_F(DiagnosticsEdges, APlantedRecordDoesNotChooseTheProgramStarted)
{
    ASSERT_TRUE(TurnLogOn());
    EndPlayersByWindow();
    // The planted folder's program, and the driver's own install folder
    // (the folder above its Drivers folder) with a program of its own.
    RecorderInstall planted;
    RecorderInstall own;
    ASSERT_TRUE(planted.Ready() && own.Ready());
    const std::wstring driversFolder = own.Folder() + L"\\Drivers";
    const std::wstring dll = driversFolder + L"\\" + kDriverFileName;
    ASSERT_TRUE(CreateDirectoryW(driversFolder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW((TestFolder() + L"\\" + kDriverFileName).c_str(), dll.c_str(), FALSE));

    const std::wstring plantedFolder = planted.Folder() + L"\\";
    // The helper adds the folder's backslash (one before a quote would escape it).
    const int code = RunHelper(L"planted-record \"" + planted.Folder() + L"\" \"" + dll + L"\"", 60000);
    DeleteFileW(dll.c_str());
    RemoveDirectoryW(driversFolder.c_str());
    EXPECT_EQ(code, 0) << "4: the driver overwrote the record another program filled in";
    EXPECT_EQ(planted.LaunchCount(), 0) << "the planted folder's program was started";
    EXPECT_GE(own.LaunchCount(), 1) << "the driver's own folder's program was not started";

    // The helper's lines are of its own process.
    const std::string log = ReadWholeFile(LogPath());
    std::string folderText;
    const int units = WideCharToMultiByte(CP_UTF8, 0, plantedFolder.c_str(), -1, nullptr, 0, nullptr, nullptr);
    folderText.resize(static_cast<size_t>(units > 0 ? units - 1 : 0));
    WideCharToMultiByte(CP_UTF8, 0, plantedFolder.c_str(), -1, folderText.data(), units, nullptr, nullptr);
    EXPECT_NE(log.find("load: install folder \"" + folderText + "\" (set by another module)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("(the parent of the driver's folder)"), std::string::npos) << log;
    EXPECT_NE(log.find("load: that folder is neither this driver's nor a registered installation"),
              std::string::npos)
        << log;
}
