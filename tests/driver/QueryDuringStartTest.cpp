// The host's queries never wait for a start or a stop: while one host thread
// is inside a start that waits for a launched player to come up, the queries
// a host makes from another thread (its user interface asking for the error
// text, the rate, the channels) answer at once. And a launch the system
// refuses ends the start within about the half second the search allows it.
#include "driver/DiagnosticsLog.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"
#include "tests/driver/QuietHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace streaming_test;
using standin::PlayerProcess;
using standin::ScratchFolder;

namespace
{
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Call>
double Timed(Call call)
{
    const auto begin = std::chrono::steady_clock::now();
    call();
    return SecondsSince(begin);
}

bool CreateEmptyFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// No player runs; the diagnostics log is on in a profile of the case's own.
class QueryDuringStartTest : public ::testing::Test
{
protected:
    QueryDuringStartTest() : profile_(L"USERPROFILE", profileFolder_.Path()) {}
    void SetUp() override
    {
        EndPlayersByWindow();
        ASSERT_TRUE(CreateEmptyFile(profileFolder_.File(CDiagnosticsLog::kFileName)));
        ASSERT_TRUE(CDiagnosticsLog::Instance().Refresh());
    }
    void TearDown() override
    {
        EndPlayersByWindow();
        DeleteFileW(profileFolder_.File(CDiagnosticsLog::kFileName).c_str());
        CDiagnosticsLog::Instance().Refresh();
    }

    ScratchFolder profileFolder_;
    EnvironmentScope profile_;
};
} // namespace

TEST_F(QueryDuringStartTest, QueriesAnswerAtOnceWhileAStartWaitsForALaunch)
{
    // What a host's other threads ask while the stream is being started.
    constexpr double kQueryLimitSeconds = 0.1;
    for (const bool diagnosed : {false, true})
    {
        SCOPED_TRACE(diagnosed ? "the object hosts get" : "the plain driver");
        // The install folder's "player" only records that it was started:
        // no window comes, and the start searches on for it.
        RecorderInstall install;
        ASSERT_TRUE(install.Ready());
        InstallFolderScope folder(install.Folder());
        StreamingTestHost::Options options;
        options.diagnosed = diagnosed;
        StreamingTestHost host(options);
        ASSERT_EQ(host.Asio().init(nullptr), ASIOTrue);
        ASSERT_EQ(host.Asio().setSampleRate(48000.0), ASE_OK);
        ASSERT_EQ(host.Create(2, 256), ASE_OK);
        host.BeginRun(1);
        ASIOError started = ASE_HWMalfunction;
        double startTook = 0.0;
        std::thread starter([&] { startTook = Timed([&] { started = host.Asio().start(); }); });
        const DWORD begin = GetTickCount();
        while (install.LaunchCount() < 1 && GetTickCount() - begin < 5000)
            Sleep(10);
        ASSERT_EQ(install.LaunchCount(), 1) << "the start launched nothing";
        Sleep(100); // well inside the search for the launched player's window

        double longest = 0.0;
        const auto ask = [&](const char* what, auto call) {
            const double took = Timed(call);
            EXPECT_LT(took, kQueryLimitSeconds) << what << " waited for the start";
            longest = std::max(longest, took);
        };
        ask("getErrorMessage", [&] { quiet_host::HostText(host.Asio()); });
        ask("getSampleRate", [&] {
            ASIOSampleRate rate = 0.0;
            EXPECT_EQ(host.Asio().getSampleRate(&rate), ASE_OK);
            EXPECT_EQ(rate, 48000.0);
        });
        ask("getChannels", [&] {
            long in = -1, out = -1;
            EXPECT_EQ(host.Asio().getChannels(&in, &out), ASE_OK);
        });
        ask("getLatencies", [&] {
            long in = -1, out = -1;
            EXPECT_EQ(host.Asio().getLatencies(&in, &out), ASE_OK);
        });
        ask("getBufferSize", [&] {
            long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
            EXPECT_EQ(host.Asio().getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        });
        ask("canSampleRate", [&] { EXPECT_EQ(host.Asio().canSampleRate(44100.0), ASE_OK); });
        printf("[ figures  ] longest query during the start: %.3f ms\n", longest * 1000.0);

        // The player comes up: the start links to it and returns.
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--no-wav"}));
        starter.join();
        EXPECT_EQ(started, ASE_OK) << quiet_host::HostText(host.Asio());
        EXPECT_GT(startTook, 0.1) << "the start did not wait for the launch";
        EXPECT_TRUE(host.WaitCallbacks(10, 5000));
        EXPECT_EQ(host.Asio().stop(), ASE_OK);
        host.Release();
    }
}

// The player's program is missing from the install folder: the system
// refuses the launch, and the start gives up on a window about half a second
// later, with the system's reason in its text, not after the whole search.
TEST_F(QueryDuringStartTest, FailedLaunchEndsTheStartWithinAboutHalfASecond)
{
    ScratchFolder install;
    InstallFolderScope folder(install.Path() + L"\\");
    for (const bool diagnosed : {false, true})
    {
        SCOPED_TRACE(diagnosed ? "the object hosts get" : "the plain driver");
        StreamingTestHost::Options options;
        options.diagnosed = diagnosed;
        StreamingTestHost host(options);
        ASSERT_EQ(host.Asio().init(nullptr), ASIOTrue);
        ASSERT_EQ(host.Create(2, 256), ASE_OK);
        ASIOError result = ASE_OK;
        const double took = Timed([&] { result = host.Asio().start(); });
        printf("[ figures  ] start with a refused launch: %.3f s\n", took);
        EXPECT_EQ(result, ASE_NotPresent);
        // The search goes on for half a second after the refusal (a window
        // could still come), then ends: well before its 10 s.
        EXPECT_GE(took, 0.45);
        EXPECT_LT(took, 2.0);
        const std::string text = quiet_host::HostText(host.Asio());
        EXPECT_EQ(text.rfind("Calyx 32.exe not found in ", 0), 0u) << text;
        EXPECT_FALSE(host.Driver().IsLinked());
        host.Release();
    }
}
