// The shared application base: attach counting, the executable entries, the
// window-class step and the module's application pointer.
#include <gtest/gtest.h>

#include <windows.h>

#include "foundation/ModuleInstance.h"
#include "foundation/VnApp.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
class CountingApp final : public VnDllApp
{
public:
    bool initResult = true;
    int inits = 0;
    int exits = 0;
    int runs = 0;
    // Stays -1 until Run is called, because 0 already means "ran before any ExitInstance".
    int exitsSeenByRun = -1;

    bool InitInstance() override
    {
        ++inits;
        return initResult;
    }
    bool ExitInstance() override
    {
        ++exits;
        return VnDllApp::ExitInstance();
    }
    void Run() override
    {
        ++runs;
        exitsSeenByRun = exits;
        SetExitCode(42);
    }
};

// Offers the executable's own module handle as the instance to attach with, and withdraws the
// recorded instance after each test.
class App : public StringLeakCheck
{
protected:
    void TearDown() override
    {
        // Attach tests record this executable as the module; nothing else may see it.
        VnSetAppInstance(nullptr);
        StringLeakCheck::TearDown();
    }
    const HINSTANCE m_self = GetModuleHandleW(nullptr);
};
} // namespace

// The steps act on one object, so each row's numbers build on the rows before it and the order of
// rows matters. Thread notifications leave the attach count and both hook counts alone.
TEST_F(App, AttachCountDecidesStartAndShutDown)
{
    CountingApp app;
    struct Step
    {
        DWORD reason;
        int inits;
        int exits;
        LONG attachCount;
    };
    const Step steps[] = {
        {DLL_PROCESS_ATTACH, 1, 0, 1},
        {DLL_THREAD_ATTACH, 1, 0, 1},
        {DLL_PROCESS_ATTACH, 1, 0, 2}, // a later attach only counts
        {DLL_THREAD_DETACH, 1, 0, 2},
        {DLL_PROCESS_DETACH, 1, 0, 1},
        {DLL_PROCESS_DETACH, 1, 1, 0}, // the detach that brings the count to 0
        {DLL_THREAD_DETACH, 1, 1, 0},
    };
    int index = 0;
    for (const Step& step : steps)
    {
        EXPECT_TRUE(app.HandleDllMain(m_self, step.reason, nullptr)) << "step " << index;
        EXPECT_EQ(step.inits, app.inits) << "step " << index;
        EXPECT_EQ(step.exits, app.exits) << "step " << index;
        EXPECT_EQ(step.attachCount, app.GetAttachCount()) << "step " << index;
        ++index;
    }
    // The DLL path starts and shuts down the application without entering Run.
    EXPECT_EQ(0, app.runs);
}

TEST_F(App, FirstAttachRecordsInstanceAndCommandLine)
{
    CountingApp app;
    ASSERT_TRUE(app.HandleDllMain(m_self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(m_self, app.GetInstance());
    EXPECT_EQ(m_self, VnGetAppInstance());
    ASSERT_GE(app.GetArguments().GetCount(), 1);
    const VnString& program = app.GetArguments()[0];
    const wchar_t kExe[] = L"test_foundation.exe";
    const int n = static_cast<int>(wcslen(kExe));
    ASSERT_GE(program.GetLength(), n);
    // The program argument may carry a folder, so only its tail is compared: the last 19
    // characters for this name. The length assertion above keeps the pointer from starting before
    // the text.
    EXPECT_EQ(0, VnString::CompareNoCase(program.c_str() + program.GetLength() - n, kExe)) << program.c_str();
    app.HandleDllMain(m_self, DLL_PROCESS_DETACH, nullptr);
}

// A refused start already calls ExitInstance within the attach, so the detach that follows must
// succeed without a second call.
TEST_F(App, RefusedStartFailsTheAttachAndShutsDownOnce)
{
    CountingApp app;
    app.initResult = false;
    EXPECT_FALSE(app.HandleDllMain(m_self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(1, app.inits);
    EXPECT_EQ(1, app.exits);
    // The loader follows a refused attach with a detach.
    EXPECT_TRUE(app.HandleDllMain(m_self, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(1, app.exits);
}

TEST_F(App, ExecutableEntriesRunBetweenStartAndShutDown)
{
    CountingApp app;
    EXPECT_EQ(42, app.RunWinMain(m_self, nullptr, 7));
    EXPECT_EQ(7, app.GetStartArgument());
    EXPECT_EQ(m_self, app.GetInstance());
    EXPECT_EQ(1, app.runs);
    EXPECT_EQ(0, app.exitsSeenByRun) << "the run hook comes before ExitInstance";
    EXPECT_EQ(1, app.exits);

    CountingApp refused;
    refused.initResult = false;
    // Set beforehand to show that a refused start returns the stored exit code; with Run skipped,
    // 42 never replaces the 3.
    refused.SetExitCode(3);
    EXPECT_EQ(3, refused.RunMain());
    EXPECT_EQ(m_self, refused.GetInstance());
    EXPECT_EQ(0, refused.runs);
    EXPECT_EQ(1, refused.exits);
}

// RunWinMain has already passed through ExitInstance once, so the class name is added afterwards
// and ExitInstance is called again by hand to process the list.
TEST_F(App, ShutDownUnregistersRecordedWindowClasses)
{
    const wchar_t kClass[] = L"VnAppTestWindowClass";
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = m_self;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(0, RegisterClassW(&windowClass));

    CountingApp app;
    app.RunWinMain(m_self, nullptr, 0);
    app.WindowClasses().Add(kClass);
    app.WindowClasses().Add(L"vnapptestwindowclass"); // the list ignores letter case
    EXPECT_EQ(1, app.WindowClasses().GetCount());
    app.ExitInstance();
    WNDCLASSW found{};
    EXPECT_FALSE(GetClassInfoW(m_self, kClass, &found));
    EXPECT_EQ(0, app.WindowClasses().GetCount());
    // Removes the class if the shutdown left it registered; otherwise this call fails without
    // effect.
    UnregisterClassW(kClass, m_self);
}

// The nested scopes fix the order of destruction: the second object neither takes over the pointer
// nor clears it when it goes, while the end of the first resets it to null.
TEST_F(App, TheFirstObjectIsTheModulesApplication)
{
    ASSERT_EQ(nullptr, VnGetApp());
    {
        CountingApp first;
        EXPECT_EQ(&first, VnGetApp());
        {
            CountingApp second;
            EXPECT_EQ(&first, VnGetApp());
        }
        EXPECT_EQ(&first, VnGetApp());
    }
    EXPECT_EQ(nullptr, VnGetApp());
}
