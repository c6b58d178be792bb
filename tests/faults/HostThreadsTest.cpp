// The driver DLL under hosts that do more than one thing at a time, and
// inside processes where something else was left behind: host threads that
// overlap start, stop, queries and disposeBuffers (with the host stopping
// from its own buffer switch meanwhile), a process record that names a window
// that is no player's or is not a record at all, two processes writing the
// diagnostics log at once, a clock-source array with no room, a createBuffers
// refused after a good one, and a host in the multithreaded apartment.
#include "tests/faults/FaultHost.h"
#include "tests/foundation/GuardedPage.h"
#include "tests/player_standin/PlayerHarness.h"

#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using standin::PlayerProcess;
using standin::ScratchFolder;
using namespace faults;

namespace
{
// Callbacks of a host whose engine stops the stream from inside its buffer
// switch now and then (and tries to start it again there), while its other
// threads go on calling.
struct StormHost
{
    static std::atomic<IASIO*> driver;
    static std::atomic<int> calls;
    static std::atomic<int> undocumented; // results no call may give

    static void __cdecl Switch(long, ASIOBool)
    {
        const int call = ++calls;
        IASIO* target = driver.load();
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        if (target->getSamplePosition(&position, &stamp) != ASE_OK)
            ++undocumented;
        if (call % 3 == 0 && target->stop() != ASE_OK)
            ++undocumented;
        if (call % 6 == 0)
        {
            // After its own stop, a start inside the callback is refused.
            const ASIOError restarted = target->start();
            if (restarted != ASE_InvalidMode && restarted != ASE_OK)
                ++undocumented;
        }
    }
    static void __cdecl RateChanged(ASIOSampleRate) {}
    static long __cdecl Message(long, long, void*, double*) { return 0; }
};
std::atomic<IASIO*> StormHost::driver{nullptr};
std::atomic<int> StormHost::calls{0};
std::atomic<int> StormHost::undocumented{0};
ASIOCallbacks g_stormCallbacks = {&StormHost::Switch, &StormHost::RateChanged, &StormHost::Message, nullptr};

bool Documented(ASIOError result, std::initializer_list<ASIOError> allowed)
{
    for (ASIOError one : allowed)
        if (result == one)
            return true;
    return false;
}
} // namespace

