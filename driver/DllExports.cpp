// The DLL's entry point and its four COM exports (undecorated through
// VantorCalyx32.def). They only hand over to the class factory and the
// registration; nothing is thrown across this boundary.
#include <windows.h>
#include <objbase.h>

#include "driver/ClassFactory.h"
#include "driver/Registration.h"
#include "driver/VantorAsioDriverApp.h"

// Everything goes to the application object (start-up at the first process
// attach, shut-down at the last detach); without it the DLL refuses to load.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    VnApp* app = VnGetApp();
    if (app == nullptr)
        return FALSE;
    return app->HandleDllMain(instance, reason, reserved) ? TRUE : FALSE;
}

STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out)
{
    return CVantorClassFactory::Instance().GetClassObject(classId, iid, out);
}

STDAPI DllCanUnloadNow()
{
    return CVantorClassFactory::Instance().CanUnloadNow();
}

STDAPI DllRegisterServer()
{
    return RegisterServer();
}

STDAPI DllUnregisterServer()
{
    return UnregisterServer();
}
