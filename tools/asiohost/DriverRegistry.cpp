/*
 * Reads the registered ASIO drivers into plain records and finds one of them by name.
 * ListInstalledDrivers walks the subkeys, takes their texts through ReadText and converts the
 * class text; FindInstalledDriver searches such a list without touching the registry again.
 */
#include "DriverRegistry.h"

#include <objbase.h>

namespace
{
constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
constexpr DWORD kNameChars = 256;

std::wstring ReadText(HKEY key, const wchar_t* valueName)
{
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    // Holds back one character, since registry text need not end in a null: at most 2046 of the
    // 2048 bytes are filled, so the terminator goes to index 1023 at the latest.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes)
            != ERROR_SUCCESS
        || type != REG_SZ)
        return {};
    buffer[bytes / sizeof(wchar_t)] = L'\0';
    return buffer;
}
} // namespace

std::vector<InstalledDriver> ListInstalledDrivers()
{
    std::vector<InstalledDriver> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return drivers;
    wchar_t name[kNameChars];
    for (DWORD index = 0; RegEnumKeyW(asio, index, name, kNameChars) == ERROR_SUCCESS; ++index)
    {
        InstalledDriver driver;
        driver.name = name;
        HKEY key = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &key) == ERROR_SUCCESS)
        {
            driver.description = ReadText(key, L"Description");
            driver.classText = ReadText(key, L"CLSID");
            RegCloseKey(key);
        }
        // A subkey that cannot be opened is still listed, with empty texts and no valid class
        // identifier.
        driver.classIdValid = !driver.classText.empty()
                              && CLSIDFromString(driver.classText.c_str(), &driver.classId)
                                     == NOERROR;
        drivers.push_back(std::move(driver));
    }
    RegCloseKey(asio);
    return drivers;
}

std::optional<InstalledDriver> FindInstalledDriver(const std::vector<InstalledDriver>& drivers,
                                                   const std::wstring& name)
{
    for (const InstalledDriver& driver : drivers)
        if (_wcsicmp(driver.name.c_str(), name.c_str()) == 0)
            return driver;
    return std::nullopt;
}