// Two or four host threads call start, stop, getSamplePosition, getChannels,
// disposeBuffers and createBuffers in overlapping rounds while the player
// answers and the buffer switch stops the stream now and then. Every call
// gives one of its documented results; afterwards the driver streams, stops,
// disposes and is released as if nothing had happened.
TEST_F(FaultSuite, OverlappingHostThreadsEndInDocumentedResults)
{
    constexpr int kCallsPerCase = 480;
    for (int threads : {2, 4})
    {
        SCOPED_TRACE(std::to_string(threads) + " host threads");
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
        IASIO* driver = dll_.Create();
        ASSERT_NE(driver, nullptr);
        StormHost::driver = driver;
        StormHost::calls = 0;
        StormHost::undocumented = 0;
        ASSERT_EQ(Prepare(driver, 2, 64, &g_stormCallbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);

        std::atomic<int> undocumented{0};
        std::atomic<int> starts{0};
        std::vector<std::thread> hosts;
        for (int t = 0; t < threads; ++t)
            hosts.emplace_back([&, t] {
                for (int round = 0; round < kCallsPerCase / threads; ++round)
                {
                    ASIOError result = ASE_OK;
                    bool documented = true;
                    switch ((round + t) % 6)
                    {
                    case 0:
                        result = driver->start();
                        documented = Documented(result, {ASE_OK, ASE_NotPresent});
                        if (result == ASE_OK)
                        {
                            ++starts;
                            Sleep(5); // a few cycles before the next stop comes
                        }
                        break;
                    case 1:
                    {
                        // A stream that was started gets a callback or two first.
                        const int seen = StormHost::calls.load();
                        for (int wait = 0; wait < 10 && StormHost::calls.load() == seen; ++wait)
                            Sleep(2);
                        documented = driver->stop() == ASE_OK;
                        break;
                    }
                    case 2:
                    {
                        ASIOSamples position{};
                        ASIOTimeStamp stamp{};
                        documented = driver->getSamplePosition(&position, &stamp) == ASE_OK;
                        break;
                    }
                    case 3:
                    {
                        long inputs = -1;
                        long outputs = -1;
                        documented = driver->getChannels(&inputs, &outputs) == ASE_OK && inputs == 0 &&
                                     outputs == 16;
                        break;
                    }
                    case 4:
                        // Rarely: the buffers go, and come back a while later.
                        if (round % 4 == 0)
                            documented = driver->disposeBuffers() == ASE_OK;
                        break;
                    case 5:
                        result = Prepare(driver, 2, round % 2 == 0 ? 64 : 128, &g_stormCallbacks);
                        documented = Documented(result, {ASE_OK, ASE_InvalidMode});
                        break;
                    }
                    if (!documented)
                        ++undocumented;
                }
            });
        for (std::thread& host : hosts)
            host.join();
        printf("[ figures  ] %d threads: %d starts, %d callbacks\n", threads, starts.load(), StormHost::calls.load());
        EXPECT_EQ(undocumented.load(), 0);
        EXPECT_EQ(StormHost::undocumented.load(), 0);
        EXPECT_GT(starts.load(), 0);
        EXPECT_GT(StormHost::calls.load(), 0) << "no round streamed";

        // Still a working driver: it streams, and ends in bounded time. A
        // start among the last calls may have left the stream running (the
        // switch stops it only every third call, later on a loaded machine),
        // so the host stops it first, as a host does before new buffers.
        EXPECT_EQ(driver->stop(), ASE_OK);
        ASSERT_EQ(Prepare(driver, 2, 64), ASE_OK);
        Host::Reset(driver);
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_TRUE(Host::WaitCalls(10, 5000));
        EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
        const int callsAtStop = Host::calls.load();
        EXPECT_LT(Timed([&] { EXPECT_EQ(driver->disposeBuffers(), ASE_OK); }), kHostWaitLimitSeconds);
        EXPECT_LT(Timed([&] { driver->Release(); }), kHostWaitLimitSeconds);
        EXPECT_EQ(Host::calls.load(), callsAtStop) << "a callback after stop";
    }
}

// A host that starts on one thread while another stops, both while the
// buffer switch stops the stream itself: the in-callback stop never waits
// for a host thread that is waiting for the worker.
TEST_F(FaultSuite, StopInsideTheBufferSwitchWhileAnotherThreadStops)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        Host::Reset(driver, InCallback::StopThenStart, 1 + round % 3);
        ASSERT_EQ(Prepare(driver, 2, 64), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        // Another host thread stops at about the moment the callback does;
        // once it is back, the worker has ended, callback or not.
        std::thread other([&] { EXPECT_EQ(driver->stop(), ASE_OK); });
        other.join();
        if (WaitForSingleObject(Host::acted, 0) == WAIT_OBJECT_0)
        {
            EXPECT_TRUE(Host::actResult == ASE_InvalidMode || Host::actResult == ASE_OK) << Host::actResult;
        }
        EXPECT_LT(Timed([&] { EXPECT_EQ(driver->stop(), ASE_OK); }), kHostWaitLimitSeconds);
    }
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
}

// ---- The process record ---------------------------------------------------

