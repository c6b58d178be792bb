// vn_app_host <dll path>
//   Loads the DLL, then reports through the debugger output (the test runs
//   this program as its debuggee) what the DLL's start-up left in this
//   process's record: "apphost: install folder=<folder>", or "apphost: no
//   process record" when nothing created one. Then frees the DLL and reports
//   "apphost: unloaded". Exit code 0, or 2 when the DLL does not load.
// vn_app_host --create <driver name>
//   Does what an ASIO host does: reads the class identifier under
//   HKLM\SOFTWARE\ASIO\<driver name>, creates the driver through COM with it
//   as interface identifier and reports "apphost: served by <module file>",
//   the module that serves the object. Exit code 0, or 3 when any step fails.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "player/ProcessRecord.h"

namespace
{
void Report(const wchar_t* pattern, const wchar_t* text)
{
    wchar_t line[1024];
    swprintf(line, sizeof line / sizeof line[0], pattern, text);
    OutputDebugStringW(line);
}

int CreateDriver(const wchar_t* driverName)
{
    wchar_t keyPath[300];
    swprintf(keyPath, sizeof keyPath / sizeof keyPath[0], L"SOFTWARE\\ASIO\\%ls", driverName);
    wchar_t classText[64] = {};
    DWORD bytes = sizeof classText - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, keyPath, L"CLSID", RRF_RT_REG_SZ, nullptr, classText, &bytes) != ERROR_SUCCESS)
        return 3;
    CLSID classId;
    if (CLSIDFromString(classText, &classId) != NOERROR)
        return 3;
    if (FAILED(CoInitialize(nullptr)))
        return 3;
    int result = 3;
    IUnknown* driver = nullptr;
    if (SUCCEEDED(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver))))
    {
        // The object's table lies in the module that serves it.
        HMODULE server = nullptr;
        wchar_t path[MAX_PATH * 2] = {};
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               *reinterpret_cast<LPCWSTR*>(driver), &server) &&
            GetModuleFileNameW(server, path, MAX_PATH * 2) > 0)
        {
            Report(L"apphost: served by %ls", path);
            result = 0;
        }
        driver->Release();
    }
    CoUninitialize();
    return result;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2)
        return 1;
    if (argc >= 3 && wcscmp(argv[1], L"--create") == 0)
    {
        const int result = CreateDriver(argv[2]);
        LocalFree(argv);
        return result;
    }
    HMODULE dll = LoadLibraryW(argv[1]);
    if (dll == nullptr)
    {
        LocalFree(argv);
        return 2;
    }

    // Only read what the DLL made: this program must not create the record itself.
    wchar_t name[64];
    swprintf(name, sizeof name / sizeof name[0], L"Vantor Process v%d (%d)", ProcessRecord::kVersion,
             static_cast<int>(GetCurrentProcessId()));
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr)
        Report(L"apphost: no process record%ls", L"");
    else
    {
        const auto* record = static_cast<const ProcessRecord*>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(ProcessRecord)));
        if (record != nullptr)
        {
            wchar_t folder[ProcessRecord::kTextUnits + 1] = {};
            wmemcpy(folder, record->installFolder, ProcessRecord::kTextUnits);
            Report(L"apphost: install folder=%ls", folder);
            UnmapViewOfFile(record);
        }
        CloseHandle(mapping);
    }

    FreeLibrary(dll);
    Report(L"apphost: unloaded%ls", L"");
    LocalFree(argv);
    return 0;
}
