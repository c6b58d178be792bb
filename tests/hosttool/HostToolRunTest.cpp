// The host tool run end to end: asiohost.exe streams through the registered
// driver into the reference player, and its exit code and report say what
// happened to the audio.
#include "HostToolTestSupport.h"

#include "driver/DriverIdentity.h"
#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using hosttool_test::CopyInto;
using hosttool_test::DriverRegistration;
using hosttool_test::EndStrayPlayers;
using hosttool_test::FindPlayerWindow;
using hosttool_test::Player;
using hosttool_test::ModuleFolder;
using hosttool_test::ProgramRun;
using hosttool_test::RunProgram;
using hosttool_test::TempFolder;

constexpr const wchar_t* kDllName = kDriverFileName;
// The way to give switches to a player that the driver starts. A player that the test starts gets
// them on its command line instead.
constexpr wchar_t kOptionsVariable[] = L"VN_REFPLAYER_ARGS";
constexpr DWORD kToolTimeoutMs = 60000;
// Pointed at a temporary folder, so that the log is written there and not into the real profile.
constexpr wchar_t kProfileVariable[] = L"USERPROFILE";
constexpr wchar_t kDiagnosticsLogName[] = L"Vantor Calyx 32.log";

// An environment variable set for the scope (and the programs started in
// it), the earlier value restored afterwards.
class EnvironmentScope
{
public:
    // Programs get a copy of the environment when they start, so the scope must be open before the
    // program that is to see the value is run.
    EnvironmentScope(const wchar_t* name, const std::wstring& value) : m_name(name)
    {
        wchar_t saved[4096] = {};
        // The result is the length without the terminator when the value fits, 0 when there is
        // none, and the size needed when the buffer is too small. Only 1 to 4095 therefore means
        // that `saved` holds a value to put back.
        const DWORD length = GetEnvironmentVariableW(name, saved, 4096);
        m_had = length > 0 && length < 4096;
        if (m_had)
            m_saved.assign(saved, length);
        SetEnvironmentVariableW(name, value.c_str());
    }
    // A null value removes the variable, so one that was not there before is gone again rather
    // than left empty.
    ~EnvironmentScope() { SetEnvironmentVariableW(m_name.c_str(), m_had ? m_saved.c_str() : nullptr); }
    // A copy would put the old value back as soon as the first of the two ended, while the other
    // scope is still in use.
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::wstring m_name;
    std::wstring m_saved;
    bool m_had = false;
};

