/*
 * Runs a module's start-up and shut-down through one registered application object. DLL
 * notifications pass an attach count, so the first attach initialises and the last detach cleans
 * up. The executable paths call the same virtual steps directly, without that count.
 */
#include "foundation/VnApp.h"

#include <atomic>

#include "foundation/ModuleInstance.h"

namespace
{
// The first application object constructed in this module; DllMain reaches
// the object through it.
std::atomic<VnApp*> g_app{nullptr};
} // namespace

VnApp* VnGetApp()
{
    return g_app.load(std::memory_order_acquire);
}

VnApp::VnApp()
{
    VnApp* none = nullptr;
    // Succeeds only while the slot is null, so a second object never displaces the first.
    g_app.compare_exchange_strong(none, this, std::memory_order_acq_rel);
}

VnApp::~VnApp()
{
    VnApp* self = this;
    // Clears the slot only if it holds this object; destroying another one leaves the registration
    // alone.
    g_app.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool VnApp::HandleDllMain(HINSTANCE instance, DWORD reason, void* reserved)
{
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        if (InterlockedIncrement(&m_attachCount) != 1)
            return true;
        m_instance = instance;
        // Must precede InitInstance, whose overrides may need the recorded handle to find module
        // paths.
        VnSetAppInstance(instance);
        m_arguments.SplitCommandLine(GetCommandLineW());
        if (!InitInstance())
        {
            ExitInstance();
            // A refused attach is followed by the loader's detach: the count
            // goes back so that this module's shut-down does not run twice.
            InterlockedDecrement(&m_attachCount);
            return false;
        }
        return true;
    case DLL_PROCESS_DETACH:
        // After a refused attach the count goes from 0 to -1 here, so ExitInstance is not
        // repeated.
        if (InterlockedDecrement(&m_attachCount) == 0)
            ExitInstance();
        return true;
    default:
        return true;
    }
}

int VnApp::RunWinMain(HINSTANCE instance, HINSTANCE ignored, int startArgument)
{
    m_instance = instance;
    m_startArgument = startArgument;
    return RunInstance();
}

int VnApp::RunMain()
{
    m_instance = GetModuleHandleW(nullptr);
    return RunInstance();
}

int VnApp::RunInstance()
{
    if (InitInstance())
        Run();
    ExitInstance();
    return m_exitCode;
}

bool VnApp::InitInstance()
{
    return true;
}

bool VnApp::ExitInstance()
{
    UnregisterWindowClasses();
    return true;
}

void VnApp::UnregisterWindowClasses()
{
    for (VnMapPosition position = m_windowClasses.GetStartPosition(); position.IsValid();)
        UnregisterClassW(m_windowClasses.GetNext(position)->key.c_str(), m_instance);
    // Emptying the list leaves a repeated call nothing to unregister.
    m_windowClasses.RemoveAll();
}

void VnApp::Run()
{
}

bool VnApp::Hook7()
{
    return true;
}

void VnApp::Hook8()
{
}

bool VnApp::Hook9()
{
    return true;
}
