// The 32-bit and the 64-bit driver installed side by side, as one
// installation on 64-bit Windows has them: both DLLs in the player's Drivers
// folder, each registered by the regsvr32 of its own bitness into the
// registry view of its bitness, a 32-bit and a 64-bit host each finding and
// streaming through its own at the same time into the one 32-bit player.
// Built into the 64-bit suite only: it needs the WoW64 prefix (a 32-bit
// Windows has a single registry view and runs no 64-bit program).
#include "HostToolTestSupport.h"

#include "driver/DriverIdentity.h"
#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace
{
using hosttool_test::CopyInto;
using hosttool_test::EndStrayPlayers;
using hosttool_test::FindPlayerWindow;
using hosttool_test::ModuleFolder;
using hosttool_test::Player;
using hosttool_test::ProgramRun;
using hosttool_test::RunProgram;
using hosttool_test::TempFolder;

static_assert(sizeof(void*) == 8, "the side-by-side tests run in the 64-bit suite");

constexpr DWORD kToolTimeoutMs = 60000;
constexpr DWORD kCaptureWaitMs = 20000;
constexpr wchar_t kDll32[] = L"VantorCalyx32.dll";
constexpr wchar_t kDll64[] = L"VantorCalyx64.dll";
// The 64-bit build keeps the 32-bit build's driver and host tool here.
constexpr wchar_t kFolder32[] = L"x86\\";

enum class Bits
{
    x86,
    x64
};

const wchar_t* Name(Bits bits) { return bits == Bits::x86 ? L"32-bit" : L"64-bit"; }
REGSAM ViewFlag(Bits bits) { return bits == Bits::x86 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring SystemFolder(Bits bits)
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = bits == Bits::x86 ? GetSystemWow64DirectoryW(folder, MAX_PATH)
                                          : GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder) + L"\\" : std::wstring();
}

// The default value of `path` in the given view, or "(none)" when the key or
// the value is missing.
std::wstring ReadDefault(HKEY root, const std::wstring& path, const wchar_t* value, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return L"(none)";
    wchar_t text[MAX_PATH + 1] = {};
    DWORD bytes = sizeof(text) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(text) : L"(none)";
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

class BothBitnesses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(FindPlayerWindow(0), nullptr) << "a player from elsewhere is running";
        ASSERT_FALSE(SystemFolder(Bits::x86).empty()) << "not a WoW64 prefix";
        ASSERT_TRUE(CreateDirectoryW(Install().c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((Install() + L"Drivers").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(Captures().c_str(), nullptr));
        ASSERT_TRUE(CopyInto(ModuleFolder() + player_contract::kExecutableName,
                             Install() + player_contract::kExecutableName));
        ASSERT_TRUE(CopyInto(ModuleFolder() + kFolder32 + kDll32, Dll(Bits::x86)));
        ASSERT_TRUE(CopyInto(ModuleFolder() + kDll64, Dll(Bits::x64)));
        // Nothing of either driver is registered before the test; another
        // copy's entries (the demo's installed drivers in the same prefix)
        // outlive unregistering these, so they go too.
        Regsvr32(Bits::x86, L"/s /u");
        Regsvr32(Bits::x64, L"/s /u");
        for (Bits bits : {Bits::x86, Bits::x64})
        {
            RemoveTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", kDriverName, bits);
            RemoveTree(HKEY_CLASSES_ROOT, L"CLSID", kDriverClassIdText, bits);
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(Regsvr32(Bits::x86, L"/s /u"), 0u);
        EXPECT_EQ(Regsvr32(Bits::x64, L"/s /u"), 0u);
        for (Bits bits : {Bits::x86, Bits::x64})
            EXPECT_FALSE(Registered(bits)) << Narrow(Name(bits));
        EXPECT_EQ(EndStrayPlayers(), 0) << "a player was left running";
    }

    std::wstring Install() const { return m_folder.File(L"Calyx\\"); }
    std::wstring Captures() const { return m_folder.File(L"captures"); }
    std::wstring Dll(Bits bits) const
    {
        return Install() + L"Drivers\\" + (bits == Bits::x86 ? kDll32 : kDll64);
    }
    std::wstring Host(Bits bits) const
    {
        return ModuleFolder() + (bits == Bits::x86 ? kFolder32 : L"") + L"asiohost.exe";
    }

    // The regsvr32 of that bitness on that bitness's DLL; its exit code.
    DWORD Regsvr32(Bits bits, const std::wstring& switches)
    {
        const ProgramRun run = RunProgram(SystemFolder(bits) + L"regsvr32.exe", switches + L" \"" + Dll(bits) + L"\"",
                                          m_folder.File(L"regsvr32.txt"), kToolTimeoutMs);
        return run.started && !run.timedOut ? run.exitCode : 0xFFFFFFFFu;
    }

    // The entries of one view: the driver's name leads to the class, whose
    // in-process server is that bitness's DLL. Anything else counts as absent.
    bool Registered(Bits bits) const
    {
        const REGSAM view = ViewFlag(bits);
        const std::wstring asioKey = std::wstring(L"SOFTWARE\\ASIO\\") + kDriverName;
        const std::wstring classKey = std::wstring(L"CLSID\\") + kDriverClassIdText;
        return ReadDefault(HKEY_LOCAL_MACHINE, asioKey, L"CLSID", view) == kDriverClassIdText &&
               ReadDefault(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", nullptr, view) == Dll(bits);
    }
    // Deletes `parent`\\`leaf` with its subkeys in the view of `bits`.
    static void RemoveTree(HKEY root, const wchar_t* parent, const wchar_t* leaf, Bits bits)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, parent, 0, KEY_ALL_ACCESS | ViewFlag(bits), &key) != ERROR_SUCCESS)
            return;
        RegDeleteTreeW(key, leaf);
        RegCloseKey(key);
    }
    // No trace of the driver in that view.
    bool Absent(Bits bits) const
    {
        const REGSAM view = ViewFlag(bits);
        return !KeyExists(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\ASIO\\") + kDriverName, view) &&
               !KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kDriverClassIdText, view);
    }

    TempFolder m_folder;
};

