// Two hosts that start their streams at the same moment while no player
// runs: the driver in each finds no window, and only one of them may start
// the player; the other waits for that launch and links to the same player.
// Both stream into it, round after round, in one bitness and across the two
// (the 64-bit suite keeps the 32-bit build's driver and host in x86\).
#include "HostToolTestSupport.h"

#include "driver/DriverIdentity.h"
#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using hosttool_test::CopyInto;
using hosttool_test::EndStrayPlayers;
using hosttool_test::FindPlayerWindow;
using hosttool_test::ModuleFolder;
using hosttool_test::ProgramRun;
using hosttool_test::RunProgram;
using hosttool_test::TempFolder;

constexpr DWORD kToolTimeoutMs = 60000;
constexpr int kRounds = 20;
constexpr bool kWow64Suite = sizeof(void*) == 8;

enum class Bits
{
    x86,
    x64
};


std::string ReadText(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The folder of that bitness's build beside this test: the 64-bit suite
// keeps the 32-bit build's programs in x86\.
std::wstring BuildFolder(Bits bits) { return ModuleFolder() + (kWow64Suite && bits == Bits::x86 ? L"x86\\" : L""); }
const wchar_t* DllName(Bits bits) { return bits == Bits::x86 ? L"VantorCalyx32.dll" : L"VantorCalyx64.dll"; }

std::wstring SystemFolder(Bits bits)
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = kWow64Suite && bits == Bits::x86 ? GetSystemWow64DirectoryW(folder, MAX_PATH)
                                                         : GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder) + L"\\" : std::wstring();
}

// An environment variable set for the test (and the programs it starts).
class EnvironmentScope
{
public:
    EnvironmentScope(const wchar_t* name, const std::wstring& value) : m_name(name)
    {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~EnvironmentScope() { SetEnvironmentVariableW(m_name.c_str(), nullptr); }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::wstring m_name;
};

// An installation with the player's program and the drivers of both
// bitnesses (as far as the suite has them), registered; no player running.
class SimultaneousHosts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(FindPlayerWindow(0), nullptr) << "a player from elsewhere is running";
        ASSERT_TRUE(CreateDirectoryW(Install().c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((Install() + L"Drivers").c_str(), nullptr));
        ASSERT_TRUE(CopyInto(ModuleFolder() + player_contract::kExecutableName,
                             Install() + player_contract::kExecutableName));
        for (Bits bits : Available())
        {
            ASSERT_TRUE(CopyInto(BuildFolder(bits) + DllName(bits), Dll(bits)));
            ASSERT_EQ(Regsvr32(bits, L"/s"), 0u);
        }
    }
    void TearDown() override
    {
        for (Bits bits : Available())
            EXPECT_EQ(Regsvr32(bits, L"/s /u"), 0u);
        EXPECT_EQ(EndStrayPlayers(), 0) << "a player was left running";
    }

    static std::vector<Bits> Available()
    {
        return kWow64Suite ? std::vector<Bits>{Bits::x86, Bits::x64} : std::vector<Bits>{Bits::x86};
    }
    std::wstring Install() const { return m_folder.File(L"Calyx\\"); }
    std::wstring Dll(Bits bits) const { return Install() + L"Drivers\\" + DllName(bits); }
    DWORD Regsvr32(Bits bits, const std::wstring& switches)
    {
        const ProgramRun run = RunProgram(SystemFolder(bits) + L"regsvr32.exe", switches + L" \"" + Dll(bits) + L"\"",
                                          m_folder.File(L"regsvr32.txt"), kToolTimeoutMs);
        return run.started && !run.timedOut ? run.exitCode : 0xFFFFFFFFu;
    }

    // Rounds of two hosts (of `first` and `second` bitness) released at the
    // same instant with no player running. A round counts when both streamed
    // into one player, and exactly one player was started.
    void RunRounds(Bits first, Bits second)
    {
        int good = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            SCOPED_TRACE(round);
            const std::wstring playerLog = m_folder.File(L"player-" + std::to_wstring(round) + L".log");
            // The driver starts the player without arguments: its switches come from here.
            const EnvironmentScope switches(L"VN_REFPLAYER_ARGS", L"--no-wav --log \"" + playerLog + L"\"");
            HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ASSERT_NE(go, nullptr);
            ProgramRun runs[2];
            const Bits bits[2] = {first, second};
            std::vector<std::thread> hosts;
            for (int i = 0; i < 2; ++i)
                hosts.emplace_back([&, i] {
                    WaitForSingleObject(go, INFINITE);
                    runs[i] = RunProgram(BuildFolder(bits[i]) + L"asiohost.exe",
                                         L"--driver \"Vantor Calyx 32\" --seconds 1 --channels 2",
                                         m_folder.File(L"host-" + std::to_wstring(i) + L".txt"), kToolTimeoutMs);
                });
            SetEvent(go);
            for (std::thread& host : hosts)
                host.join();
            CloseHandle(go);
            const std::string log = ReadText(playerLog);
            const int players = EndStrayPlayers();
            bool bothStreamed = true;
            for (const ProgramRun& run : runs)
            {
                EXPECT_TRUE(run.started);
                EXPECT_FALSE(run.timedOut);
                EXPECT_EQ(run.exitCode, 0u) << run.output;
                bothStreamed = bothStreamed && run.exitCode == 0 && !run.timedOut;
            }
            EXPECT_EQ(players, 1) << "one launch at a time: the second host finds the first one's player";
            EXPECT_EQ(Count(log, ": data first block"), 2u) << log;
            if (bothStreamed && players == 1 && Count(log, ": data first block") == 2)
                ++good;
        }
        printf("[ figures  ] %d of %d rounds: both hosts streamed into the one player started\n", good, kRounds);
        EXPECT_EQ(good, kRounds);
    }

    TempFolder m_folder;
};

TEST_F(SimultaneousHosts, TwoHostsOfOneBitnessStartingAtOnceShareOneLaunchedPlayer)
{
    RunRounds(Bits::x86, Bits::x86);
}

TEST_F(SimultaneousHosts, ThirtyTwoAndSixtyFourBitHostsStartingAtOnceShareOneLaunchedPlayer)
{
    if (!kWow64Suite)
        GTEST_SKIP() << "a 32-bit Windows runs no 64-bit host";
    RunRounds(Bits::x86, Bits::x64);
}
} // namespace
