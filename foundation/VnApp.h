#pragma once
// The application object every module of the program family has exactly one
// of. A DLL's object receives the entry point's attach and detach
// notifications and runs the module's start-up and shut-down steps; an
// executable would call RunWinMain or RunMain instead.
#include <windows.h>

#include <cstdint>

#include "foundation/VnMap.h"
#include "foundation/VnStringArray.h"

class VnApp
{
public:
    VnApp();
    VnApp(const VnApp&) = delete;
    VnApp& operator=(const VnApp&) = delete;

    // The virtual operations, in the order of the family's shared table.
    virtual ~VnApp();
    // Process attach (the first one records the instance and the command
    // line and runs InitInstance), process detach (the last one runs
    // ExitInstance); thread notifications change nothing. The result is what
    // the entry point returns.
    virtual bool HandleDllMain(HINSTANCE instance, DWORD reason, void* reserved);
    // Executable entry: InitInstance, the run hook when it succeeded, then
    // ExitInstance; returns the exit code.
    virtual int RunWinMain(HINSTANCE instance, HINSTANCE ignored, int startArgument);
    // The same for the process's own executable.
    virtual int RunMain();
    virtual bool InitInstance();
    // Unregisters the window classes this module registered.
    virtual bool ExitInstance();
    // Called between InitInstance and ExitInstance by RunWinMain and RunMain.
    virtual void Run();
    // Hooks whose purpose lies in other modules of the family; nothing here
    // calls them.
    virtual bool Hook7();
    virtual void Hook8();
    virtual bool Hook9();

    HINSTANCE GetInstance() const { return m_instance; }
    int GetStartArgument() const { return m_startArgument; }
    const VnStringArray& GetArguments() const { return m_arguments; }
    int GetExitCode() const { return m_exitCode; }
    void SetExitCode(int code) { m_exitCode = code; }
    LONG GetAttachCount() const { return InterlockedCompareExchange(&m_attachCount, 0, 0); }
    // Names of window classes registered with this module's instance;
    // ExitInstance unregisters them.
    VnStringUniqueList& WindowClasses() { return m_windowClasses; }

protected:
    // The window-class step of ExitInstance.
    void UnregisterWindowClasses();

private:
    int RunInstance();

    HINSTANCE m_instance = nullptr;
    int32_t m_startArgument = 0;
    VnStringArray m_arguments;
    int32_t m_exitCode = 0;
    VnStringUniqueList m_windowClasses;
    mutable volatile LONG m_attachCount = 0;
    VnStringArray m_secondList; // kept for the family's layout; unused here
};

// The base of every DLL's application object.
class VnDllApp : public VnApp
{
};

// The module's one application object, or null before it is constructed and
// after it is destroyed.
VnApp* VnGetApp();