namespace
{
// A copy of the driver as installed beside a copy of the reference player,
// so that a player the driver starts starts from a folder the test knows:
// <scratch>\Calyx 32.exe and <scratch>\Drivers\<driver DLL>.
class InstalledCopy
{
public:
    InstalledCopy()
    {
        const std::wstring drivers = scratch_.Path() + L"\\Drivers";
        CreateDirectoryW(drivers.c_str(), nullptr);
        ready_ = CopyFileW(DllPath().c_str(), (drivers + L"\\" + kDriverFileName).c_str(), TRUE) &&
                 CopyFileW(standin::PlayerExecutable().c_str(),
                           (scratch_.Path() + L"\\" + player_contract::kExecutableName).c_str(), TRUE);
    }
    bool Ready() const { return ready_; }
    std::wstring Folder() const { return scratch_.Path() + L"\\"; }
    std::wstring Dll() const { return scratch_.Path() + L"\\Drivers\\" + kDriverFileName; }
    std::wstring LaunchedLog() const { return scratch_.File(L"launched.log"); }

private:
    ScratchFolder scratch_;
    bool ready_ = false;
};

// Byte offsets of the record's fields that these cases plant.
constexpr size_t kRecordBytes = 3176;
constexpr size_t kInitialisedAt = 0x000;
constexpr size_t kInstallFolderAt = 0x20C;
constexpr size_t kFixedValueAt = 0xA3C;
constexpr size_t kMainWindowAt = 0xC50;
constexpr size_t kCompletionAt = 0xC60;

std::wstring RecordName()
{
    return L"Vantor Process v32 (" + std::to_wstring(GetCurrentProcessId()) + L")";
}

// What is left under the record's name before the driver loads.
enum class Left
{
    BogusWindow,     // a filled-in record whose main window is no window
    ForeignWindow,   // a filled-in record naming a window of another class
    Unopenable,      // another kind of object holds the name
    TooSmall,        // a 16-byte block marked as filled in
};

// Holds the planted object for as long as the case runs.
class PlantedRecord
{
public:
    PlantedRecord(Left left, const std::wstring& installFolder, HWND foreign)
    {
        if (left == Left::Unopenable)
        {
            handle_ = CreateEventW(nullptr, TRUE, FALSE, RecordName().c_str());
            return;
        }
        const DWORD size = left == Left::TooSmall ? 16 : static_cast<DWORD>(kRecordBytes);
        handle_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, RecordName().c_str());
        if (handle_ == nullptr)
            return;
        auto* bytes = static_cast<uint8_t*>(MapViewOfFile(handle_, FILE_MAP_WRITE, 0, 0, size));
        if (bytes == nullptr)
            return;
        bytes[kInitialisedAt] = 1;
        if (left != Left::TooSmall)
        {
            const std::wstring folder = installFolder.substr(0, 259);
            std::memcpy(bytes + kInstallFolderAt, folder.c_str(), folder.size() * sizeof(wchar_t));
            const uint32_t fixed = 0x80000001u;
            std::memcpy(bytes + kFixedValueAt, &fixed, sizeof fixed);
            const uint32_t window = left == Left::BogusWindow
                                        ? 0x00BADF00u
                                        : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(foreign));
            std::memcpy(bytes + kMainWindowAt, &window, sizeof window);
            const int32_t completion = 99;
            std::memcpy(bytes + kCompletionAt, &completion, sizeof completion);
        }
        UnmapViewOfFile(bytes);
    }
    ~PlantedRecord()
    {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    PlantedRecord(const PlantedRecord&) = delete;
    PlantedRecord& operator=(const PlantedRecord&) = delete;
    bool Planted() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// A window of this process that is no player's.
class ForeignWindow
{
public:
    ForeignWindow()
    {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, kClassName, L"Not the player", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    }
    ~ForeignWindow()
    {
        if (window_ != nullptr)
            DestroyWindow(window_);
        UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;
    HWND Handle() const { return window_; }

private:
    static constexpr wchar_t kClassName[] = L"VnFaultsForeignWindow";
    HWND window_ = nullptr;
};

// Ends every player that has a window and is not `kept`; how many.
int EndOtherPlayers(DWORD kept)
{
    int ended = 0;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const HWND window = FindWindowW(player_contract::kMainWindowClass, nullptr);
        if (window == nullptr)
            break;
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        if (processId == kept || processId == 0)
            break;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
        if (process == nullptr)
            break;
        if (TerminateProcess(process, 99))
            ++ended;
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    return ended;
}

class EnvironmentValue
{
public:
    EnvironmentValue(const wchar_t* name, const std::wstring& value) : name_(name)
    {
        SetEnvironmentVariableW(name_, value.c_str());
    }
    ~EnvironmentValue() { SetEnvironmentVariableW(name_, nullptr); }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    const wchar_t* name_;
};
} // namespace

// Whatever was left under the record's name, the driver finds the running
// player, or starts it from the folder the record names (or, without a
// usable record, from the parent of its own folder), and streams, well
// within the 10 s the search may take.
TEST(HostThreadsRecord, AStaleOrMalformedRecordDoesNotHideThePlayer)
{
    struct Case
    {
        const char* name;
        Left left;
        bool playerRunning;
    };
    const Case cases[] = {
        {"bogus window, player running", Left::BogusWindow, true},
        {"bogus window, no player", Left::BogusWindow, false},
        {"foreign window, player running", Left::ForeignWindow, true},
        {"foreign window, no player", Left::ForeignWindow, false},
        {"record unopenable, player running", Left::Unopenable, true},
        {"record unopenable, no player", Left::Unopenable, false},
        {"record too small, player running", Left::TooSmall, true},
        {"record too small, no player", Left::TooSmall, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstalledCopy install;
        ASSERT_TRUE(install.Ready());
        const EnvironmentValue launchedSwitches(L"VN_REFPLAYER_ARGS",
                                                L"--no-wav --immediate --log \"" + install.LaunchedLog() + L"\"");
        PlayerProcess player;
        if (c.playerRunning)
        {
            ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
        }
        ForeignWindow foreign;
        ASSERT_NE(foreign.Handle(), nullptr);
        PlantedRecord planted(c.left, install.Folder(), foreign.Handle());
        ASSERT_TRUE(planted.Planted()) << GetLastError();
        {
            DriverDll dll(install.Dll());
            ASSERT_TRUE(dll.Loaded());
            IASIO* driver = dll.Create();
            ASSERT_NE(driver, nullptr);
            Host::Reset(driver);
            ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
            ASIOError started = ASE_HWMalfunction;
            const double took = Timed([&] { started = driver->start(); });
            char reason[kAsioErrorMessageBytes] = {};
            driver->getErrorMessage(reason);
            EXPECT_EQ(started, ASE_OK) << reason;
            EXPECT_LT(took, 8.0) << "the search of 10 s was waited out";
            if (started == ASE_OK)
            {
                EXPECT_TRUE(Host::WaitCalls(5, 5000));
            }
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            driver->Release();
            if (c.playerRunning)
            {
                EXPECT_TRUE(player.WaitForLog("client 1: connected")) << "the running player was not linked";
                EXPECT_FALSE(standin::FileExists(install.LaunchedLog())) << "a player was started beside it";
                EXPECT_EQ(EndOtherPlayers(player.Pid()), 0) << "a second player was started";
            }
            else
            {
                EXPECT_TRUE(standin::FileExists(install.LaunchedLog())) << "no player started from the install folder";
                EXPECT_EQ(EndOtherPlayers(0), 1);
            }
        }
    }
}

namespace
{
std::wstring OtherProgram()
{
    std::wstring path = DllPath();
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"faults_other_program.exe";
}

// The other program's exit code; 1000 when it did not end within 10 s.
DWORD RunOtherProgram(const std::wstring& arguments)
{
    std::wstring commandLine = L"\"" + OtherProgram() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 1000;
    CloseHandle(info.hThread);
    DWORD code = 1000;
    if (WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code))
    {
        TerminateProcess(info.hProcess, 1000);
        WaitForSingleObject(info.hProcess, 10000);
        code = 1000;
    }
    CloseHandle(info.hProcess);
    return code;
}

// A folder whose "Calyx 32.exe" is the other program: started, it only
// leaves its proof beside itself.
class PlantedProgram
{
public:
    PlantedProgram()
    {
        ready_ = CopyFileW(OtherProgram().c_str(), (Folder() + player_contract::kExecutableName).c_str(), TRUE) != 0;
    }
    bool Ready() const { return ready_; }
    std::wstring Folder() const { return scratch_.Path() + L"\\"; }
    bool Started() const { return standin::FileExists(scratch_.File(L"started.txt")); }

private:
    ScratchFolder scratch_;
    bool ready_ = false;
};

// Starts the driver of `dll` on the calling thread with no player running:
// true when it started the player from the installed copy and streamed.
// The player it started is ended again.
void StartLaunchesAndStreams(const DriverDll& dll, const InstalledCopy& install)
{
    IASIO* driver = dll.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
    ASIOError started = ASE_HWMalfunction;
    const double took = Timed([&] { started = driver->start(); });
    char reason[kAsioErrorMessageBytes] = {};
    driver->getErrorMessage(reason);
    EXPECT_EQ(started, ASE_OK) << reason;
    EXPECT_LT(took, 8.0);
    if (started == ASE_OK)
    {
        EXPECT_TRUE(Host::WaitCalls(5, 5000));
    }
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
    EXPECT_TRUE(standin::FileExists(install.LaunchedLog())) << "no player started from the install folder";
    EXPECT_EQ(EndOtherPlayers(0), 1);
    DeleteFileW(install.LaunchedLog().c_str());
}
} // namespace

// The driver filled the record in; another program rewrites its install
// folder after createBuffers, to a folder of its own choosing. The start
// launches the player from the folder the driver stored, never the other
// program's.
TEST(HostThreadsRecord, ARecordRewrittenAfterTheDriverFilledItChoosesNothing)
{
    InstalledCopy install;
    ASSERT_TRUE(install.Ready());
    PlantedProgram planted;
    ASSERT_TRUE(planted.Ready());
    const EnvironmentValue launchedSwitches(L"VN_REFPLAYER_ARGS",
                                            L"--no-wav --immediate --log \"" + install.LaunchedLog() + L"\"");
    DriverDll dll(install.Dll());
    ASSERT_TRUE(dll.Loaded());
    IASIO* driver = dll.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
    const auto unslashed = [](const std::wstring& folder) { return folder.substr(0, folder.size() - 1); };
    ASSERT_EQ(RunOtherProgram(L"rewrite-record " + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                              unslashed(install.Folder()) + L"\" \"" + unslashed(planted.Folder()) + L"\""),
              0u)
        << "the record did not name the driver's install folder, or could not be rewritten";
    ASIOError started = ASE_HWMalfunction;
    const double took = Timed([&] { started = driver->start(); });
    char reason[kAsioErrorMessageBytes] = {};
    driver->getErrorMessage(reason);
    EXPECT_EQ(started, ASE_OK) << reason;
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
    EXPECT_FALSE(planted.Started()) << "the program of the rewritten folder was started";
    EXPECT_TRUE(standin::FileExists(install.LaunchedLog())) << "no player started from the driver's folder";
    EXPECT_EQ(EndOtherPlayers(0), 1);
}

// A host that ended while holding the launch lock leaves it abandoned: the
// next start takes it all the same, launches the player and lets the lock
// go, so that a third host (on another thread, as another host would be)
// launches the player again.
TEST(HostThreadsLaunchLock, AnAbandonedLaunchLockIsTakenAndLetGo)
{
    InstalledCopy install;
    ASSERT_TRUE(install.Ready());
    const EnvironmentValue launchedSwitches(L"VN_REFPLAYER_ARGS",
                                            L"--no-wav --immediate --log \"" + install.LaunchedLog() + L"\"");
    // Kept open, so that the lock outlives the program that abandons it.
    const HANDLE keep = CreateMutexW(nullptr, FALSE, L"Local\\Vantor Calyx 32 Player Launch");
    ASSERT_NE(keep, nullptr);
    ASSERT_EQ(RunOtherProgram(L"abandon-lock"), 0u);
    {
        DriverDll dll(install.Dll());
        ASSERT_TRUE(dll.Loaded());
        {
            SCOPED_TRACE("the host after the one that abandoned it");
            StartLaunchesAndStreams(dll, install);
        }
        {
            SCOPED_TRACE("a third host");
            std::thread third([&] { StartLaunchesAndStreams(dll, install); });
            third.join();
        }
    }
    CloseHandle(keep);
}

namespace
{
// An installation listed in the registry for as long as the holder lives;
// the keys it had to make are removed again.
class ListedInstallation
{
public:
    ListedInstallation(const std::wstring& name, const std::wstring& folder) : name_(name)
    {
        static const wchar_t* const kParents[] = {L"Software\\Vantor", L"Software\\Vantor\\Orbis",
                                                  player_contract::kInstallationsKey};
        for (const wchar_t* parent : kParents)
        {
            HKEY key = nullptr;
            DWORD disposition = 0;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, parent, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                &disposition) != ERROR_SUCCESS)
                return;
            RegCloseKey(key);
            if (disposition == REG_CREATED_NEW_KEY)
                made_.push_back(parent);
        }
        const std::wstring path = std::wstring(player_contract::kInstallationsKey) + L"\\" + name_;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        listed_ = RegSetValueExW(key, player_contract::kInstallationPathValue, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~ListedInstallation()
    {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(player_contract::kInstallationsKey) + L"\\" + name_).c_str());
        for (auto made = made_.rbegin(); made != made_.rend(); ++made)
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, made->c_str());
    }
    ListedInstallation(const ListedInstallation&) = delete;
    ListedInstallation& operator=(const ListedInstallation&) = delete;
    bool Listed() const { return listed_; }

