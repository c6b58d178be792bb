// The launcher starts real programs through the shell: a recorder that writes
// down the arguments it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "foundation/VnStringArray.h"
#include "player/RunProgram.h"

using namespace player_test;

namespace
{
// Sets the recorder's output file for the programs this test starts.
class RecordTarget
{
public:
    // A started program takes a copy of this process's environment, so the target has to exist
    // before RunProgram is called.
    explicit RecordTarget(const std::wstring& path) { SetEnvironmentVariableW(L"VN_ARGS_RECORD", path.c_str()); }
    // Passing null removes the variable, so programs started later do not inherit it.
    ~RecordTarget() { SetEnvironmentVariableW(L"VN_ARGS_RECORD", nullptr); }
    // Copying is ruled out because the destructor of a copy would remove the variable while the
    // first object still needs it.
    RecordTarget(const RecordTarget&) = delete;
    RecordTarget& operator=(const RecordTarget&) = delete;
};

// Waits for the recorder's file and for the recorder to end; its fields.
std::map<std::string, std::wstring> AwaitRecord(const std::wstring& path)
{
    // An empty map tells the caller that no record appeared within ten seconds, which the tests
    // treat as a program that did not run.
    std::map<std::string, std::wstring> fields;
    if (!WaitForFile(path, 10000))
        return fields;
    fields = ReadKeyValues(path);
    // A record without a pid yields an empty string here, which converts to 0 and fails the check
    // below.
    const DWORD pid = static_cast<DWORD>(_wtoi(fields["pid"].c_str()));
    EXPECT_NE(pid, 0u);
    // The file can appear before the recorder has ended. Waiting for the exit keeps a running
    // recorder from holding its program file while the test goes on.
    EXPECT_TRUE(WaitForProcessExit(pid, 10000)) << "the recorder did not end";
    return fields;
}
} // namespace

TEST(RunProgram, StartsTheProgramWithTheJoinedArguments)
{
    ScratchFolder scratch(L"run program");
    // The player's own file name has a space in it, and so has this folder.
    const std::wstring program = scratch.Path() + L"Calyx 32.exe";
    // The recorder is copied to a path with a space in both the folder and the file name, so a
    // path that is split at a space would not start it.
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_args_recorder.exe"), program));

    // withList separates a null list from an empty one. tail is the argument text as the program
    // received it, and argc counts the arguments without the program's own name.
    struct Case
    {
        const char* what;
        bool withList;
        std::vector<const wchar_t*> arguments;
        std::wstring tail;
        std::wstring argc;
    };
    // In the last row two list entries become three arguments: "a b" and "c" are joined to "a b c"
    // without quotes, and the started program splits that at each space.
    const Case cases[] = {
        {"no argument list", false, {}, L"", L"0"},
        {"an empty argument list", true, {}, L"", L"0"},
        {"one argument", true, {L"/CXWS/v1/Playback/Stop"}, L"/CXWS/v1/Playback/Stop", L"1"},
        {"arguments joined with one space, unquoted", true, {L"a b", L"c"}, L"a b c", L"3"},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        // Each case writes to a file of its own. With a shared name, the wait would be satisfied
        // by the record of the case before.
        const std::wstring record = scratch.Path() + L"record " + std::to_wstring(++index) + L".txt";
        RecordTarget target(record);
        VnStringArray arguments;
        for (const wchar_t* argument : c.arguments)
            arguments.Add(VnString(argument));
        EXPECT_TRUE(RunProgram(VnString(program.c_str()), c.withList ? &arguments : nullptr,
                               LaunchOptions::Default()))
            << c.what;
        auto fields = AwaitRecord(record);
        // Stops before the fields are read, because looking up a missing key would only compare
        // empty strings.
        ASSERT_FALSE(fields.empty()) << c.what << ": the program did not run";
        EXPECT_EQ(fields["tail"], c.tail) << c.what;
        EXPECT_EQ(fields["argc"], c.argc) << c.what;
    }
}

TEST(RunProgram, KeepsNoHandleToTheStartedProgram)
{
    ScratchFolder scratch(L"run handles");
    const std::wstring record = scratch.Path() + L"record.txt";
    RecordTarget target(record);
    ASSERT_TRUE(RunProgram(VnString(HelperPath(L"test_args_recorder.exe").c_str()), nullptr,
                           LaunchOptions::Default()));
    auto fields = AwaitRecord(record);
    ASSERT_FALSE(fields.empty());
    const DWORD pid = static_cast<DWORD>(_wtoi(fields["pid"].c_str()));
    // The recorder has ended. Its process object lives on only while somebody
    // holds a handle to it; once the last one is closed its id opens nothing
    // (or, reused, a process that is still running).
    const auto exitedButHeld = [pid] {
        // The limited query right is enough to read an exit code.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process)
            return false;
        DWORD code = 0;
        // A process that is still running reports STILL_ACTIVE. That rules out a new process that
        // was given the same id, which says nothing about a kept handle.
        const bool exited = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
        // This check must close its own handle, or it would itself keep the ended process alive
        // and never see it go.
        CloseHandle(process);
        return exited;
    };
    // Another process may hold a handle for a moment after the exit, so the check is repeated for
    // up to three seconds. The unsigned subtraction stays right even when the tick count wraps to
    // zero.
    const DWORD start = GetTickCount();
    while (exitedButHeld() && GetTickCount() - start < 3000)
        Sleep(20);
    EXPECT_FALSE(exitedButHeld()) << "a handle to the started program was kept";
}