// A file that cannot be opened reads as empty text, so a test that looks for a line in it fails at
// that check and prints the empty text.
std::string ReadText(const std::wstring& path)
{
    // Sharing for writing lets the read succeed while the program that writes the log still has it
    // open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::string text;
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so both the result and the count are
    // needed to end the loop.
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// A profile folder whose diagnostics log the user has turned on.
class ProfileWithLog
{
public:
    ProfileWithLog() : m_profile(kProfileVariable, m_folder.Path())
    {
        // The empty file is what turns the log on, so it must exist before the host loads the
        // driver.
        m_ready = hosttool_test::WriteWholeFile(LogPath(), {});
    }
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so the outcome is
    // kept for the test to assert.
    bool Ready() const { return m_ready; }
    std::wstring LogPath() const { return m_folder.File(kDiagnosticsLogName); }
    std::string Log() const { return ReadText(LogPath()); }

private:
    // The order of these members matters: the folder must exist before m_profile takes its path,
    // and since members are destroyed in reverse, USERPROFILE is back to its old value before the
    // folder goes.
    TempFolder m_folder;
    EnvironmentScope m_profile;
    bool m_ready = false;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The report the tool prints once the stream has ended, without the live
// progress lines before it (which show the same events as they happen).
std::string ReportPart(const std::string& output)
{
    // The match starts at the line break before "report:", and without a report the result is
    // empty, so a search in it fails instead of matching a progress line.
    const std::size_t at = output.find("\nreport:\n");
    return at == std::string::npos ? std::string() : output.substr(at);
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Every test uses one temporary folder, where the captures, the player's log and the tool's output
// meet. No player may run before a test or be left after it, since the driver links to a player
// that already runs.
class HostToolRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(FindPlayerWindow(0), nullptr) << "a player from elsewhere is running";
        ASSERT_TRUE(CreateDirectoryW(Captures().c_str(), nullptr));
    }
    // Runs after the test's own objects are gone but before m_folder is destroyed, so a leftover
    // player is ended while its log and captures folder still exist. It also catches a player that
    // the driver started and no Player object holds.
    void TearDown() override { EXPECT_EQ(EndStrayPlayers(), 0) << "a player was left running"; }

    std::wstring Captures() const { return m_folder.File(L"captures"); }
    // The same text serves as a command line for Player::Start and as the value of
    // VN_REFPLAYER_ARGS; `more` goes behind the common switches.
    std::wstring PlayerSwitches(const std::wstring& more = L"") const
    {
        return L"--wav-dir \"" + Captures() + L"\" --log \"" + m_folder.File(L"player.log") + L"\" " + more;
    }
    // The tool looks for the capture in the folder that PlayerSwitches gives the player as
    // --wav-dir; if the two differed, the tool would find nothing to compare.
    ProgramRun RunTool(const std::wstring& arguments)
    {
        return RunProgram(ModuleFolder() + L"asiohost.exe",
                          L"--driver \"Vantor Calyx 32\" --compare-wav-dir \"" + Captures() + L"\" "
                              + arguments,
                          m_folder.File(L"asiohost.txt"), kToolTimeoutMs);
    }
    // Has text only when the player was started with PlayerSwitches(), which names this log.
    std::string PlayerLog() const { return ReadText(m_folder.File(L"player.log")); }
    // The install layout: the player's folder with the driver in its
    // "Drivers" folder. Returns the driver's path there; empty on failure.
    std::wstring LayOutInstall() const
    {
        const std::wstring install = m_folder.File(L"Calyx");
        const std::wstring dll = install + L"\\Drivers\\" + kDllName;
        // The order counts: CreateDirectoryW makes one level at a time, and the copies need both
        // folders. It also fails on a folder that exists, so this works once in each test.
        const bool made = CreateDirectoryW(install.c_str(), nullptr)
                          && CreateDirectoryW((install + L"\\Drivers").c_str(), nullptr)
                          && CopyInto(ModuleFolder() + player_contract::kExecutableName,
                                      install + L"\\" + player_contract::kExecutableName)
                          && CopyInto(ModuleFolder() + kDllName, dll);
        return made ? dll : std::wstring();
    }

    TempFolder m_folder;
};

TEST_F(HostToolRun, StreamsIntoThePlayerAndFindsTheCaptureEqual)
{
    DriverRegistration registration(ModuleFolder() + kDllName);
    ASSERT_EQ(registration.Result(), S_OK);
    struct Case
    {
        const wchar_t* arguments;
        std::vector<const char*> expected;
    };
    // The first case leaves buffer and rate to the driver, which gives 512 frames and 44100 Hz;
    // the second sets both, and the sample position then moves by its 256 frames. The line break
    // after "bufferSwitch" keeps that text from matching "bufferSwitchTimeInfo".
    const Case cases[] = {
        {L"--seconds 1 --channels 2",
         {"createBuffers(2 channels, 512 frames): ASE_OK",
          "every switch through bufferSwitchTimeInfo, position, system time and rate valid",
          "2 channels, 44100 Hz, 32-bit float", "driver messages: kAsioSupportsTimeInfo x1"}},
        {L"--seconds 1 --channels 3 --buffer 256 --rate 48000 --time-info off",
         {"createBuffers(3 channels, 256 frames): ASE_OK", "rate 48000 Hz",
          "every switch through bufferSwitch\n", "3 channels, 48000 Hz, 32-bit float",
          "first 256, then +256 every switch"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Narrow(c.arguments));
        Player player;
        // The player must run before the tool does; otherwise the driver would have to start one,
        // and that one would not get these switches.
        ASSERT_TRUE(player.Start(PlayerSwitches()));
        // The player is a 32-bit program: on 64-bit Windows it runs under WoW64.
        EXPECT_EQ(player.IsWow64(), sizeof(void*) == 8);
        const ProgramRun run = RunTool(std::wstring(c.arguments) + L" --stop-player");
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_NE(run.output.find("\nresult: ok\n"), std::string::npos) << run.output;
        // All nine checks of the report, the same nine that a failing run names in "of 9 checks".
        EXPECT_EQ(Count(run.output, "\n  ok    "), 9u) << run.output;
        EXPECT_NE(run.output.find("ok    every block delivered"), std::string::npos) << run.output;
        EXPECT_EQ(Count(run.output, "FAIL"), 0u) << run.output;
        EXPECT_NE(run.output.find("matches what was sent sample for sample"), std::string::npos) << run.output;
        for (const char* expected : c.expected)
            EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
        // The process number shows that the tool closed this very player.
        EXPECT_NE(run.output.find("stop player: process " + std::to_string(player.Id()) + " ended with code 0"),
                  std::string::npos)
            << run.output;
        EXPECT_TRUE(player.EndsWithin(2000));
        EXPECT_EQ(player.ExitCode(), 0u);
    }
}

// The player quits a second into the stream and a new one starts a second
// later: the report says when the link was lost and when it was made again,
// and a stream that reached a player only in part is not ok.
TEST_F(HostToolRun, ShowsWhenTheLinkWasLostAndMadeAgain)
{
    DriverRegistration registration(ModuleFolder() + kDllName);
    ASSERT_EQ(registration.Result(), S_OK);
    Player first;
    ASSERT_TRUE(first.Start(PlayerSwitches(L"--exit-after-ms 1000")));
    Player second;
    bool secondStarted = false;
    // RunTool returns only when the tool has ended, so the second player has to be started from
    // another thread. The stream lasts 4 seconds: about one with the first player, one without
    // any, and the rest with the second.
    std::thread comesBack([&] {
        if (first.EndsWithin(5000))
        {
            Sleep(1000);
            secondStarted = second.Start(L"--no-wav");
        }
    });
    const ProgramRun run = RunTool(L"--seconds 4 --channels 2 --stop-player");
    // Joined before the next ASSERT: leaving the test with a joinable thread would end the whole
    // program. The join also makes the thread's write to secondStarted visible here.
    comesBack.join();
    ASSERT_TRUE(secondStarted);
    // 7 stands for a stream that ran but failed a check; a stream that never started gives 6, as
    // the refused format below shows.
    EXPECT_EQ(run.exitCode, 7u) << run.output;
    // In the live progress and kept in the report's notes.
    EXPECT_NE(run.output.find("  link lost at "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  link made again at "), std::string::npos) << run.output;
    const std::string report = ReportPart(run.output);
    EXPECT_NE(report.find("\n        link lost at "), std::string::npos) << run.output;
    EXPECT_NE(report.find("\n        link made again at "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("FAIL  every block delivered"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("link lost once and made again once."), std::string::npos) << run.output;
    // The host's callbacks go on in time without a player, so a lost link fails the delivery check
    // but not this one.
    EXPECT_NE(run.output.find("ok    callback rate"), std::string::npos) << run.output;
    EXPECT_TRUE(second.EndsWithin(2000)) << "--stop-player closes the player that came back";
}

TEST_F(HostToolRun, ReportsTheAudioAPlayerThatQuitNeverWrote)
{
    // The player answers 20 blocks and exits; the driver paces the host by
    // itself from then on, and the capture lacks everything after block 20.
    DriverRegistration registration(ModuleFolder() + kDllName);
    ASSERT_EQ(registration.Result(), S_OK);
    Player player;
    ASSERT_TRUE(player.Start(PlayerSwitches(L"--exit-after-blocks 20")));
    const ProgramRun run = RunTool(L"--seconds 1 --channels 2 --stop-player");
    EXPECT_EQ(run.exitCode, 7u) << run.output;
    EXPECT_NE(run.output.find("FAIL  captured WAV"), std::string::npos) << run.output;
    // 20 blocks of the driver's 512 frames are 10240 frames.
    EXPECT_NE(run.output.find("32-bit float, 10240 frames;"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ok    callback rate"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ok    sample positions"), std::string::npos) << run.output;
    // The driver says that blocks reached no player, and when the link was lost.
    EXPECT_NE(run.output.find("FAIL  every block delivered"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("blocks reached no player: link lost once"), std::string::npos) << run.output;
    EXPECT_NE(ReportPart(run.output).find("\n        link lost at "), std::string::npos) << run.output;
    // The two are the captured WAV and the delivery of every block; callback rate and sample
    // positions still pass.
    EXPECT_NE(run.output.find("\nresult: FAIL (2 of 9 checks)\n"), std::string::npos) << run.output;
    // The player has already quit by itself, so --stop-player has nothing to close, and the tool
    // says so.
    EXPECT_NE(run.output.find("stop player: no player running"), std::string::npos) << run.output;
    EXPECT_TRUE(player.EndsWithin(2000));
    // The code for quitting by --exit-after-blocks, unlike the 0 of a player that the tool closed.
    EXPECT_EQ(player.ExitCode(), 3u);
}

TEST_F(HostToolRun, FailsWhenThePlayerRefusesTheFormat)
{
    DriverRegistration registration(ModuleFolder() + kDllName);
    ASSERT_EQ(registration.Result(), S_OK);
    Player player;
    ASSERT_TRUE(player.Start(PlayerSwitches(L"--reject-format")));
    // Opened before RunTool, because the driver runs inside the tool's process and sees the
    // USERPROFILE that the tool inherited.
    ProfileWithLog profile;
    ASSERT_TRUE(profile.Ready());
    const ProgramRun run = RunTool(L"--seconds 1 --channels 2 --stop-player");
    EXPECT_EQ(run.exitCode, 6u) << run.output;
    EXPECT_NE(run.output.find("start: ASE_NotPresent"), std::string::npos) << run.output;
    // The host shows the driver's own reason, and the log has the same.
    const std::string reason =
        "The player refused the format: 44100 Hz, 2 channels, 32-bit float. Choose another sample rate or fewer channels.";
    EXPECT_NE(run.output.find("result: FAIL (the stream did not start: " + reason + ")"), std::string::npos)
        << run.output;
    const std::string log = profile.Log();
    // The search begins at the closing bracket, so whatever the log puts before it in the line is
    // not compared. The "\r\n" at the end makes sure that nothing follows.
    EXPECT_NE(log.find("] load: " + Narrow(ModuleFolder()) + Narrow(kDriverFileName) + ", version " +
                       VN_EXPECTED_VERSION_TEXT + " (driver version 1)\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] format: 44100 Hz, 32 bits, 2 channels -> refused\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] failure: " + reason + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(run.output.find("\nreport:"), std::string::npos) << "no report on a stream that never ran";
    EXPECT_TRUE(player.EndsWithin(2000)) << "--stop-player closes the player also after a failure";
    // The player's own log shows that the request reached it with these values and that the
    // refusal came from the player, not from the driver.
    EXPECT_NE(PlayerLog().find("fmt1 rate=44100 bits=32 channels=2 reserved=0 -> result=0"), std::string::npos)
        << PlayerLog();
}

TEST_F(HostToolRun, TheDriverStartsTheInstalledPlayer)
{
    // No player runs, so the driver starts the installed one, which reads
    // its switches from the environment it inherits from the host.
    const std::wstring install = m_folder.File(L"Calyx");
    // The driver looks for the player in the parent of its own folder, so the copy laid out here
    // is registered, not the one beside the tests.
    const std::wstring dll = LayOutInstall();
    ASSERT_FALSE(dll.empty());
    DriverRegistration registration(dll);
    ASSERT_EQ(registration.Result(), S_OK);
    ProfileWithLog profile;
    ASSERT_TRUE(profile.Ready());

    ProgramRun run;
    {
        // The inner scope ends right after the run, so the switches reach only the tool and what
        // is started from it.
        EnvironmentScope switches(kOptionsVariable, PlayerSwitches());
        run = RunTool(L"--seconds 1 --channels 2 --stop-player");
    }

    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("\nresult: ok\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("matches what was sent sample for sample"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ended with code 0"), std::string::npos) << run.output;
    const std::string log = PlayerLog();
    // These switches name the log, so any text in it also proves that they came through the
    // environment.
    EXPECT_NE(log.find("started pid="), std::string::npos) << "the installed player wrote the log";
    EXPECT_NE(log.find("quit: WM_CLOSE"), std::string::npos) << log;

    // The log tells where the driver looked for the player and what it started.
    const std::string diagnostics = profile.Log();
    const std::string folder = Narrow(install) + "\\";
    EXPECT_NE(diagnostics.find("] load: install folder \"" + folder + "\" (the parent of the driver's folder)\r\n"),
              std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("] link: no player window found\r\n"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("] link: started \"" + folder + "Calyx 32.exe\"\r\n"), std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("] start -> ASE_OK\r\n"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("] stream figures: "), std::string::npos) << diagnostics;
}

// No capture in the folder: the report says whether a player ran before the
// stream started (it never got the switches that would have made it save
// the stream) or the driver started one.
TEST_F(HostToolRun, WithoutACaptureSaysWhetherAPlayerRanBeforeTheStream)
{
    // Both cases begin with the same words; what follows them tells the user why there is no
    // capture.
    const std::string noCapture = "no stream-*.wav in " + Narrow(Captures()) + "; ";
    {
        SCOPED_TRACE("a player runs already");
        DriverRegistration registration(ModuleFolder() + kDllName);
        ASSERT_EQ(registration.Result(), S_OK);
        Player player;
        ASSERT_TRUE(player.Start(L"--no-wav"));
        // Set only after the player has started, so it cannot reach that player. The tool does see
        // it, and the report explains why it had no effect.
        EnvironmentScope switches(kOptionsVariable, PlayerSwitches());
        const ProgramRun run = RunTool(L"--seconds 1 --channels 2 --stop-player");
        EXPECT_EQ(run.exitCode, 7u) << run.output;
        EXPECT_NE(run.output.find("FAIL  captured WAV"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(noCapture + "a player was already running when the stream started (process "
                                  + std::to_string(player.Id())
                                  + "), so it did not get the switches in VN_REFPLAYER_ARGS: close it "
                                    "(--stop-player) and run again\n"),
                  std::string::npos)
            << run.output;
        // Only the capture is missing: the blocks did reach the player, so the delivery check
        // passes.
        EXPECT_NE(run.output.find("\nresult: FAIL (1 of 9 checks)\n"), std::string::npos) << run.output;
        // The player has to be gone before the next block, which needs the driver to find none.
        EXPECT_TRUE(player.EndsWithin(2000));
    }
    {
        SCOPED_TRACE("the driver starts the player");
        const std::wstring dll = LayOutInstall();
        ASSERT_FALSE(dll.empty());
        DriverRegistration registration(dll);
        ASSERT_EQ(registration.Result(), S_OK);
        // With a player still running the driver would use that one, and the report would give the
        // other reason.
        ASSERT_EQ(FindPlayerWindow(0), nullptr);
        // This time the switches do arrive, and --no-wav makes the player save nothing, so the
        // folder stays empty for a different reason.
        EnvironmentScope switches(kOptionsVariable, L"--no-wav");
        const ProgramRun run = RunTool(L"--seconds 1 --channels 2 --stop-player");
        EXPECT_EQ(run.exitCode, 7u) << run.output;
        EXPECT_NE(run.output.find("FAIL  captured WAV"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(noCapture + "no player was running when the stream started, so the driver "
                                  "started one with the switches in VN_REFPLAYER_ARGS\n"),
                  std::string::npos)
            << run.output;
        // No Player object knows the number of a process that the driver started, so only the
        // start of the line is checked.
        EXPECT_NE(run.output.find("stop player: process "), std::string::npos) << "the driver's player is closed";
    }
}
} // namespace