private:
    std::wstring name_;
    std::vector<std::wstring> made_;
    bool listed_ = false;
};
} // namespace

// A record another module filled in before the driver loaded, naming a
// registered installation that is not the driver's own folder: that folder
// is trusted, the player is started from there (not from the driver's own
// folder, whose program here only leaves its proof), and the log says why.
TEST(HostThreadsRecord, ARecordNamingARegisteredInstallationIsUsed)
{
    InstalledCopy registered; // the player, and a driver copy that is not loaded
    ASSERT_TRUE(registered.Ready());
    // The driver's own install folder: its Drivers\ folder holds the driver
    // loaded, its program is the other program.
    PlantedProgram own;
    ASSERT_TRUE(own.Ready());
    const std::wstring ownDrivers = own.Folder() + L"Drivers";
    CreateDirectoryW(ownDrivers.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(DllPath().c_str(), (ownDrivers + L"\\" + kDriverFileName).c_str(), TRUE));
    const ListedInstallation listed(L"VnFaultsRegistered", registered.Folder());
    ASSERT_TRUE(listed.Listed());
    ScratchFolder profile;
    const std::wstring logPath = profile.File(L"Vantor Calyx 32.log");
    {
        std::ofstream marker(logPath.c_str());
    }
    const EnvironmentValue profileFolder(L"USERPROFILE", profile.Path());
    const EnvironmentValue launchedSwitches(L"VN_REFPLAYER_ARGS",
                                            L"--no-wav --immediate --log \"" + registered.LaunchedLog() + L"\"");
    ForeignWindow foreign;
    PlantedRecord record(Left::ForeignWindow, registered.Folder(), foreign.Handle());
    ASSERT_TRUE(record.Planted()) << GetLastError();
    {
        DriverDll dll(ownDrivers + L"\\" + kDriverFileName);
        ASSERT_TRUE(dll.Loaded());
        IASIO* driver = dll.Create();
        ASSERT_NE(driver, nullptr);
        Host::Reset(driver);
        ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
        ASIOError started = ASE_HWMalfunction;
        const double took = Timed([&] { started = driver->start(); });
        char reason[kAsioErrorMessageBytes] = {};
        driver->getErrorMessage(reason);
        EXPECT_EQ(started, ASE_OK) << reason;
        EXPECT_LT(took, 8.0);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        driver->Release();
    }
    EXPECT_TRUE(standin::FileExists(registered.LaunchedLog())) << "the player was not started from the installation";
    EXPECT_FALSE(own.Started()) << "the driver's own folder was taken instead";
    EXPECT_EQ(EndOtherPlayers(0), 1);
    std::ifstream in(logPath.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("load: that folder is a registered installation: the player is started from there"),
              std::string::npos)
        << text.str();
}