TEST(RunProgram, FailsWithoutStartingAnything)
{
    ScratchFolder scratch(L"run missing");
    const std::wstring missing = scratch.Path() + L"no such program.exe";
    // The path is complete, so it passes as a name and fails only because no such file exists.
    EXPECT_FALSE(RunProgram(VnString(missing.c_str()), nullptr, LaunchOptions::Default()));
    VnStringArray arguments;
    arguments.Add(VnString(L"x"));
    // Arguments do not make up for an empty program name.
    EXPECT_FALSE(RunProgram(VnString(), &arguments, LaunchOptions::Default()));
}

TEST(RunProgram, RefusesANameTheShellWouldSearchFor)
{
    // The suite runs in the build's program folder, where the recorder lies:
    // handed to the shell, each of these names would start it.
    ScratchFolder scratch(L"run bare");
    const std::wstring record = scratch.Path() + L"record.txt";
    RecordTarget target(record);
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    // Makes sure the recorder really lies in the current directory. Otherwise the calls below
    // could fail just because nothing was found, and the test would prove nothing.
    ASSERT_NE(GetFileAttributesW((std::wstring(current) + L"\\test_args_recorder.exe").c_str()),
              INVALID_FILE_ATTRIBUTES);
    // Three forms that need a search or the current directory to resolve: a bare file name, a path
    // relative to the current directory, and a name without its extension.
    const wchar_t* const names[] = {L"test_args_recorder.exe", L".\\test_args_recorder.exe",
                                    L"test_args_recorder"};
    for (const wchar_t* name : names)
        EXPECT_FALSE(RunProgram(VnString(name), nullptr, LaunchOptions::Default())) << name;
    // A program starts on its own time after the call returns, so one started by mistake gets half
    // a second to write its record.
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES) << "a program was started";
}

TEST(RunProgram, LogsItsStepsToTheToolsModule)
{
    ScratchFolder scratch(L"run log");
    const std::wstring program = HelperPath(L"test_args_recorder.exe");
    const std::wstring missing = scratch.Path() + L"no such program.exe";
    const std::wstring record = scratch.Path() + L"record.txt";
    RecordTarget target(record);
    // All cases share this list, so "a b c" appears in the expected parameters even for the
    // program that does not exist.
    VnStringArray arguments;
    arguments.Add(VnString(L"a b"));
    arguments.Add(VnString(L"c"));

    struct Case
    {
        const char* what;
        std::wstring path;
        bool result;
        std::vector<std::wstring> lines;
    };
    // The log shows how far each call got. A missing file reaches the shell and fails with error
    // 2, the Windows code for a file not found. An empty name ends before the file name is logged,
    // yet Finish is written there too.
    const Case cases[] = {
        {"a started program", program, true,
         {L"Start", L"Filename: " + program + L" / Parameters: a b c", L"Performing ShellExecute...",
          L"Running process...", L"Finish (# ms)"}},
        {"a missing program", missing, false,
         {L"Start", L"Filename: " + missing + L" / Parameters: a b c", L"Performing ShellExecute...",
          L"Failed to start (error 2)", L"Finish (# ms)"}},
        {"no program", L"", false, {L"Start", L"Finish (# ms)"}},
    };
    for (const Case& c : cases)
    {
        // A new object for each case starts with an empty list of log lines.
        TestTools tools;
        tools.OfferLogger(true);
        // The record of an earlier case must be gone, or waiting for it would succeed at once with
        // old contents.
        DeleteFileW(record.c_str());
        EXPECT_EQ(RunProgram(VnString(c.path.c_str()), &arguments, LaunchOptions::Default()), c.result)
            << c.what;
        if (c.result)
        {
            // Also waits for the recorder to end, so that it is not still writing when the test
            // goes on.
            EXPECT_FALSE(AwaitRecord(record).empty()) << c.what;
        }
        std::vector<std::wstring> lines;
        for (const auto& line : tools.logLines)
        {
            EXPECT_EQ(line.category, L"RunProgram") << c.what;
            std::wstring text = line.text;
            // The elapsed time varies: only its place is compared.
            const size_t open = text.find(L"Finish (");
            // "Finish (" has 8 characters and " ms)" has 4, so from 12 characters on the two parts
            // cannot overlap. "Finish (15 ms)" becomes "Finish (# ms)"; a line of another shape
            // stays as it is and fails the comparison.
            if (open == 0 && text.size() > 11 && text.compare(text.size() - 4, 4, L" ms)") == 0)
                text = L"Finish (# ms)";
            lines.push_back(text);
        }
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}
