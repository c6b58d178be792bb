#pragma once
// The drivers hosts can choose from: every subkey of HKLM\SOFTWARE\ASIO names
// one driver and holds its COM class identifier in "CLSID".
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

struct InstalledDriver
{
    std::wstring name;        // the subkey's name
    std::wstring description; // "Description", may be empty
    std::wstring classText;   // "CLSID" as written
    CLSID classId = {};
    bool classIdValid = false;
};

std::vector<InstalledDriver> ListInstalledDrivers();

// The driver whose key name equals `name` ignoring case.
std::optional<InstalledDriver> FindInstalledDriver(const std::vector<InstalledDriver>& drivers,
                                                   const std::wstring& name);