// ---- The diagnostics log ----------------------------------------------------

// Two host processes with two threads each write the log at once: every line
// is whole (stamp, process and thread, text) and none is lost.
TEST(HostThreadsLog, TwoProcessesWriteWholeLinesAndLoseNone)
{
    constexpr int kThreads = 2;
    constexpr int kCalls = 600;
    ScratchFolder profile;
    const std::wstring logPath = profile.File(L"Vantor Calyx 32.log");
    {
        std::ofstream marker(logPath.c_str());
    }
    const EnvironmentValue profileFolder(L"USERPROFILE", profile.Path());
    std::wstring writer = DllPath();
    writer = writer.substr(0, writer.find_last_of(L'\\') + 1) + L"faults_log_writer.exe";
    std::wstring commandLine = L"\"" + writer + L"\" " + std::to_wstring(kThreads) + L" " + std::to_wstring(kCalls);

    PROCESS_INFORMATION writers[2] = {};
    for (PROCESS_INFORMATION& info : writers)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
        line.push_back(0);
        ASSERT_TRUE(CreateProcessW(writer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info))
            << GetLastError();
    }
    std::map<DWORD, int> callLines; // by process
    for (PROCESS_INFORMATION& info : writers)
    {
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(info.hProcess, &code);
        EXPECT_EQ(code, 0u);
        callLines[info.dwProcessId] = 0;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }

    std::ifstream in(logPath.c_str(), std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string log = whole.str();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the last line is whole";
    size_t at = 0;
    int torn = 0;
    int lines = 0;
    while (at < log.size())
    {
        size_t end = log.find("\r\n", at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        ++lines;
        // "2026-12-23 16:08:19.123 [process 12, thread 34] text"
        unsigned long process = 0;
        unsigned long thread = 0;
        int textAt = 0;
        const bool stamped = line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
                             line[13] == ':' && line[16] == ':' && line[19] == '.' && line[23] == ' ';
        if (!stamped || std::sscanf(line.c_str() + 24, "[process %lu, thread %lu] %n", &process, &thread, &textAt) != 2 ||
            textAt == 0 || callLines.count(process) == 0)
        {
            if (++torn <= 3)
                ADD_FAILURE() << "torn line: " << line;
            continue;
        }
        const std::string text = line.substr(24 + static_cast<size_t>(textAt));
        if (text == "getChannels: 0 in, 16 out -> ASE_OK")
            ++callLines[process];
        else if (text.find("getChannels") != std::string::npos)
        {
            if (++torn <= 3)
                ADD_FAILURE() << "torn text: " << line;
        }
    }
    printf("[ figures  ] %d lines, %d torn\n", lines, torn);
    EXPECT_EQ(torn, 0);
    for (const auto& [process, count] : callLines)
        EXPECT_EQ(count, kThreads * kCalls) << "lines of process " << process;
}

// ---- Single calls -----------------------------------------------------------

// A host that offers no room for clock sources gets the count and nothing
// written: its array ends where an inaccessible page begins.
TEST_F(FaultSuite, ClockSourcesWithNoRoomWriteNothing)
{
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    GuardedPage page;
    ASSERT_TRUE(page.Valid());
    auto* clocks = reinterpret_cast<ASIOClockSource*>(const_cast<char*>(page.PlaceBytes(std::string())));
    long count = 0;
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1) << "the number of clock sources the driver has";

    // One entry of room, ending at the page: filled in, nothing beyond.
    auto* one = reinterpret_cast<ASIOClockSource*>(
        const_cast<char*>(page.PlaceBytes(std::string(sizeof(ASIOClockSource), '\x7E'))));
    count = 1;
    EXPECT_EQ(driver->getClockSources(one, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(one->isCurrentSource, ASIOTrue);
    EXPECT_STREQ(one->name, "Internal");
    driver->Release();
}

// A createBuffers refused after a good one leaves the good buffers as they
// were: a host that starts anyway streams them at their own size.
TEST_F(FaultSuite, RefusedCreateBuffersKeepsTheSizeOfTheBuffersThatStay)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    Host::Reset(driver);
    ASSERT_EQ(Prepare(driver, 2, 256), ASE_OK);
    struct Refused
    {
        const char* name;
        ASIOBufferInfo infos[2];
    };
    const Refused refusals[] = {
        {"an input entry", {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}}},
        {"channel 16", {{ASIOFalse, 0, {}}, {ASIOFalse, 16, {}}}},
    };
    for (const Refused& r : refusals)
    {
        ASIOBufferInfo infos[2];
        std::memcpy(infos, r.infos, sizeof infos);
        EXPECT_EQ(driver->createBuffers(infos, 2, 1024, &g_callbacks), ASE_InvalidParameter) << r.name;
    }
    long input = 0;
    long output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, 256);
    EXPECT_EQ(output, 512);

    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(Host::WaitCalls(20, 5000));
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, 256u * static_cast<unsigned long>(Host::calls.load()))
        << "each cycle advances by the size of the buffers it reads";
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
}

