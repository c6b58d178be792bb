// asiohost: lists the ASIO drivers of this machine, prints what one of them
// reports after being created the way hosts create it, and streams a test
// signal through it with a report on what came back.
#include "ConsoleStart.h"
#include "DriverRegistry.h"
#include "DriverSession.h"
#include "HostArguments.h"
#include "HostText.h"
#include "PlayerControl.h"
#include "Report.h"
#include "StreamHost.h"
#include "WavFile.h"

#include <shellapi.h>

#include <cstdio>

namespace
{
enum ExitCode
{
    kExitOk = 0,
    kExitUsage = 2,
    kExitNoDriver = 3,
    kExitCreateFailed = 4,
    kExitInitFailed = 5,
    kExitStreamFailed = 6,
    kExitCheckFailed = 7,
    kExitPlayerStillRuns = 8,
};

constexpr DWORD kPlayerStopTimeoutMs = 10000;
// File times of a capture may lag the host's clock by the file system's
// resolution: a capture written since the start is looked for from this much earlier.
constexpr ULONGLONG kCaptureTimeSlack100ns = 2ull * 10000000ull;

std::vector<std::wstring> CommandLineArguments()
{
    std::vector<std::wstring> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return args;
    for (int i = 1; i < count; ++i)
        args.emplace_back(argv[i]);
    LocalFree(argv);
    return args;
}

FILETIME Earlier(FILETIME time, ULONGLONG by)
{
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    value.QuadPart = value.QuadPart > by ? value.QuadPart - by : 0;
    return {value.LowPart, value.HighPart};
}

// Whether a player ran before the stream started: such a player was not
// started by the driver, so the switches in VN_REFPLAYER_ARGS never reached
// it and it saves nothing unless it was started with --wav-dir itself.
std::string PlayersBeforeTheStream(const std::vector<DWORD>& processes)
{
    if (processes.empty())
        return "no player was running when the stream started, so the driver started one with the "
               "switches in VN_REFPLAYER_ARGS";
    std::string ids;
    for (const DWORD id : processes)
        ids += FormatText("%s%lu", ids.empty() ? "" : ", ", static_cast<unsigned long>(id));
    return FormatText("a player was already running when the stream started (process %s), so it did not "
                      "get the switches in VN_REFPLAYER_ARGS: close it (--stop-player) and run again",
                      ids.c_str());
}

// The capture to compare with, or a failed check saying why there is none.
Check CompareCapture(const HostArguments& arguments, const StreamOutcome& outcome,
                     const std::vector<DWORD>& playersBefore)
{
    std::wstring path = arguments.compareWav;
    if (path.empty())
    {
        std::string why;
        path = FindNewestStreamFile(arguments.compareWavDir,
                                    Earlier(outcome.startTime, kCaptureTimeSlack100ns), why);
        if (path.empty())
            return {"captured WAV", false, why + "; " + PlayersBeforeTheStream(playersBefore)};
    }
    const WavComparison comparison = CompareWavWithSent(path, outcome.sent, outcome.sentFrames,
                                                        outcome.channels, outcome.sampleRate);
    return JudgeWav(path, comparison);
}

void PrintChecks(const std::vector<Check>& checks)
{
    for (const Check& check : checks)
        std::printf("  %-4s  %-22s %s\n", check.ok ? "ok" : "FAIL", check.name.c_str(),
                    check.detail.c_str());
}

int Run(const HostArguments& arguments, const std::vector<InstalledDriver>& drivers)
{
    const auto driver = FindInstalledDriver(drivers, arguments.driverName);
    if (!driver)
    {
        std::printf("no ASIO driver named \"%s\"\n", ToUtf8(arguments.driverName).c_str());
        return kExitNoDriver;
    }
    std::printf("\n%s %s\n", ToUtf8(driver->name).c_str(), ToUtf8(driver->classText).c_str());

    ComApartment com;
    if (FAILED(com.Result()))
    {
        std::printf("  CoInitialize failed: 0x%08lX\n", static_cast<unsigned long>(com.Result()));
        return kExitCreateFailed;
    }
    // Declared before the session: the driver's thread writes into it until
    // the driver is released.
    StreamOutcome outcome;
    DriverSession session;
    const HRESULT created = session.Create(*driver);
    if (FAILED(created))
    {
        std::printf("  creating the driver failed: 0x%08lX\n", static_cast<unsigned long>(created));
        return kExitCreateFailed;
    }
    const ASIOBool initialised = session.Init();
    std::printf("  init: %s\n", initialised ? "ASIOTrue" : "ASIOFalse");
    if (!initialised)
        return kExitInitFailed;
    PrintDriverAnswers(*session.Driver());
    if (!arguments.stream)
        return kExitOk;

    const std::vector<DWORD> playersBefore = RunningPlayerProcesses();
    outcome = RunStream(*session.Driver(), arguments);
    // Released before the capture is read: the driver says goodbye to its
    // player, which then closes the file.
    session.Release();
    if (!outcome.started)
    {
        std::printf("\nresult: FAIL (%s)\n", outcome.failure.c_str());
        return kExitStreamFailed;
    }
    if (!arguments.compareWav.empty() || !arguments.compareWavDir.empty())
        outcome.checks.push_back(CompareCapture(arguments, outcome, playersBefore));

    std::printf("\nreport:\n");
    PrintChecks(outcome.checks);
    for (const std::string& note : outcome.notes)
        std::printf("        %s\n", note.c_str());
    if (arguments.compareWav.empty() && arguments.compareWavDir.empty())
        std::printf("        captured WAV: not compared (no --compare-wav or --compare-wav-dir)\n");
    int failed = 0;
    for (const Check& check : outcome.checks)
        failed += check.ok ? 0 : 1;
    if (failed == 0)
        std::printf("\nresult: ok\n");
    else
        std::printf("\nresult: FAIL (%d of %zu checks)\n", failed, outcome.checks.size());
    return failed == 0 ? kExitOk : kExitCheckFailed;
}

int RunTool(const std::vector<std::wstring>& args)
{
    const ParsedArguments parsed = ParseHostArguments(args);
    if (!parsed.ok)
    {
        std::fprintf(stderr, "%s\n%s", ToUtf8(parsed.error).c_str(), HostUsage());
        return kExitUsage;
    }
    const HostArguments& arguments = parsed.arguments;
    if (arguments.help)
    {
        std::printf("%s", HostUsage());
        return kExitOk;
    }
    const std::vector<InstalledDriver> drivers = ListInstalledDrivers();
    PrintDriverList(drivers);
    int code = arguments.listOnly ? kExitOk : Run(arguments, drivers);
    if (arguments.stopPlayer)
    {
        const PlayerStopResult stopped = StopPlayer(kPlayerStopTimeoutMs);
        std::printf("stop player: %s\n", stopped.detail.c_str());
        if (!stopped.Ok() && code == kExitOk)
            code = kExitPlayerStillRuns;
    }
    return code;
}
} // namespace

int main()
{
    const std::vector<std::wstring> args = CommandLineArguments();
    // Started with a console window of its own (a double-click, a shortcut):
    // the window would close the moment the program ends.
    const bool ownWindow = HasOwnConsoleWindow();
    if (ownWindow && args.empty())
    {
        WriteToConsole(HowToRunText(ProgramPath()));
        WaitForKey();
        return kExitOk;
    }
    const int code = RunTool(args);
    std::fflush(stdout);
    if (ownWindow)
    {
        WriteToConsole(L"\nPress any key to close this window.\n");
        WaitForKey();
    }
    return code;
}
