// A host process that writes many diagnostics log lines at once: it loads
// the driver DLL beside it, creates one driver object, and calls getChannels
// from several threads, each call being one line of the log (which is on
// when the profile folder the environment names holds its file).
//
//     faults_log_writer <threads> <calls per thread>
//
// Exit code 0 when every call answered ASE_OK, 1 on bad arguments, 2 when
// the driver could not be created, 3 when a call failed.
#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

std::wstring DriverPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring self(path, length);
    return self.substr(0, self.find_last_of(L'\\') + 1) + kDriverFileName;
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
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 1;
    const int threads = std::atoi(argv[1]);
    const int calls = std::atoi(argv[2]);
    if (threads <= 0 || calls <= 0)
        return 1;
    const HMODULE module = LoadLibraryW(DriverPath().c_str());
    if (module == nullptr)
        return 2;
    IASIO* driver = CreateDriver(module);
    if (driver == nullptr)
    {
        FreeLibrary(module);
        return 2;
    }
    driver->init(nullptr); // looks for the log's file again
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < calls; ++i)
            {
                long inputs = 0;
                long outputs = 0;
                if (driver->getChannels(&inputs, &outputs) != ASE_OK)
                    ++failed;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    driver->Release();
    FreeLibrary(module);
    return failed.load() == 0 ? 0 : 3;
}
