// start judges by its own start of the worker: a host that stops (or
// disposes of its buffers) in its very first buffer switch has had a stream,
// and start says ASE_OK with the stream stopping, even though the worker may
// have ended before start returns.
#include "driver/VantorAsioDriver.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace streaming_test;
using standin::PlayerProcess;

namespace
{
// The driver with the window between the worker's start and start's own
// decision widened: after the thread is made, Start waits until the host's
// first switch has run and the worker has ended, which is what a host that
// stops at once does to a loaded machine's timing.
class StartPausingDriver final : public CVantorASIODriver
{
public:
    bool StartWorker() override
    {
        const bool started = CVantorASIODriver::StartWorker();
        if (started && s_firstSwitch != nullptr)
        {
            WaitForSingleObject(s_firstSwitch, 5000);
            for (int i = 0; i < 1000 && IsRunning(); ++i)
                Sleep(5);
        }
        return started;
    }

    static HANDLE s_firstSwitch;
};
HANDLE StartPausingDriver::s_firstSwitch = nullptr;

enum class InFirstSwitch
{
    stop,
    disposeBuffers,
};

IASIO* g_asio = nullptr;
InFirstSwitch g_action = InFirstSwitch::stop;
int g_switches = 0;

void FirstSwitchEnds(long, ASIOBool)
{
    if (++g_switches == 1)
    {
        if (g_action == InFirstSwitch::stop)
            g_asio->stop();
        else
            g_asio->disposeBuffers();
    }
    SetEvent(StartPausingDriver::s_firstSwitch);
}

void RateChanged(ASIOSampleRate) {}
long NoMessages(long, long, void*, double*) { return 0; }
} // namespace

TEST(StartResult, AHostThatEndsTheStreamInItsFirstSwitchWasStarted)
{
    struct Case
    {
        const char* what;
        InFirstSwitch action;
        StreamState afterNextCall; // once a host thread has waited the worker out
    };
    const Case cases[] = {
        {"stop in the first switch", InFirstSwitch::stop, StreamState::prepared},
        {"disposeBuffers in the first switch", InFirstSwitch::disposeBuffers, StreamState::initialised},
    };
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    StartPausingDriver::s_firstSwitch = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(StartPausingDriver::s_firstSwitch, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto* driver = new StartPausingDriver();
        driver->AddRef();
        g_asio = driver;
        g_action = c.action;
        g_switches = 0;
        ResetEvent(StartPausingDriver::s_firstSwitch);
        std::vector<ASIOBufferInfo> infos(2);
        for (long ch = 0; ch < 2; ++ch)
            infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
        ASIOCallbacks callbacks = {FirstSwitchEnds, RateChanged, NoMessages, nullptr};
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, 64, &callbacks), ASE_OK);

        EXPECT_EQ(driver->start(), ASE_OK) << "the stream ran: callbacks followed";
        EXPECT_EQ(g_switches, 1);
        EXPECT_FALSE(driver->IsRunning()) << "the widened window was not reached";
        EXPECT_EQ(driver->State(), StreamState::stopping) << "the host's stop is not overwritten";
        EXPECT_EQ(driver->LastError().Reason(), DriverErrorReason::none);

        // The next host call finds the stream the host's own switch ended.
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->State(), c.afterNextCall);
        driver->Release();
        g_asio = nullptr;
    }
    CloseHandle(StartPausingDriver::s_firstSwitch);
    StartPausingDriver::s_firstSwitch = nullptr;
}
