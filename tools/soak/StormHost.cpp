// vn_storm: a storm of starts and stops, each call timed.
//
//   vn_storm --dll PATH [--rounds N] [--stream-ms MS]
//
// Loads the driver DLL at PATH as a host does (its class factory), then N
// times (default 20): creates a driver object, init, createBuffers (2
// outputs x 512 frames), start, lets it stream MS ms (default 300), stop,
// disposeBuffers and Release. Prints each round's start, stop, dispose and
// release times and the callbacks it saw, then the longest of each with its
// round. Meant to run while the machine is loaded (scripts/stress.sh): each
// of those calls has a bound it must hold, load or not.
// Exit code 0 when every start succeeded; 1 otherwise; 2 for bad arguments;
// 3 when the DLL cannot be loaded.
#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace
{
using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);

constexpr long kChannels = 2;
constexpr long kFrames = 512;

std::atomic<int> g_callbacks{0};

void __cdecl Switch(long, ASIOBool) { ++g_callbacks; }
void __cdecl RateChanged(ASIOSampleRate) {}
long __cdecl Message(long, long, void*, double*) { return 0; }
ASIOCallbacks g_hostCallbacks = {&Switch, &RateChanged, &Message, nullptr};

template <typename Call>
double TimedMs(Call call)
{
    const auto begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

struct Longest
{
    const char* name;
    double ms = 0.0;
    int round = 0;
    void Take(double value, int at)
    {
        if (value > ms)
        {
            ms = value;
            round = at;
        }
    }
};
} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring dll;
    int rounds = 20;
    int streamMs = 300;
    for (int i = 1; i < argc; ++i)
    {
        const std::wstring arg = argv[i];
        if (arg == L"--dll" && i + 1 < argc)
            dll = argv[++i];
        else if (arg == L"--rounds" && i + 1 < argc)
            rounds = static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
        else if (arg == L"--stream-ms" && i + 1 < argc)
            streamMs = static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
        else
        {
            std::fprintf(stderr, "usage: vn_storm --dll PATH [--rounds N] [--stream-ms MS]\n");
            return 2;
        }
    }
    if (dll.empty() || rounds < 1 || streamMs < 0)
    {
        std::fprintf(stderr, "usage: vn_storm --dll PATH [--rounds N] [--stream-ms MS]\n");
        return 2;
    }
    const HMODULE module = LoadLibraryW(dll.c_str());
    const auto getClassObject = module == nullptr ? nullptr
                                                  : reinterpret_cast<GetClassObjectProc>(reinterpret_cast<void*>(
                                                        GetProcAddress(module, "DllGetClassObject")));
    if (getClassObject == nullptr)
    {
        std::fprintf(stderr, "vn_storm: cannot load the driver (error %lu)\n", GetLastError());
        return 3;
    }

    Longest start{"start"}, stop{"stop"}, dispose{"disposeBuffers"}, release{"Release"};
    int failed = 0;
    for (int round = 1; round <= rounds; ++round)
    {
        void* object = nullptr;
        IASIO* driver = nullptr;
        if (getClassObject(kDriverClassId, IID_IClassFactory, &object) == S_OK)
        {
            auto* factory = static_cast<IClassFactory*>(object);
            void* created = nullptr;
            if (factory->CreateInstance(nullptr, kDriverClassId, &created) == S_OK)
                driver = static_cast<IASIO*>(created);
            factory->Release();
        }
        if (driver == nullptr)
        {
            std::printf("round %2d: no driver object\n", round);
            ++failed;
            continue;
        }
        driver->init(nullptr);
        std::vector<ASIOBufferInfo> infos(kChannels);
        for (long ch = 0; ch < kChannels; ++ch)
            infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
        const ASIOError prepared = driver->createBuffers(infos.data(), kChannels, kFrames, &g_hostCallbacks);
        ASIOError started = ASE_NotPresent;
        g_callbacks = 0;
        const double startMs = prepared == ASE_OK ? TimedMs([&] { started = driver->start(); }) : 0.0;
        if (started == ASE_OK)
            Sleep(static_cast<DWORD>(streamMs));
        const int callbacks = g_callbacks.load();
        const double stopMs = TimedMs([&] { driver->stop(); });
        const double disposeMs = TimedMs([&] { driver->disposeBuffers(); });
        char reason[kAsioErrorMessageBytes] = {};
        if (started != ASE_OK)
            driver->getErrorMessage(reason);
        const double releaseMs = TimedMs([&] { driver->Release(); });
        std::printf("round %2d: start %8.1f ms (%s), %4d callbacks, stop %7.1f ms, disposeBuffers %7.1f ms, "
                    "Release %7.1f ms%s%s\n",
                    round, startMs, started == ASE_OK ? "ok" : "failed", callbacks, stopMs, disposeMs, releaseMs,
                    started == ASE_OK ? "" : ": ", reason);
        std::fflush(stdout);
        if (started != ASE_OK)
            ++failed;
        start.Take(startMs, round);
        stop.Take(stopMs, round);
        dispose.Take(disposeMs, round);
        release.Take(releaseMs, round);
    }
    for (const Longest* longest : {&start, &stop, &dispose, &release})
        std::printf("longest %s: %.1f ms (round %d)\n", longest->name, longest->ms, longest->round);
    std::printf("starts failed: %d of %d\n", failed, rounds);
    FreeLibrary(module);
    return failed == 0 ? 0 : 1;
}
