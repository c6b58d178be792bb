// The host tool's command line.
#include "tools/asiohost/HostArguments.h"

#include <gtest/gtest.h>

namespace
{
TEST(HostArguments, ReadsTheStreamSwitches)
{
    // The values differ from the defaults checked in the next test, such as 8 channels against 2
    // and time info off against on, so a switch that is parsed but never stored is noticed.
    const ParsedArguments parsed = ParseHostArguments(
        {L"--driver", L"Some Driver", L"--seconds", L"2.5", L"--channels", L"8", L"--buffer", L"256",
         L"--rate", L"48000", L"--time-info", L"off", L"--compare-wav-dir", L"C:\\caps", L"--stop-player"});
    ASSERT_TRUE(parsed.ok) << std::string(parsed.error.begin(), parsed.error.end());
    const HostArguments& a = parsed.arguments;
    EXPECT_EQ(a.driverName, L"Some Driver");
    EXPECT_TRUE(a.stream);
    EXPECT_DOUBLE_EQ(a.seconds, 2.5);
    EXPECT_EQ(a.channels, 8);
    EXPECT_EQ(a.bufferFrames, 256);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_FALSE(a.timeInfo);
    EXPECT_EQ(a.compareWavDir, L"C:\\caps");
    // The folder and the single file exclude each other, so giving one must leave the other empty.
    EXPECT_TRUE(a.compareWav.empty());
    EXPECT_TRUE(a.stopPlayer);
    EXPECT_FALSE(a.listOnly);
}

TEST(HostArguments, DefaultsQueryOnlyAndStreamWithTheDriversChoices)
{
    // An empty list is valid input, not an error; it must leave stream false.
    const ParsedArguments none = ParseHostArguments({});
    ASSERT_TRUE(none.ok);
    EXPECT_FALSE(none.arguments.stream) << "without --seconds only the queries are printed";
    EXPECT_EQ(none.arguments.driverName, L"Vantor Calyx 32");

    const ParsedArguments stream = ParseHostArguments({L"--seconds", L"1"});
    ASSERT_TRUE(stream.ok);
    EXPECT_EQ(stream.arguments.channels, 2);
    EXPECT_EQ(stream.arguments.bufferFrames, 0) << "0: the driver's preferred size";
    EXPECT_EQ(stream.arguments.sampleRate, 0u) << "0: the driver's rate is kept";
    EXPECT_TRUE(stream.arguments.timeInfo);
}

TEST(HostArguments, RefusesWhatCannotBeStreamed)
{
    struct Case
    {
        std::vector<std::wstring> args;
        // Searched for as a part of the message, so the parser may put more text around it.
        const wchar_t* error;
    };
    // Three kinds of refusal. Values just past a limit: 3601 seconds, 65 channels, a rate of 7999.
    // Text that is no proper number for its switch: "1s" has a tail, 44100.5 is not whole,
    // 99999999999 does not fit 32 bits, and nan compares false with everything, so a check like
    // "value <= 0" alone would let it pass. Last, switches that contradict each other or have no
    // effect without --seconds. A new limit in the parser needs its row changed here.
    const Case cases[] = {
        {{L"--seconds"}, L"--seconds needs a value"},
        {{L"--seconds", L"0"}, L"bad value for --seconds"},
        {{L"--seconds", L"-1"}, L"bad value for --seconds"},
        {{L"--seconds", L"nan"}, L"bad value for --seconds"},
        {{L"--seconds", L"inf"}, L"bad value for --seconds"},
        {{L"--seconds", L"3601"}, L"bad value for --seconds"},
        {{L"--seconds", L"1s"}, L"bad value for --seconds"},
        {{L"--seconds", L"1", L"--channels", L"0"}, L"bad value for --channels"},
        {{L"--seconds", L"1", L"--channels", L"65"}, L"bad value for --channels"},
        {{L"--seconds", L"1", L"--channels", L"-2"}, L"bad value for --channels"},
        {{L"--seconds", L"1", L"--buffer", L"0"}, L"bad value for --buffer"},
        {{L"--seconds", L"1", L"--buffer", L"99999999999"}, L"bad value for --buffer"},
        {{L"--seconds", L"1", L"--rate", L"7999"}, L"bad value for --rate"},
        {{L"--seconds", L"1", L"--rate", L"44100.5"}, L"bad value for --rate"},
        {{L"--seconds", L"1", L"--time-info", L"yes"}, L"bad value for --time-info"},
        {{L"--seconds", L"1", L"--compare-wav", L"a.wav", L"--compare-wav-dir", L"d"},
         L"either --compare-wav or --compare-wav-dir"},
        {{L"--channels", L"4"}, L"need --seconds"},
        {{L"--compare-wav", L"a.wav"}, L"need --seconds"},
        {{L"--list", L"--seconds", L"1"}, L"--list does not stream"},
        {{L"--driver"}, L"--driver needs a value"},
        {{L"--driver", L""}, L"--driver needs a value"},
        {{L"--loud"}, L"unknown argument: --loud"},
    };
    for (const Case& c : cases)
    {
        const ParsedArguments parsed = ParseHostArguments(c.args);
        // The arguments joined into one line name the failing row, since all rows share the same
        // two checks.
        std::wstring joined;
        for (const std::wstring& arg : c.args)
            joined += arg + L" ";
        EXPECT_FALSE(parsed.ok) << std::string(joined.begin(), joined.end());
        // A refusal for the wrong reason fails too: the message has to name the switch at fault.
        EXPECT_NE(parsed.error.find(c.error), std::wstring::npos)
            << std::string(joined.begin(), joined.end()) << "-> "
            << std::string(parsed.error.begin(), parsed.error.end());
    }
}
} // namespace
