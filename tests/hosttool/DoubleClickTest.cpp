// The host tool started as a double-click starts it (a console window of its
// own) explains how to run it and waits for a key; started by anything that
// reads its output, or without a window, it never waits.
#include "HostToolTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using hosttool_test::ModuleFolder;
using hosttool_test::ProgramRun;
using hosttool_test::RunProgram;
using hosttool_test::TempFolder;

constexpr DWORD kRunTimeoutMs = 60000;
constexpr char kPressAnyKey[] = "Press any key to close this window.";

// The text after "screen: " on each screen line, joined without separators
// (a long line the window wrapped reads whole again).
std::string Screen(const std::string& output)
{
    std::string screen;
    size_t at = 0;
    while ((at = output.find("screen: ", at)) != std::string::npos)
    {
        at += 8;
        const size_t end = output.find('\n', at);
        screen += output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos)
            break;
        at = end;
    }
    return screen;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

std::wstring Host() { return ModuleFolder() + L"asiohost.exe"; }
// The tool lists the drivers of its own bitness's registry view.
const std::string kListHeading = "ASIO drivers that " + std::to_string(sizeof(void*) * 8) + "-bit programs see";
} // namespace

TEST(HostToolDoubleClick, OwnWindowExplainsItselfAndWaitsForAKey)
{
    TempFolder folder;
    struct Case
    {
        const char* what;
        std::wstring arguments;
        std::string expected; // on the screen before the key
    };
    const Case cases[] = {
        {"no arguments: how to run it", L"", "  \"" + Narrow(Host()) + "\" --seconds 5"},
        {"a shortcut with --list: the report stays readable", L"\"--list\"", kListHeading + " (HKLM\\SOFTWARE\\ASIO): "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ProgramRun run = RunProgram(ModuleFolder() + L"hosttool_console_user.exe",
                                          L"\"" + Host() + L"\" " + c.arguments, folder.File(L"user.txt"),
                                          kRunTimeoutMs);
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut);
        EXPECT_NE(run.output.find("before key: running\n"), std::string::npos) << run.output;
        const std::string screen = Screen(run.output);
        EXPECT_NE(screen.find(c.expected), std::string::npos) << run.output;
        EXPECT_NE(screen.find(kPressAnyKey), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("after key: ended\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("exit code: 0\n"), std::string::npos) << run.output;
    }
}

TEST(HostToolDoubleClick, NeverWaitsWhenItsOutputIsReadOrItHasNoWindow)
{
    TempFolder folder;
    // Its output in a file, as a script or a test reads it: it lists, tries
    // the driver and ends.
    const ProgramRun read = RunProgram(Host(), L"", folder.File(L"host.txt"), kRunTimeoutMs);
    ASSERT_TRUE(read.started);
    EXPECT_FALSE(read.timedOut);
    EXPECT_NE(read.output.find(kListHeading), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find(kPressAnyKey), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find("double-click"), std::string::npos) << read.output;

    // A console without a window: nobody could press the key.
    const ProgramRun hidden = RunProgram(ModuleFolder() + L"hosttool_console_user.exe",
                                         L"--no-window \"" + Host() + L"\"", folder.File(L"user.txt"),
                                         kRunTimeoutMs);
    ASSERT_TRUE(hidden.started);
    ASSERT_FALSE(hidden.timedOut);
    EXPECT_NE(hidden.output.find("without a window: ended\n"), std::string::npos) << hidden.output;
}

// Run from a command prompt, the tool shares the prompt's console window (two
// processes on it): it runs its command there and ends without waiting for a
// key, since the window stays open after it.
TEST(HostToolDoubleClick, FromAPromptRunsItsCommandAndNeverWaits)
{
    TempFolder folder;
    struct Case
    {
        const char* what;
        std::wstring arguments;
        const char* exitCode; // nullptr: not checked
    };
    const Case cases[] = {
        {"--list: the report", L"\"--list\"", "exit code: 0\n"},
        {"no arguments: it lists and tries the driver", L"", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ProgramRun run = RunProgram(ModuleFolder() + L"hosttool_console_user.exe",
                                          L"--prompt \"" + Host() + L"\" " + c.arguments, folder.File(L"user.txt"),
                                          kRunTimeoutMs);
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut);
        EXPECT_NE(run.output.find("prompt: ended\n"), std::string::npos) << run.output;
        const std::string screen = Screen(run.output);
        EXPECT_NE(screen.find(kListHeading), std::string::npos) << run.output;
        EXPECT_EQ(screen.find(kPressAnyKey), std::string::npos) << run.output;
        EXPECT_EQ(screen.find("--seconds 5"), std::string::npos) << run.output;
        if (c.exitCode != nullptr)
        {
            EXPECT_NE(run.output.find(c.exitCode), std::string::npos) << run.output;
        }
    }
}
