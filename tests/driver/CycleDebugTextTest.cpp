// The buffer-switch cycle's debugger text: it reaches a debug-output
// listener (and a debugger) whenever one is there, and is not written at all
// while nobody listens, since writing it costs the cycle tens of
// microseconds even then.
#include "driver/DebugOutput.h"
#include "tests/driver/DebugOutputCapture.h"
#include "tests/driver/DebugOutputListener.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
constexpr char kCycleText[] = "CVantorASIODriver::bufferSwitch";
// Longer than the time a listener's coming or going takes to be noticed.
constexpr DWORD kNoticeMs = static_cast<DWORD>(kDebugListenerCheckMs) + 150;
constexpr int kCycles = 30;

class CycleDebugTextTest : public ::testing::Test
{
protected:
    void TearDown() override { EndPlayersByWindow(); }
};

TEST_F(CycleDebugTextTest, TheCycleTextIsWrittenOnlyWhileSomeoneListens)
{
    struct Case
    {
        const char* name;
        bool listener;
    };
    const Case cases[] = {{"a listener", true}, {"nobody", false}, {"a listener again", true}};
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DebugOutputListener> listener;
        if (c.listener)
        {
            listener = std::make_unique<DebugOutputListener>();
            ASSERT_TRUE(listener->Listening());
        }
        Sleep(kNoticeMs);
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 64), ASE_OK);
        host.BeginRun(1);
        DebugOutputCapture capture;
        ASSERT_EQ(host.Asio().start(), ASE_OK);
        const DWORD worker = host.Driver().WorkerThreadId();
        capture.FollowThread(worker);
        ASSERT_TRUE(host.WaitCallbacks(host.Count() + kCycles, 10000));
        ASSERT_EQ(host.Asio().stop(), ASE_OK);
        const std::vector<std::string>& lines = capture.Lines();
        const int raised = static_cast<int>(std::count(lines.begin(), lines.end(), kCycleText));
        if (c.listener)
        {
            // Every cycle but the one the capture may have begun in the middle of.
            EXPECT_GE(raised, kCycles - 1) << "raised for a debugger";
            EXPECT_GE(listener->Count(kCycleText), kCycles - 1) << "taken by the listener";
        }
        else
        {
            EXPECT_EQ(raised, 0) << "written while nobody listens";
        }
    }
}
} // namespace
