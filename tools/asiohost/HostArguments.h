#pragma once
// The host tool's command line.
#include <string>
#include <vector>

struct HostArguments
{
    bool listOnly = false;                  // --list: only list the drivers
    std::wstring driverName = L"Vantor Calyx 32"; // --driver NAME
    bool help = false;                      // --help
};

struct ParsedArguments
{
    bool ok = false;
    std::wstring error; // why parsing failed
    HostArguments arguments;
};

// `args` excludes the program name.
ParsedArguments ParseHostArguments(const std::vector<std::wstring>& args);

// Usage text for --help and for errors.
const char* HostUsage();
