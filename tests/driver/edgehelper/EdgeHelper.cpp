// driver_edge_helper hold-log-lock
//   Takes the diagnostics log's named lock and ends without letting go of
//   it (the system marks it abandoned). Exit code 0 once it held it, 2 when
//   it could not.
// driver_edge_helper planted-record <folder without its backslash> <driver dll>
//   Makes this process's record before the driver loads, as another program
//   of the user could: marked, complete, with <folder> as its install
//   folder. Then loads the driver, creates it, creates buffers and starts
//   (the start may fail), stops and releases it. Exit code 0 when the
//   record still names <folder> afterwards, 4 when the driver changed it, 2
//   when a step before the start failed.
#include "driver/AsioTypes.h"
#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "player/ProcessRecord.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace
{
using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

int HoldLogLock()
{
    const HANDLE lock = CreateMutexW(nullptr, FALSE, CDiagnosticsLog::kFileLockName);
    if (lock == nullptr || WaitForSingleObject(lock, 5000) != WAIT_OBJECT_0)
        return 2;
    // Ends holding it: neither ReleaseMutex nor CloseHandle.
    ExitProcess(0);
}

IASIO* CreateDriver(HMODULE module)
{
    const auto getClassObject = reinterpret_cast<GetClassObjectProc>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    void* object = nullptr;
    if (getClassObject == nullptr || getClassObject(kDriverClassId, IID_IClassFactory, &object) != S_OK)
        return nullptr;
    auto* factory = static_cast<IClassFactory*>(object);
    void* driver = nullptr;
    const HRESULT created = factory->CreateInstance(nullptr, kDriverClassId, &driver);
    factory->Release();
    return created == S_OK ? static_cast<IASIO*>(driver) : nullptr;
}

void NoSwitch(long, ASIOBool) {}
void NoRateChange(ASIOSampleRate) {}
long NoMessages(long, long, void*, double*) { return 0; }

int PlantedRecord(const wchar_t* folderWithoutBackslash, const wchar_t* dllPath)
{
    const std::wstring folderText = std::wstring(folderWithoutBackslash) + L"\\";
    const wchar_t* folder = folderText.c_str();
    const std::wstring name = L"Vantor Process v32 (" + std::to_wstring(GetCurrentProcessId()) + L")";
    const HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, ProcessRecord::kSize, name.c_str());
    if (mapping == nullptr)
        return 2;
    auto* record = static_cast<ProcessRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, ProcessRecord::kSize));
    if (record == nullptr)
        return 2;
    record->initialised = 1;
    const size_t units = std::wcslen(folder);
    if (units >= ProcessRecord::kTextUnits)
        return 2;
    std::memcpy(record->installFolder, folder, units * sizeof(wchar_t));
    std::memcpy(record->installFolderCopy, folder, units * sizeof(wchar_t));
    std::memcpy(record->moduleFolder, folder, units * sizeof(wchar_t));
    record->fixedValue = ProcessRecord::kFixedValue;
    record->unsetValue1 = ProcessRecord::kUnsetValue;
    record->unsetValue2 = ProcessRecord::kUnsetValue;
    InterlockedExchange(&record->completion, ProcessRecord::kCompletionValue);

    const HMODULE module = LoadLibraryW(dllPath);
    if (module == nullptr)
        return 2;
    IASIO* driver = CreateDriver(module);
    if (driver == nullptr)
        return 2;
    driver->init(nullptr);
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = {NoSwitch, NoRateChange, NoMessages, nullptr};
    if (driver->createBuffers(infos, 2, 64, &callbacks) != ASE_OK)
        return 2;
    driver->start();
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    FreeLibrary(module);
    const bool kept = std::wcsncmp(record->installFolder, folder, units) == 0 && record->installFolder[units] == 0;
    UnmapViewOfFile(record);
    CloseHandle(mapping);
    return kept ? 0 : 4;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && std::wcscmp(argv[1], L"hold-log-lock") == 0)
        return HoldLogLock();
    if (argc == 4 && std::wcscmp(argv[1], L"planted-record") == 0)
        return PlantedRecord(argv[2], argv[3]);
    return 1;
}
