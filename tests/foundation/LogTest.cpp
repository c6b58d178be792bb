// The log routine reaches the tools module's logger and nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/VnLog.h"
#include "tests/foundation/TestTools.h"

using namespace foundation_test;

// Follows log lines from the wide log routine and from the timed scope to a test logger, and
// checks that both stay silent when there is none. The logger is reached through the published
// tools object, so a test publishes its own before logging and withdraws it before that object
// dies. Wide messages arrive with a fixed array of 20 records, while a timed scope writes a narrow
// start line when built and a finish line with four records when destroyed.
TEST(VnLogTest, LineReachesTheLoggerWithTwentyRecords)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);
    LogMessage(L"VnTest::Operation", L"%s has %d parts",
               {FormatArg::Wide(L"the whole"), FormatArg::Int(-3), FormatArg::Utf8("x")});
    LogMessage(L"VnTest::Empty", L"no arguments");

    const auto lines = tools.logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].narrow);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].category, L"VnTest::Operation");
    EXPECT_EQ(lines[0].pattern, L"%s has %d parts");
    ASSERT_EQ(lines[0].count, 20);
    EXPECT_EQ(lines[0].args[0].type, FormatArg::kWide);
    EXPECT_EQ(lines[0].args[0].wide, L"the whole");
    EXPECT_EQ(lines[0].args[1].type, FormatArg::kInt);
    EXPECT_EQ(lines[0].args[1].integer, -3);
    EXPECT_EQ(lines[0].args[2].type, FormatArg::kUtf8);
    EXPECT_EQ(lines[0].args[2].utf8, "x");
    // Three arguments fill records 0 to 2; records 3 to 19 must be marked unused, because the
    // count passed is the array length and not the number of arguments.
    for (int i = 3; i < 20; ++i)
        EXPECT_EQ(lines[0].args[i].type, FormatArg::kNone) << i;

    EXPECT_EQ(lines[1].category, L"VnTest::Empty");
    ASSERT_EQ(lines[1].count, 20);
    for (const LoggedArg& arg : lines[1].args)
        EXPECT_EQ(arg.type, FormatArg::kNone);
}

TEST(VnLogTest, NothingIsWrittenAnywhereWithoutALogger)
{
    struct Case
    {
        const char* name;
        bool publishTools;
    };
    // A logger can be absent in two ways: no tools are published, or the published tools offer
    // none.
    const Case cases[] = {{"no tools module", false}, {"tools module without logger", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestTools tools;
        tools.offerLogger = false;
        VnSetLoadedTools(c.publishTools ? &tools : nullptr);
        std::string printed;
        {
            CapturedOutput output;
            ASSERT_TRUE(output.IsCapturing());
            LogMessage(L"VnTest::Dropped", L"dropped %d", {FormatArg::Int(1)});
            printed = output.Text();
        }
        // Withdrawn before tools goes out of scope at the end of this round, or the published
        // pointer would dangle.
        VnSetLoadedTools(nullptr);
        EXPECT_TRUE(printed.empty()) << printed;
        EXPECT_TRUE(tools.logger.Lines().empty());
    }
}

TEST(VnTimedLogTest, ScopeWritesStartAndItsFinishText)
{
    struct Case
    {
        const char* name;
        bool setResult;
        int32_t result;
        const char* finishPattern;
    };
    // The second row sets a result of 0, so the scope must remember that a result was set and
    // cannot infer it from the value.
    const Case cases[] = {
        {"RunProgram", false, 0, "Finish (%d ms)"},
        {"CCXCommandLine::Execute", true, 0, "Finish (result: %d) (%d ms)"},
        {"CPostString::Post", true, -5, "Finish (result: %d) (%d ms)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestTools tools;
        ScopedLoadedTools loaded(&tools);
        // At 10,000,000 ticks a second, the 259900 ticks added below are 25.99 ms, so the expected
        // 25 does not depend on the machine's speed.
        ScopedTestCounter counter(10000000, 5000000);
        {
            // The finish line is written by the destructor, so the logger is read only after this
            // block closes.
            VnTimedLog scope(c.name);
            if (c.setResult)
                scope.SetResult(c.result);
            // 25.99 ms pass: the scope reports whole milliseconds, truncated.
            ScopedTestCounter::Advance(259900);
        }
        const auto lines = tools.logger.Lines();
        ASSERT_EQ(lines.size(), 2u);
        // Widening char by char is enough here because the names are plain ASCII.
        const std::wstring wideName(c.name, c.name + strlen(c.name));
        for (const LoggedLine& line : lines)
        {
            EXPECT_TRUE(line.narrow);
            EXPECT_EQ(line.level, 1);
            EXPECT_EQ(line.category, wideName);
        }
        EXPECT_EQ(lines[0].narrowPattern, "Start");
        EXPECT_EQ(lines[0].count, 0);
        // The start line has no arguments and passes a null array, unlike the finish line, which
        // passes its whole array.
        EXPECT_TRUE(lines[0].argsNull);

        EXPECT_EQ(lines[1].narrowPattern, c.finishPattern);
        ASSERT_EQ(lines[1].count, 4);
        // The result comes first in the pattern, so setting one moves the elapsed time from record
        // 0 to record 1.
        const int elapsedIndex = c.setResult ? 1 : 0;
        if (c.setResult)
        {
            EXPECT_EQ(lines[1].args[0].type, FormatArg::kInt);
            EXPECT_EQ(lines[1].args[0].integer, c.result);
        }
        EXPECT_EQ(lines[1].args[elapsedIndex].type, FormatArg::kInt);
        EXPECT_EQ(lines[1].args[elapsedIndex].integer, 25);
        for (int i = elapsedIndex + 1; i < 4; ++i)
            EXPECT_EQ(lines[1].args[i].type, FormatArg::kNone) << i;
    }
}

TEST(VnTimedLogTest, NameIsReadAsLatin1)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);
    {
        // Byte E9 maps straight to U+00E9 in Latin-1; read as UTF-8, this lone byte would be
        // invalid.
        VnTimedLog scope("Caf\xe9");
    }
    const auto lines = tools.logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].category, L"Caf\u00e9");
}

TEST(VnTimedLogTest, ScopeWithoutLoggerWritesNothing)
{
    // Not yet published, so the first scope below runs with no tools at all.
    TestTools tools;
    std::string printed;
    {
        CapturedOutput output;
        ASSERT_TRUE(output.IsCapturing());
        {
            VnTimedLog scope("RunProgram");
            scope.SetResult(1);
        }
        // The second scope finds tools, but they offer no logger.
        tools.offerLogger = false;
        VnSetLoadedTools(&tools);
        {
            VnTimedLog scope("RunProgram");
        }
        VnSetLoadedTools(nullptr);
        printed = output.Text();
    }
    EXPECT_TRUE(printed.empty()) << printed;
    EXPECT_TRUE(tools.logger.Lines().empty());
}
