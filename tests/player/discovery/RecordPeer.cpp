// A second module of the test process. It links the same code as the test
// executable and therefore has module statics of its own: its own record
// holder, its own instance handle (recorded at attach, as the application
// object of a product module records it).
#include <windows.h>

#include "foundation/ModuleInstance.h"
#include "player/ProcessRecord.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        VnSetAppInstance(instance);
    return TRUE;
}

extern "C" __declspec(dllexport) int __cdecl PeerInitialisedHere()
{
    return GetProcessRecord().InitialisedHere() ? 1 : 0;
}

extern "C" __declspec(dllexport) const void* __cdecl PeerRecordView()
{
    return GetProcessRecord().Record();
}

extern "C" __declspec(dllexport) void __cdecl PeerSetInstallFolder(const wchar_t* folder, int copies,
                                                                   int onlyIfInitialisedHere)
{
    SetInstallFolder(VnString(folder), copies != 0, onlyIfInitialisedHere != 0);
}

extern "C" __declspec(dllexport) void __cdecl PeerLocateInstallFolder()
{
    LocateInstallFolder(VnString(), true, false);
}

// Copies this module's reading of the install folder; returns its length.
extern "C" __declspec(dllexport) int __cdecl PeerReadInstallFolder(wchar_t* out, int capacity)
{
    const VnString folder = GetProcessRecord().GetInstallFolder();
    const int length = folder.GetLength();
    if (capacity <= length)
        return -1;
    for (int i = 0; i <= length; ++i)
        out[i] = folder[i];
    return length;
}
