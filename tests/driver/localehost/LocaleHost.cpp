// vn_locale_host <dll path> <runtime locale>
//   A host that sets the runtime library's locale for every category (for
//   example "German_Germany.1252", a comma locale, or "C"), then loads the
//   driver DLL, creates the driver through its class factory, asks it for
//   its name, releases it and frees the DLL. It prints its locale's name and
//   its own printf("%.1f", 1.5) and atof("2,5") before and after. Exit code
//   0 when all three are unchanged, 4 when any changed, 1 for bad arguments
//   or a locale the runtime does not know, 2 when the DLL does not load, 3
//   when the driver cannot be created.
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

namespace
{
struct Formatting
{
    std::string locale;
    char printed[32] = {};
    double parsed = 0.0;

    static Formatting Now()
    {
        Formatting f;
        f.locale = std::setlocale(LC_ALL, nullptr);
        std::snprintf(f.printed, sizeof f.printed, "%.1f", 1.5);
        f.parsed = std::atof("2,5");
        return f;
    }
    bool operator==(const Formatting& other) const
    {
        return locale == other.locale && std::strcmp(printed, other.printed) == 0 && parsed == other.parsed;
    }
    void Print(const char* when) const
    {
        std::printf("localehost: %s: locale=%s printf=%s atof=%g\n", when, locale.c_str(), printed, parsed);
    }
};

using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

// Loads, uses and frees the driver; 0, 2 or 3 as in the header.
int UseDriver(const wchar_t* dllPath)
{
    const HMODULE module = LoadLibraryW(dllPath);
    if (module == nullptr)
        return 2;
    int result = 3;
    const auto getClassObject = reinterpret_cast<GetClassObjectProc>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    if (getClassObject != nullptr &&
        SUCCEEDED(getClassObject(kDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
    {
        IASIO* driver = nullptr;
        // Hosts pass the class identifier as the interface identifier.
        if (SUCCEEDED(factory->CreateInstance(nullptr, kDriverClassId, reinterpret_cast<void**>(&driver))))
        {
            char name[kAsioDriverNameBytes] = {};
            if (driver->init(nullptr) == ASIOTrue)
            {
                driver->getDriverName(name);
                std::printf("localehost: driver=%s\n", name);
                result = 0;
            }
            driver->Release();
        }
        factory->Release();
    }
    FreeLibrary(module);
    return result;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 1;
    char locale[64] = {};
    if (WideCharToMultiByte(CP_ACP, 0, argv[2], -1, locale, sizeof locale, nullptr, nullptr) == 0 ||
        std::setlocale(LC_ALL, locale) == nullptr)
        return 1;
    const Formatting before = Formatting::Now();
    before.Print("before");
    const int used = UseDriver(argv[1]);
    const Formatting after = Formatting::Now();
    after.Print("after");
    std::fflush(stdout);
    if (used != 0)
        return used;
    return before == after ? 0 : 4;
}
