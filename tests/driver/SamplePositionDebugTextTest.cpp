// getSamplePosition's debugger text: hosts call it on every cycle (and the
// cycle itself does in time-info mode), so the text goes out only while a
// debugger or a debug-output listener hears it, one text per call then.
#include "driver/DebugOutput.h"
#include "driver/VantorAsioDriver.h"
#include "tests/driver/DebugOutputCapture.h"
#include "tests/driver/DebugOutputListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr char kText[] = "CVantorASIODriver::getSamplePosition";
// Longer than the time a listener's coming or going takes to be noticed.
constexpr DWORD kNoticeMs = static_cast<DWORD>(kDebugListenerCheckMs) + 150;
constexpr int kCalls = 40;
} // namespace

TEST(SamplePositionDebugText, OneTextPerCallWhileSomeoneListensAndNoneOtherwise)
{
    struct Case
    {
        const char* name;
        bool listener;
    };
    const Case cases[] = {{"a listener", true}, {"nobody", false}, {"a listener again", true}};
    auto* driver = new CVantorASIODriver();
    driver->AddRef();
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
        int raised = 0;
        {
            DebugOutputCapture capture;
            for (int i = 0; i < kCalls; ++i)
            {
                ASIOSamples position = {};
                ASIOTimeStamp stamp = {};
                ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
            }
            const std::vector<std::string>& lines = capture.Lines();
            raised = static_cast<int>(std::count(lines.begin(), lines.end(), kText));
        }
        if (c.listener)
        {
            EXPECT_EQ(raised, kCalls) << "one text per call for a debugger";
            // The listener takes the texts one after the other on its own thread.
            for (int i = 0; i < 100 && listener->Count(kText) < kCalls; ++i)
                Sleep(10);
            EXPECT_EQ(listener->Count(kText), kCalls) << "taken by the listener";
        }
        else
        {
            EXPECT_EQ(raised, 0) << "written while nobody listens";
        }
    }
    driver->Release();
}
