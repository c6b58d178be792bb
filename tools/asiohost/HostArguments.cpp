#include "HostArguments.h"

ParsedArguments ParseHostArguments(const std::vector<std::wstring>& args)
{
    ParsedArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::wstring& arg = args[i];
        if (arg == L"--list")
        {
            parsed.arguments.listOnly = true;
        }
        else if (arg == L"--help" || arg == L"-h" || arg == L"/?")
        {
            parsed.arguments.help = true;
        }
        else if (arg == L"--driver")
        {
            if (i + 1 >= args.size() || args[i + 1].empty())
            {
                parsed.error = L"--driver needs a driver name";
                return parsed;
            }
            parsed.arguments.driverName = args[++i];
        }
        else
        {
            parsed.error = L"unknown argument: " + arg;
            return parsed;
        }
    }
    parsed.ok = true;
    return parsed;
}

const char* HostUsage()
{
    return "usage: asiohost [--list] [--driver NAME]\n"
           "  --list          only list the ASIO drivers registered under HKLM\\SOFTWARE\\ASIO\n"
           "  --driver NAME   the driver to open (default \"Vantor Calyx 32\")\n";
}
