// asiohost: lists the ASIO drivers of this machine and prints what one of
// them reports after being created the way hosts create it.
#include "DriverRegistry.h"
#include "DriverSession.h"
#include "HostArguments.h"
#include "Report.h"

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
};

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

int Describe(const HostArguments& arguments, const std::vector<InstalledDriver>& drivers)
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
    return kExitOk;
}
} // namespace

int main()
{
    const ParsedArguments parsed = ParseHostArguments(CommandLineArguments());
    if (!parsed.ok)
    {
        std::fprintf(stderr, "%s\n%s", ToUtf8(parsed.error).c_str(), HostUsage());
        return kExitUsage;
    }
    if (parsed.arguments.help)
    {
        std::printf("%s", HostUsage());
        return kExitOk;
    }
    const std::vector<InstalledDriver> drivers = ListInstalledDrivers();
    PrintDriverList(drivers);
    const int code = parsed.arguments.listOnly ? kExitOk : Describe(parsed.arguments, drivers);
    std::fflush(stdout);
    return code;
}
