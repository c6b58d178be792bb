// The DLL's entry point and its four COM exports (undecorated through
// VantorCalyx32.def). They only hand over to the class factory and the
// registration; nothing is thrown across this boundary.
#include <windows.h>
#include <objbase.h>

#include "driver/ClassFactory.h"
#include "driver/Registration.h"
#include "foundation/ModuleInstance.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // The module's instance handle locates this DLL's own file (registration
    // writes its path).
    if (reason == DLL_PROCESS_ATTACH)
        VnSetAppInstance(instance);
    return TRUE;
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
