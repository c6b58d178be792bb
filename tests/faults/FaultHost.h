#pragma once
// The host's side of the fault suites: the driver DLL loaded through its
// exports as a host loads it, plain callbacks that can stop, restart or
// release inside the buffer switch, and the fixture that checks that no case
// leaves a driver object behind.
#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace faults
{
using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
using PlainExportProc = HRESULT(__stdcall*)();

// What stop, disposeBuffers or Release may take, whatever the player does.
inline constexpr double kHostWaitLimitSeconds = 1.0;

inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::wstring DllPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + kDriverFileName;
}

// The driver DLL loaded the way a host loads it; freed on destruction.
class DriverDll
{
public:
    DriverDll() : DriverDll(DllPath()) {}
    // Another copy of the DLL, at `path`.
    explicit DriverDll(const std::wstring& path) : module_(LoadLibraryW(path.c_str()))
    {
        if (module_ == nullptr)
            return;
        getClassObject_ = reinterpret_cast<GetClassObjectProc>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow_ = reinterpret_cast<PlainExportProc>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    }
    ~DriverDll()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    DriverDll(const DriverDll&) = delete;
    DriverDll& operator=(const DriverDll&) = delete;

    bool Loaded() const { return getClassObject_ != nullptr && canUnloadNow_ != nullptr; }
    // A driver object with one reference, or null.
    IASIO* Create() const
    {
        void* object = nullptr;
        if (getClassObject_(kDriverClassId, IID_IClassFactory, &object) != S_OK)
            return nullptr;
        auto* factory = static_cast<IClassFactory*>(object);
        void* driver = nullptr;
        const HRESULT created = factory->CreateInstance(nullptr, kDriverClassId, &driver);
        factory->Release();
        return created == S_OK ? static_cast<IASIO*>(driver) : nullptr;
    }
    bool CanUnloadNow() const { return canUnloadNow_() == S_OK; }
    // Waits until the DLL may be unloaded (a release on the worker finishes
    // after the callback has returned). It asks without pause, as a host
    // that unloads the moment it may: whatever the worker still runs of the
    // DLL's code then runs after the host's FreeLibrary.
    bool WaitCanUnload(DWORD timeoutMs) const
    {
        const DWORD begin = GetTickCount();
        while (!CanUnloadNow())
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            YieldProcessor();
        }
        return true;
    }

private:
    HMODULE module_;
    GetClassObjectProc getClassObject_ = nullptr;
    PlainExportProc canUnloadNow_ = nullptr;
};

// What the host does inside the buffer switch numbered `actAt`.
enum class InCallback
{
    Nothing,
    Stop,
    StopThenStart,
    Release,
};

// The host's side: plain callbacks without a context, so one host at a time.
struct Host
{
    static std::atomic<int> calls;
    static std::atomic<int> strayCalls;
    static IASIO* driver;
    static InCallback action;
    static int actAt;
    static HANDLE acted; // set once the action was taken
    static std::atomic<ASIOError> actResult;

    static void Reset(IASIO* target, InCallback what = InCallback::Nothing, int at = 0)
    {
        calls = 0;
        strayCalls = 0;
        driver = target;
        action = what;
        actAt = at;
        if (acted == nullptr)
            acted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ResetEvent(acted);
    }
    static void __cdecl Switch(long, ASIOBool)
    {
        const int call = ++calls;
        if (call != actAt)
            return;
        if (action == InCallback::Stop)
            driver->stop();
        else if (action == InCallback::StopThenStart)
            actResult = driver->stop() == ASE_OK ? driver->start() : ASE_HWMalfunction;
        else if (action == InCallback::Release)
            driver->Release();
        SetEvent(acted);
    }
    static void __cdecl RateChanged(ASIOSampleRate) {}
    static long __cdecl Message(long, long, void*, double*) { return 0; }
    // Stands in for whatever a dead record's memory holds by now.
    static void __cdecl StraySwitch(long, ASIOBool) { ++strayCalls; }
    static long __cdecl StrayMessage(long, long, void*, double*)
    {
        ++strayCalls;
        return 0;
    }

    static ASIOCallbacks Callbacks() { return {&Switch, &RateChanged, &Message, nullptr}; }
    static bool WaitCalls(int count, DWORD timeoutMs)
    {
        const DWORD begin = GetTickCount();
        while (calls.load() < count)
        {
            if (GetTickCount() - begin > timeoutMs)
                return false;
            Sleep(2);
        }
        return true;
    }
};
extern ASIOCallbacks g_callbacks;

// createBuffers for output channels 0 .. channels-1.
inline ASIOError Prepare(IASIO* driver, long channels, long frames, ASIOCallbacks* callbacks = &g_callbacks)
{
    std::vector<ASIOBufferInfo> infos(static_cast<size_t>(channels));
    for (long ch = 0; ch < channels; ++ch)
        infos[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
    return driver->createBuffers(infos.data(), channels, frames, callbacks);
}

template <typename Call>
double Timed(Call call)
{
    const auto begin = std::chrono::steady_clock::now();
    call();
    return SecondsSince(begin);
}

// How a case ends a running stream before it releases the driver.
enum class End
{
    Stop,
    Dispose,
    ReleaseOnly,
};

// Seconds the ending call took (0 with ReleaseOnly) and the Release after it.
struct EndTimes
{
    double ended = 0.0;
    double released = 0.0;
};

// Ends the stream as `end` says, runs `beforeRelease` (the case's look at
// what the host has seen so far), then releases the driver; both calls timed.
template <typename Look>
EndTimes EndAndRelease(IASIO* driver, End end, Look beforeRelease)
{
    EndTimes times;
    if (end == End::Stop)
        times.ended = Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); });
    else if (end == End::Dispose)
        times.ended = Timed([&] { EXPECT_EQ(driver->disposeBuffers(), ASE_OK); });
    beforeRelease();
    times.released = Timed([&] { driver->Release(); });
    return times;
}

class FaultSuite : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dll_.Loaded()) << "error " << GetLastError(); }
    void TearDown() override { EXPECT_TRUE(dll_.WaitCanUnload(2000)) << "a case left a driver object behind"; }

    DriverDll dll_;
};
} // namespace faults
