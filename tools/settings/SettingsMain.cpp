// The driver's settings outside any audio program: the registered driver is
// created as a host creates it, and its own control panel is shown. The exit
// code says how it went: 0 the panel was shown and closed, 1 no driver is
// registered, 2 the driver did not start, 3 it showed no panel.
#include <windows.h>
#include <objbase.h>

#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

namespace
{
constexpr wchar_t kTitle[] = L"Vantor Calyx 32 settings";

int Fail(const wchar_t* text, int code)
{
    MessageBoxW(nullptr, text, kTitle, MB_OK | MB_ICONERROR);
    return code;
}

int ShowPanel()
{
    IASIO* driver = nullptr;
    // Hosts pass the class identifier as the interface identifier.
    const HRESULT created = CoCreateInstance(kDriverClassId, nullptr, CLSCTX_INPROC_SERVER, kDriverClassId,
                                             reinterpret_cast<void**>(&driver));
    if (FAILED(created) || driver == nullptr)
        return Fail(L"The Vantor Calyx 32 driver is not registered on this computer. Run its Setup again.", 1);
    int code = 0;
    if (driver->init(nullptr) == ASIOFalse)
        code = Fail(L"The Vantor Calyx 32 driver did not start.", 2);
    else if (driver->controlPanel() != ASE_OK)
        code = Fail(L"The Vantor Calyx 32 driver could not show its settings.", 3);
    driver->Release();
    return code;
}
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return Fail(L"The settings could not be opened (COM did not start).", 2);
    const int code = ShowPanel();
    CoFreeUnusedLibraries();
    CoUninitialize();
    return code;
}