TEST_F(BothBitnesses, EachRegistrationWritesAndRemovesOnlyItsOwnView)
{
    struct Step
    {
        Bits dll;
        const wchar_t* switches;
        bool expect32;
        bool expect64;
    };
    const Step steps[] = {
        {Bits::x64, L"/s", false, true},
        {Bits::x86, L"/s", true, true},
        {Bits::x64, L"/s /u", true, false},
        {Bits::x64, L"/s", true, true},
        {Bits::x86, L"/s /u", false, true},
        {Bits::x86, L"/s", true, true},
        {Bits::x86, L"/s /u", false, true},
        {Bits::x64, L"/s /u", false, false},
    };
    int index = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE("step " + std::to_string(++index) + ": regsvr32 " + Narrow(step.switches) + " of the " +
                     Narrow(Name(step.dll)) + " DLL");
        ASSERT_EQ(Regsvr32(step.dll, step.switches), 0u);
        EXPECT_EQ(Registered(Bits::x86), step.expect32);
        EXPECT_EQ(Absent(Bits::x86), !step.expect32);
        EXPECT_EQ(Registered(Bits::x64), step.expect64);
        EXPECT_EQ(Absent(Bits::x64), !step.expect64);
    }
}

TEST_F(BothBitnesses, ThirtyTwoAndSixtyFourBitHostsStreamThroughTheirOwnDriverAtOnce)
{
    ASSERT_EQ(Regsvr32(Bits::x86, L"/s"), 0u);
    ASSERT_EQ(Regsvr32(Bits::x64, L"/s"), 0u);
    for (Bits bits : {Bits::x86, Bits::x64})
    {
        SCOPED_TRACE(Narrow(Name(bits)) + " host");
        const ProgramRun list = RunProgram(Host(bits), L"--list", m_folder.File(L"list.txt"), kToolTimeoutMs);
        EXPECT_EQ(list.exitCode, 0u) << list.output;
        EXPECT_NE(list.output.find("Vantor Calyx 32"), std::string::npos) << list.output;
        EXPECT_EQ(list.output.rfind("ASIO drivers that " + Narrow(Name(bits)) + " programs see (HKLM\\SOFTWARE\\ASIO): ", 0),
                  0u)
            << "the list names the programs whose view it shows: " << list.output;
    }

    Player player;
    ASSERT_TRUE(player.Start(L"--wav-dir \"" + Captures() + L"\" --log \"" + m_folder.File(L"player.log") + L"\""));
    EXPECT_TRUE(player.IsWow64()) << "the player is a 32-bit program";

    // The player names each capture after its pipe client in connection
    // order: the 64-bit host streams first and longer; the 32-bit one
    // connects once the first capture exists, and streams while it runs.
    const std::wstring capture64 = Captures() + L"\\stream-1-1.wav";
    const std::wstring capture32 = Captures() + L"\\stream-2-1.wav";
    const std::wstring common = L"--driver \"Vantor Calyx 32\" --time-info on ";
    ProgramRun run64;
    std::atomic<bool> done64{false};
    std::thread host64([&] {
        run64 = RunProgram(Host(Bits::x64),
                           common + L"--seconds 5 --channels 2 --compare-wav \"" + capture64 + L"\"",
                           m_folder.File(L"host64.txt"), kToolTimeoutMs);
        done64 = true;
    });
    for (DWORD waited = 0; waited < kCaptureWaitMs && !done64; waited += 50)
    {
        if (GetFileAttributesW(capture64.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(50);
    }
    const bool firstStreaming = GetFileAttributesW(capture64.c_str()) != INVALID_FILE_ATTRIBUTES;
    ProgramRun run32;
    if (firstStreaming)
        run32 = RunProgram(Host(Bits::x86), common + L"--seconds 1 --channels 3 --compare-wav \"" + capture32 + L"\"",
                           m_folder.File(L"host32.txt"), kToolTimeoutMs);
    const bool overlapped = !done64;
    host64.join();

    ASSERT_TRUE(firstStreaming) << run64.output;
    EXPECT_TRUE(overlapped) << "the 32-bit stream ran while the 64-bit one did";
    for (const ProgramRun* run : {&run64, &run32})
    {
        EXPECT_TRUE(run->started);
        EXPECT_FALSE(run->timedOut);
        EXPECT_EQ(run->exitCode, 0u) << run->output;
        EXPECT_NE(run->output.find("\nresult: ok\n"), std::string::npos) << run->output;
        EXPECT_NE(run->output.find("matches what was sent sample for sample"), std::string::npos) << run->output;
    }
    EXPECT_NE(run64.output.find("2 channels, 44100 Hz, 32-bit float"), std::string::npos) << run64.output;
    EXPECT_NE(run32.output.find("3 channels, 44100 Hz, 32-bit float"), std::string::npos) << run32.output;
}
} // namespace