namespace
{
// A host that takes time info and notes what the switches carry.
struct TimeInfoHost
{
    static std::atomic<int> calls;
    static std::atomic<int> clockChanges;   // switches flagged with a clock-source change
    static std::atomic<int> timeCodes;      // switches that carried a time code

    static ASIOTime* __cdecl SwitchTimeInfo(ASIOTime* time, long, ASIOBool)
    {
        ++calls;
        if ((time->timeInfo.flags & kClockSourceChanged) != 0)
            ++clockChanges;
        if (time->timeCode.timeCodeSamples.lo != 0)
            ++timeCodes;
        return time;
    }
    static void __cdecl Switch(long, ASIOBool) {}
    static void __cdecl RateChanged(ASIOSampleRate) {}
    static long __cdecl Message(long selector, long, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }
    static bool WaitCalls(int count)
    {
        const DWORD begin = GetTickCount();
        while (calls.load() < count)
        {
            if (GetTickCount() - begin > 5000)
                return false;
            Sleep(2);
        }
        return true;
    }
};
std::atomic<int> TimeInfoHost::calls{0};
std::atomic<int> TimeInfoHost::clockChanges{0};
std::atomic<int> TimeInfoHost::timeCodes{0};
} // namespace

// A clock-source change and the time-code switch, made by a host thread
// while the stream runs, reach the buffer switch: the change is flagged in
// exactly one switch, the time code comes with every switch once it is on.
TEST_F(FaultSuite, ModeChangesWhileRunningReachTheBufferSwitch)
{
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    IASIO* driver = dll_.Create();
    ASSERT_NE(driver, nullptr);
    ASIOCallbacks callbacks = {&TimeInfoHost::Switch, &TimeInfoHost::RateChanged, &TimeInfoHost::Message,
                               &TimeInfoHost::SwitchTimeInfo};
    ASSERT_EQ(Prepare(driver, 2, 64, &callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(TimeInfoHost::WaitCalls(5));
    EXPECT_EQ(TimeInfoHost::clockChanges.load(), 0);
    EXPECT_EQ(TimeInfoHost::timeCodes.load(), 0);

    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    const int atChange = TimeInfoHost::calls.load();
    ASSERT_TRUE(TimeInfoHost::WaitCalls(atChange + 20));
    EXPECT_EQ(TimeInfoHost::clockChanges.load(), 1);
    EXPECT_GE(TimeInfoHost::timeCodes.load(), 18);

    EXPECT_EQ(driver->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
}

// ---- The apartment ----------------------------------------------------------

namespace
{
using RegisterProc = HRESULT(__stdcall*)();

// The driver DLL registered for the case; the registration found before is
// put back afterwards (or the entries removed when there was none).
class RegisteredDriver
{
public:
    RegisteredDriver()
    {
        wasRegistered_ = InprocServerPath(before_);
        module_ = LoadLibraryW(DllPath().c_str());
        if (module_ == nullptr)
            return;
        const auto registerServer = reinterpret_cast<RegisterProc>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        registered_ = registerServer != nullptr && registerServer() == S_OK;
    }
    ~RegisteredDriver()
    {
        if (module_ == nullptr)
            return;
        if (registered_ && !wasRegistered_)
        {
            const auto unregisterServer = reinterpret_cast<RegisterProc>(
                reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
            if (unregisterServer != nullptr)
                unregisterServer();
        }
        else if (wasRegistered_)
        {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ServerKey().c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
            {
                RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(before_.c_str()),
                               static_cast<DWORD>((before_.size() + 1) * sizeof(wchar_t)));
                RegCloseKey(key);
            }
        }
        FreeLibrary(module_);
    }
    RegisteredDriver(const RegisteredDriver&) = delete;
    RegisteredDriver& operator=(const RegisteredDriver&) = delete;
    bool Registered() const { return registered_; }

    static std::wstring ServerKey() { return std::wstring(L"CLSID\\") + kDriverClassIdText + L"\\InprocServer32"; }
    static bool ReadServerValue(const wchar_t* name, std::wstring& value)
    {
        wchar_t text[MAX_PATH] = {};
        DWORD bytes = sizeof text - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CLASSES_ROOT, ServerKey().c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
            ERROR_SUCCESS)
            return false;
        value = text;
        return true;
    }

private:
    static bool InprocServerPath(std::wstring& path) { return ReadServerValue(nullptr, path); }

    HMODULE module_ = nullptr;
    bool wasRegistered_ = false;
    bool registered_ = false;
    std::wstring before_;
};
} // namespace

// A host whose thread is in the multithreaded apartment creates the driver
// through COM and streams with it, as one in a single-threaded apartment does.
TEST_F(FaultSuite, HostInTheMultithreadedApartmentCreatesAndStreams)
{
    RegisteredDriver registration;
    ASSERT_TRUE(registration.Registered());
    std::wstring model;
    ASSERT_TRUE(RegisteredDriver::ReadServerValue(L"ThreadingModel", model));
    EXPECT_EQ(model, L"Both");

    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate", L"--no-wav"}));
    struct Apartment
    {
        const char* name;
        DWORD model;
    };
    const Apartment apartments[] = {
        {"multithreaded", COINIT_MULTITHREADED},
        {"single-threaded", COINIT_APARTMENTTHREADED},
    };
    for (const Apartment& a : apartments)
    {
        SCOPED_TRACE(a.name);
        std::thread host([&] {
            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, a.model)));
            void* object = nullptr;
            const HRESULT created =
                CoCreateInstance(kDriverClassId, nullptr, CLSCTX_INPROC_SERVER, kDriverClassId, &object);
            EXPECT_EQ(created, S_OK);
            if (created == S_OK)
            {
                IASIO* driver = static_cast<IASIO*>(object);
                Host::Reset(driver);
                EXPECT_EQ(driver->init(nullptr), ASIOTrue);
                EXPECT_EQ(Prepare(driver, 2, 256), ASE_OK);
                EXPECT_EQ(driver->start(), ASE_OK);
                EXPECT_TRUE(Host::WaitCalls(10, 5000));
                EXPECT_EQ(driver->stop(), ASE_OK);
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
                driver->Release();
            }
            CoUninitialize();
        });
        host.join();
    }
}
