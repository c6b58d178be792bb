// What the host's last Release holds and leaves behind: how long its own
// "stop" message may keep the host's thread when the player's pipe takes
// nothing more, and that the DLL is gone from the process once the host has
// released the last object and freed the library.
#include "tests/faults/FaultHost.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <cstdio>

using standin::PlayerProcess;
using namespace faults;

namespace
{
// The limit Release gives its "stop" message, and the one the message has
// on any other end of the link.
constexpr double kReleaseStopLimitSeconds = 0.1;
constexpr double kOtherStopLimitSeconds = 5.0;

// Whether the driver DLL is still mapped into this process after `waitMs`:
// a worker that has not yet left its code still holds it for a moment.
bool DriverModuleStaysLoaded(DWORD waitMs)
{
    const DWORD begin = GetTickCount();
    while (GetModuleHandleW(kDriverFileName) != nullptr)
    {
        if (GetTickCount() - begin > waitMs)
            return true;
        Sleep(5);
    }
    return false;
}
} // namespace

// A player whose pipe has no buffer and who stopped reading after the
// format: every write waits for a reader that never comes, so the data
// writes time out and Release's "stop" message cannot be delivered either.
// Release gives it up after its own short limit instead of the 5 s that the
// message has elsewhere.
TEST_F(FaultSuite, ReleaseGivesItsStopMessageOnlyItsShortLimit)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--pipe-buffer", L"0", L"--stop-reading-after", L"0"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 2, 512), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // The second callback comes after the first data write timed out.
    ASSERT_TRUE(Host::WaitCalls(2, 5000));
    EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    const double released = Timed([&] { driver->Release(); });
    std::printf("[ figures  ] Release with a stop message the pipe does not take: %.3f s\n", released);
    // Less than the limit: the message went into the pipe, and the case shows nothing.
    EXPECT_GE(released, kReleaseStopLimitSeconds * 0.8) << "the stop message was taken";
    EXPECT_LT(released, kHostWaitLimitSeconds) << "the message's limit is "
                                                << (released >= kOtherStopLimitSeconds ? "5 s" : "too long");
}

// The worker holds the DLL while it runs the DLL's code and gives that hold
// back as it ends: after the host's last Release and FreeLibrary the module
// leaves the process, whether the stream ended on the host's thread, inside
// the buffer switch or was never started.
TEST(FaultSuiteUnload, TheModuleLeavesTheProcessOnceTheHostHasFreedIt)
{
    enum class Stream
    {
        None,
        ReleasedByTheHost,
        StoppedThenReleased,
        ReleasedInsideTheBufferSwitch,
    };
    struct Case
    {
        const char* name;
        Stream stream;
    };
    const Case cases[] = {
        {"never streamed", Stream::None},
        {"released while streaming", Stream::ReleasedByTheHost},
        {"stopped, then released", Stream::StoppedThenReleased},
        {"released inside the buffer switch", Stream::ReleasedInsideTheBufferSwitch},
    };
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    ASSERT_EQ(GetModuleHandleW(kDriverFileName), nullptr) << "something else holds the driver DLL";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            DriverDll dll;
            ASSERT_TRUE(dll.Loaded());
            IASIO* driver = dll.Create();
            ASSERT_NE(driver, nullptr);
            const bool inCallback = c.stream == Stream::ReleasedInsideTheBufferSwitch;
            Host::Reset(driver, inCallback ? InCallback::Release : InCallback::Nothing, 3);
            if (c.stream != Stream::None)
            {
                ASSERT_EQ(Prepare(driver, 2, 64), ASE_OK);
                ASSERT_EQ(driver->start(), ASE_OK);
                ASSERT_TRUE(Host::WaitCalls(3, 5000));
            }
            if (c.stream == Stream::StoppedThenReleased)
            {
                EXPECT_EQ(driver->stop(), ASE_OK);
            }
            if (!inCallback)
                driver->Release();
            ASSERT_TRUE(dll.WaitCanUnload(2000));
        } // FreeLibrary
        EXPECT_FALSE(DriverModuleStaysLoaded(2000)) << "a reference on the DLL was never given back";
    }
}
