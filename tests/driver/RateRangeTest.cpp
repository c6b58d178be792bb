// The rates the format record can hold, at both ends: below 1 Hz a rate
// would be stored as 0 Hz (a self-paced block of no time), and above the
// highest the record's 32-bit average bytes per second wraps once a host
// creates all 16 channels.
#include "driver/VantorAsioDriver.h"
#include "tests/driver/QuietHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using quiet_host::HostText;
} // namespace

TEST(RateRange, RatesTheFormatCannotHoldAreRefusedWithTheRangeInTheText)
{
    struct Case
    {
        const char* what;
        double rate;
        bool accepted;
    };
    const Case cases[] = {
        {"half a Hz", 0.5, false},
        {"just below 1 Hz", 0.9999, false},
        {"1 Hz", 1.0, true},
        {"the highest rate", 8388607.0, true},
        {"a fraction above the highest", 8388607.75, true},
        {"one above the highest", 8388608.0, false},
        {"2^32 - 1", 4294967295.0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto* driver = new CVantorASIODriver();
        driver->AddRef();
        EXPECT_EQ(driver->canSampleRate(c.rate), c.accepted ? ASE_OK : ASE_NoClock);
        EXPECT_EQ(driver->setSampleRate(c.rate), c.accepted ? ASE_OK : ASE_NoClock);
        const AudioFormat& format = driver->Format();
        if (c.accepted)
        {
            EXPECT_EQ(format.sampleRate, static_cast<uint32_t>(c.rate));
            // With every channel the average is still the true product.
            std::vector<ASIOBufferInfo> infos(16);
            for (long ch = 0; ch < 16; ++ch)
                infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
            ASIOCallbacks callbacks = quiet_host::Callbacks();
            ASSERT_EQ(driver->createBuffers(infos.data(), 16, 64, &callbacks), ASE_OK);
            EXPECT_EQ(format.channels, 16u);
            EXPECT_EQ(static_cast<uint64_t>(format.avgBytesPerSec),
                      static_cast<uint64_t>(static_cast<uint32_t>(c.rate)) * 16u * 4u);
            EXPECT_GT(format.avgBytesPerSec, 0u);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        else
        {
            EXPECT_EQ(format.sampleRate, CVantorASIODriver::kInitialSampleRate) << "the record is left as it was";
            EXPECT_EQ(driver->LastError().Reason(), DriverErrorReason::badRate);
            const std::string text = HostText(*driver);
            EXPECT_NE(text.find("1 Hz"), std::string::npos) << text;
            EXPECT_NE(text.find("8388607 Hz"), std::string::npos) << text;
        }
        driver->Release();
    }
}
