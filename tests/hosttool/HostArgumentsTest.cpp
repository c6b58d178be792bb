// The host tool's command line.
#include "tools/asiohost/HostArguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
// All the stream switches but --compare-wav, which cannot go with --compare-wav-dir, are given on
// one line. The driver name, channels, buffer, rate and time info differ from the defaults checked
// further down, so a switch that is read but not stored shows up here.
TEST(HostArguments, ReadsTheStreamSwitches)
{
    const ParsedArguments parsed = ParseHostArguments(
        {L"--driver", L"Some Driver", L"--seconds", L"2.5", L"--channels", L"8", L"--buffer", L"256",
         L"--rate", L"48000", L"--time-info", L"off", L"--compare-wav-dir", L"C:\\caps", L"--stop-player"});
    // Stops here on a refused line, because the fields checked below count only after a successful
    // parse.
    ASSERT_TRUE(parsed.ok) << std::string(parsed.error.begin(), parsed.error.end());
    const HostArguments& a = parsed.arguments;
    EXPECT_EQ(a.driverName, L"Some Driver");
    // No switch says "stream" by itself: giving --seconds turns it on.
    EXPECT_TRUE(a.stream);
    EXPECT_DOUBLE_EQ(a.seconds, 2.5);
    EXPECT_EQ(a.channels, 8);
    EXPECT_EQ(a.bufferFrames, 256);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_FALSE(a.timeInfo);
    EXPECT_EQ(a.compareWavDir, L"C:\\caps");
    EXPECT_TRUE(a.compareWav.empty());
    EXPECT_TRUE(a.stopPlayer);
    EXPECT_FALSE(a.listOnly);
}

// The tool asks for any rate the driver takes, from 1 Hz to 8388607 Hz.
TEST(HostArguments, TakesEveryRateTheDriverTakes)
{
    // 1 and 8388607 are the two ends of the range; the first value past the upper end, 8388608, is
    // among the refused cases below.
    for (const unsigned long rate : {1ul, 8000ul, 384001ul, 8388607ul})
    {
        const std::wstring text = std::to_wstring(rate);
        const ParsedArguments parsed = ParseHostArguments({L"--seconds", L"1", L"--rate", text});
        ASSERT_TRUE(parsed.ok) << rate << ": " << std::string(parsed.error.begin(), parsed.error.end());
        EXPECT_EQ(parsed.arguments.sampleRate, rate);
    }
}

TEST(HostArguments, DefaultsQueryOnlyAndStreamWithTheDriversChoices)
{
    // An empty command line is valid, not an error.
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

// Each case holds one fault, so the error found can only come from that fault. "nan" has a case of
// its own because it compares false with every limit: a check that only asks "below the minimum or
// above the maximum" would let it through.
TEST(HostArguments, RefusesWhatCannotBeStreamed)
{
    struct Case
    {
        std::vector<std::wstring> args;
        // Looked for as a part of the message, so a case may give only its start. The case for
        // 8388608 spells out more, to hold the quoted value and the range in the text.
        const wchar_t* error;
    };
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
        {{L"--seconds", L"1", L"--rate", L"0"}, L"bad value for --rate"},
        {{L"--seconds", L"1", L"--rate", L"8388608"}, L"bad value for --rate: \"8388608\" (whole Hz, 1 to 8388607)"},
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
        // Only for the failure messages, to show which command line went wrong.
        std::wstring joined;
        for (const std::wstring& arg : c.args)
            joined += arg + L" ";
        EXPECT_FALSE(parsed.ok) << std::string(joined.begin(), joined.end());
        EXPECT_NE(parsed.error.find(c.error), std::wstring::npos)
            << std::string(joined.begin(), joined.end()) << "-> "
            << std::string(parsed.error.begin(), parsed.error.end());
    }
}

// --help reads as a table in an 80-column console: switches and exit codes
// at two spaces with their words in one column, every further line of those
// words in the same column, nothing wider than the console, and the ranges
// the tool takes.
TEST(HostArguments, HelpLinesUpItsWordsAndNamesTheHomePage)
{
    // Counted from 0, as find_first_not_of counts: 23 characters stand before the words.
    constexpr std::size_t kWordsColumn = 23;
    const std::string help = HostUsage();
    std::istringstream lines(help);
    std::string line;
    // Needed to recognise the usage line's continuation, which is judged by where the line above
    // it has its first '['.
    std::string previous;
    int tableLines = 0;
    while (std::getline(lines, line))
    {
        SCOPED_TRACE(line);
        // At most 79 characters, since a line that fills all 80 columns can make a console wrap
        // and show an empty line after it.
        EXPECT_LT(line.size(), 80u);
        const std::size_t text = line.find_first_not_of(' ');
        if (text == 2)
        {
            // A switch or an exit code: its words follow a run of blanks.
            const std::size_t gap = line.find("  ", text);
            // The search starts after the indent, so it finds the blanks behind the entry. An
            // entry without such a run has its words on the next line: "--compare-wav-dir DIR"
            // takes 21 characters from column 2 and ends right before column 23, with no room for
            // a gap.
            if (gap != std::string::npos)
            {
                EXPECT_EQ(line.find_first_not_of(' ', gap), kWordsColumn);
                ++tableLines;
            }
        }
        else if (text != std::string::npos && text > 2)
        {
            // A further line: under the words, or the usage line's
            // continuation under its first option.
            const bool underUsage = previous.rfind("usage:", 0) == 0 && previous.find('[') == text;
            // Only the line directly after "usage:" may start elsewhere; a second continuation
            // would have to stand in the words' column.
            EXPECT_TRUE(text == kWordsColumn || underUsage) << "starts at column " << text;
        }
        previous = line;
    }
    // Without this, a help text with no table at all would pass the loop unchecked.
    EXPECT_GT(tableLines, 0);
    // Every switch the tool reads and every exit code it ends with has its line.
    for (const char* entry : {"--list ", "--driver NAME ", "--seconds S ", "--stop-player ", "--channels N ",
                              "--buffer FRAMES ", "--rate HZ ", "--time-info on|off ", "--compare-wav FILE ",
                              "--compare-wav-dir DIR\n", "0 ", "2 ", "3 ", "4 ", "5 ", "6 ", "7 ", "8 "})
        EXPECT_NE(help.find(std::string("\n  ") + entry), std::string::npos) << entry;
    EXPECT_NE(help.find("whole Hz,\n                       1 to 8388607, as the driver takes them"), std::string::npos)
        << "the driver's rates";
    // The line breaks on both sides make this a whole line, so nothing may follow the address.
    EXPECT_NE(help.find(std::string("\nreleases, help and problem reports: ") + VN_EXPECTED_HOMEPAGE_URL + "\n"),
              std::string::npos)
        << help;
}
} // namespace
