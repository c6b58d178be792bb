// CCXCommandLine::Execute end to end: with and without the tools module, with
// a window of this test, with the argument recorder standing in for a player
// that is not running, and with the reference player through the real channel.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LoadedTools.h"
#include "foundation/VnString.h"
#include "foundation/VnSharedMemory.h"
#include "player/CCXCommandLine.h"
#include "player/PlayerContract.h"
#include "player/PostString.h"
#include "player/ProcessRecord.h"
#include "player/ProductModules.h"
#include "tests/player/delivery/ChannelSupport.h"
#include "tests/player/delivery/PlayerSupport.h"

using namespace delivery_test;

namespace
{
// The first call gets no output buffer and only returns the byte count. Because the length is
// passed explicitly, that count has no terminator in it, so the string holds exactly the text. An
// empty text gives a count of 0 and an empty result.
std::string Utf8(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                      0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// True when nobody owns the command lock at the moment of the call. The probe runs on its own
// thread because a Windows mutex lets its owner acquire it again: asked on the test's thread, a
// lock that Execute had failed to release would still look free.
bool CommandLockIsFree()
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, player_contract::kCommandLockName);
    bool free = false;
    std::thread probe([&] {
        const DWORD result = WaitForSingleObject(mutex, 0);
        // An abandoned mutex is handed to the waiter as well, so both results mean this thread now
        // owns it and has to release it again. The zero timeout makes the wait a mere test.
        free = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        if (free)
            ReleaseMutex(mutex);
    });
    // The join comes before the read of the result, which the thread writes without any other
    // synchronisation.
    probe.join();
    CloseHandle(mutex);
    return free;
}

// Keeps the process record's install folder as it was.
class InstallFolderGuard
{
public:
    // Both folders are copied into strings of this object, so later changes to the process record
    // cannot alter what the destructor writes back.
    InstallFolderGuard()
        : install_(GetProcessRecord().GetInstallFolder().c_str()),
          modules_(GetProcessRecord().GetModuleFolder().c_str())
    {
    }
    ~InstallFolderGuard()
    {
        // Each value goes back with its own second argument: true for the one read as module
        // folder, false for the one read as install folder. Use passes false, so it replaces the
        // same value as the second call here.
        SetInstallFolder(VnString(modules_.c_str()), true, false);
        SetInstallFolder(VnString(install_.c_str()), false, false);
    }
    void Use(const std::wstring& folder) { SetInstallFolder(VnString(folder.c_str()), false, false); }

private:
    std::wstring install_;
    std::wstring modules_;
};

// Shared base of the tests that need the tools module. Members are destroyed in reverse order, so
// the channel goes first, while the tools are still loaded, and the install folder is put back
// last. Keep the declaration order for that reason.
class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A player left over from elsewhere would receive the commands itself, and the tests that
        // expect a start would see none. The members are already constructed here, so this is also
        // the first place where a failed load of the tools can be reported.
        ASSERT_EQ(FindWindowW(player_contract::kMainWindowClass, nullptr), nullptr)
            << "no player may run when a test begins";
        ASSERT_TRUE(tools_.Loaded());
    }

    // The player's channel, set up here as the player sets it up.
    PostStringBlock* OwnChannel()
    {
        // The second argument is true here and false in the tests that join the channel of a
        // running player. The block pointer belongs to the object in channel_, so it is good only
        // until the fixture ends or this method is called again.
        channel_ = std::make_unique<CPostString>(PlayerChannelName(), true);
        return channel_->GetBlock();
    }

    InstallFolderGuard install_;
    LoadedToolsModule tools_;
    std::unique_ptr<CPostString> channel_;
};

// Gives a command of exactly `length` characters. The prefix has 14, so LongCommand(1023) adds
// 1009 times 'q'. A length below 14 is not allowed, since the unsigned subtraction would wrap to a
// huge count.
std::wstring LongCommand(int length)
{
    std::wstring text = L"/CXWS/v1/Long/";
    text.append(static_cast<size_t>(length) - text.size(), L'q');
    return text;
}

// Starts vn_command_poster for `count` records tagged `tag`; it waits for the
// named event before it posts.
PROCESS_INFORMATION StartPoster(const wchar_t* tag, int count, const wchar_t* eventName)
{
    const std::wstring program = ProgramFolder() + L"vn_command_poster.exe";
    std::wstring commandLine =
        Quote(program) + L" " + tag + L" " + std::to_wstring(count) + L" " + Quote(eventName);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info))
        CloseHandle(info.hThread);
    else
        ADD_FAILURE() << "the poster could not be started: error " << GetLastError();
    return info;
}

// The poster's exit code once it has ended (it is ended by force after 60 s).
DWORD FinishPoster(PROCESS_INFORMATION& poster)
{
    // Two codes come from this side: 99 means there was no process to wait for, 98 that it had to
    // be ended by force. The tests accept only 0.
    DWORD code = 99;
    if (poster.hProcess == nullptr)
        return code;
    if (WaitForSingleObject(poster.hProcess, 60000) == WAIT_TIMEOUT)
    {
        TerminateProcess(poster.hProcess, 98);
        // TerminateProcess returns before the process is gone. Without this second wait the exit
        // code could still read as STILL_ACTIVE.
        WaitForSingleObject(poster.hProcess, 5000);
    }
    GetExitCodeProcess(poster.hProcess, &code);
    CloseHandle(poster.hProcess);
    // Makes a second call for the same poster return 99 instead of using a closed handle.
    poster.hProcess = nullptr;
    return code;
}

// The text expected for record n of a poster, which has to match what the poster itself sends. The
// head has 18 characters for a one-letter tag. Record 14 gets 14 more and is 32 long, while record
// 15 gets 140 and is 158 long, so every sixteenth record is far longer than its neighbours.
std::wstring PosterText(const wchar_t* tag, int n)
{
    wchar_t head[64];
    swprintf(head, 64, L"/CXWS/test/%ls/%04d ", tag, n);
    const size_t padding = (n % 16 == 15) ? 140 : static_cast<size_t>(n % 40);
    return std::wstring(head) + std::wstring(padding, L'x');
}
} // namespace

// A plain TEST and not one of the fixture, because the fixture would load the tools module whose
// absence is the subject here.
TEST(CommandLineWithoutTools, ReturnsFalseAndPostsNothing)
{
    ASSERT_EQ(FindWindowW(player_contract::kMainWindowClass, nullptr), nullptr);
    // Clears modules and tools that the process may still hold, so that the first case really
    // starts with none.
    UnloadProductModules(false);
    VnSetLoadedTools(nullptr);
    // A player window and a set-up channel: anything delivered would show.
    FakePlayerWindow player;
    VnSharedMemory block(PlayerChannelName(), player_contract::kPostStringBlockSize);
    auto* view = static_cast<PostStringBlock*>(block.GetView());
    ASSERT_NE(view, nullptr);
    // The block is filled by hand to look like a channel in use: the magic in place and equal
    // indices, which mean an empty ring. A write index that is still 0 afterwards then proves that
    // no record was added.
    std::memcpy(view->magic, player_contract::kPostStringMagic, 4);
    view->readIndex = view->writeIndex = 0;

    struct Case
    {
        const char* label;
        bool loadTools;
    };
    for (const Case& c : {Case{"no tools module", false}, Case{"no product information", true}})
    {
        SCOPED_TRACE(c.label);
        // Declared inside the loop so that the module of one case is released before the next case
        // begins.
        std::unique_ptr<LoadedToolsModule> tools;
        if (c.loadTools)
        {
            // The false argument is what separates this module from the fixture's: it is loaded,
            // but is the case without product information.
            tools = std::make_unique<LoadedToolsModule>(false);
            ASSERT_TRUE(tools->Loaded());
        }
        EXPECT_FALSE(CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand)));
        EXPECT_FALSE(player.HasNotification());
        EXPECT_EQ(view->writeIndex, 0);
        EXPECT_TRUE(CommandLockIsFree());
        // Without the module there is no log to look at, so the first case rests on the checks
        // above alone.
        if (tools)
        {
            // Only the timed scope's own lines: the lock was never asked for.
            bool started = false;
            for (const auto& line : ReadLines(tools->LogPath()))
            {
                started |= line.find(L"CCXCommandLine::Execute: Start") != std::wstring::npos;
                EXPECT_EQ(line.find(L"Waiting on lock"), std::wstring::npos);
            }
            EXPECT_TRUE(started) << "the timed scope's lines are in the log";
        }
    }
}

TEST_F(CommandLineTest, RunningWindowGetsTheRecordAndEveryStepIsLogged)
{
    PostStringBlock* block = OwnChannel();
    ASSERT_NE(block, nullptr);
    FakePlayerWindow player;
    ASSERT_TRUE(CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand)));
    EXPECT_TRUE(player.HasNotification());
    // The channel was created for this test, so its first record lies at offset 0. A write index
    // equal to that record's size shows that exactly one record was written.
    const ReadRecord record = ReadRecordAt(*block, 0);
    EXPECT_EQ(record.text, player_contract::kPlaybackStopCommand);
    EXPECT_EQ(block->writeIndex, record.size);
    EXPECT_TRUE(CommandLockIsFree()) << "the command lock is released";

    const auto lines = ReadLines(tools_.LogPath());
    const wchar_t* expected[] = {
        L"CCXCommandLine::Execute: Start",
        L"CCXCommandLine::Execute: Waiting on lock",
        L"CCXCommandLine::Execute: Have lock",
        L"CCXCommandLine::Execute: Posting: /CXWS/v1/Playback/Stop",
        L"CCXCommandLine::Execute: IPC Name: Vantor Calyx FC_IPC",
        L"CPostString::Post: Start",
        L"CPostString::Post: Sending </CXWS/v1/Playback/Stop>, type 34768 to ",
        L"CPostString::Post: Actual message, type 34768, WParam ",
        L"CPostString::Post: Finish (",
        L"CCXCommandLine::Execute: Finish (",
    };
    // The index moves only forward and stays on a matched line, so the parts must appear in this
    // order while unrelated lines between them are skipped. Once a part is missing the index has
    // reached the end, and every later part is reported as well.
    size_t at = 0;
    for (const wchar_t* part : expected)
    {
        while (at < lines.size() && lines[at].find(part) == std::wstring::npos)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << testing::PrintToString(std::wstring(part));
    }
}

// The holder has to be another thread, because a mutex can be taken again by the thread that owns
// it and Execute would then go straight through.
TEST_F(CommandLineTest, CommandLockHeldElsewhereGivesFalseAfterItsTimeOut)
{
    PostStringBlock* block = OwnChannel();
    FakePlayerWindow player;
    std::atomic<bool> holding{false};
    std::atomic<bool> done{false};
    // Any holder of the named mutex of that name, in any process, blocks delivery.
    std::thread holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, player_contract::kCommandLockName);
        holding = true;
        while (!done)
            Sleep(10);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // Execute may start only once the lock is really held; otherwise it could win the race and
    // deliver the command.
    while (!holding)
        Sleep(1);
    const bool result = CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand));
    // The holder is released and joined before any check, since destroying a std::thread that is
    // still joinable ends the whole process.
    done = true;
    holder.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(player.HasNotification());
    EXPECT_EQ(block->writeIndex, 0);
}

// Covers commands short enough to travel as the start argument. "/Play " is replaced whatever its
// case, while "/Playlist" only shares the first letters and stays as it is. 1023 characters is the
// longest length tested that is still passed this way; the test for posted commands takes 1024.
TEST_F(CommandLineTest, PlayerNotRunningIsStartedWithTheCommandAsItsOnlyArgument)
{
    PostStringBlock* block = OwnChannel();
    RecordingInstall recorder;
    install_.Use(recorder.Folder());
    struct Case
    {
        std::wstring command;
        std::wstring argument;
    };
    const Case cases[] = {
        {L"/Play x", L"/PlayReplace x"},
        {L"/pLAY Some Song.mp3", L"/PlayReplace Some Song.mp3"},
        {L"/Playlist y", L"/Playlist y"},
        {LongCommand(1023), LongCommand(1023)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.command.substr(0, 40)));
        ASSERT_TRUE(CCXCommandLine::Execute(VnString(c.command.c_str())));
        ASSERT_TRUE(recorder.WaitForStart(5000)) << "the player was started";
        EXPECT_EQ(recorder.Arguments(), c.argument);
        EXPECT_EQ(block->writeIndex, 0) << "a command passed as the argument is not posted";
        // The recorder must be gone before the next case, which again needs a player that is not
        // running and a start of its own to wait for.
        recorder.Stop();
    }
}

TEST_F(CommandLineTest, WithoutInstallFolderNoProgramIsSearchedFor)
{
    PostStringBlock* block = OwnChannel();
    // A "player" in the current directory (and on PATH) that the shell's own
    // search would find for a bare file name.
    RecordingInstall planted;
    install_.Use(L"");
    wchar_t savedDirectory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, savedDirectory);
    // 32768 characters is the largest size Windows allows for an environment variable, so PATH
    // fits whole and can be restored unchanged.
    std::vector<wchar_t> savedPath(32768);
    GetEnvironmentVariableW(L"PATH", savedPath.data(), static_cast<DWORD>(savedPath.size()));
    ASSERT_TRUE(SetCurrentDirectoryW(planted.Folder().c_str()));
    SetEnvironmentVariableW(L"PATH", (planted.Folder() + L";" + savedPath.data()).c_str());

    // The result is kept and checked later, so that the directory and PATH of the test process are
    // put back first and later tests do not inherit them.
    const bool result = CCXCommandLine::Execute(VnString(L"/Play x"));
    SetCurrentDirectoryW(savedDirectory);
    SetEnvironmentVariableW(L"PATH", savedPath.data());
    EXPECT_TRUE(result) << "the lock was obtained; the start simply did not happen";
    // To show that nothing happens the full 500 ms must pass, so this wait always costs its time
    // when the test succeeds.
    EXPECT_FALSE(planted.WaitForStart(500)) << "nothing was started";
    EXPECT_EQ(block->writeIndex, 0);
}

// The counterpart of the argument test: a "treepath=" in either case, or a length of 1024, sends
// the command through the channel after a bare start. The first case shows that "/Play " is still
// replaced on that route.
TEST_F(CommandLineTest, LongOrTreePathCommandIsPostedAfterAStartWithoutArguments)
{
    PostStringBlock* block = OwnChannel();
    RecordingInstall recorder;
    install_.Use(recorder.Folder());
    struct Case
    {
        std::wstring command;
        std::wstring delivered;
    };
    const Case cases[] = {
        {L"/Play a TREEPATH=b", L"/PlayReplace a TREEPATH=b"},
        {L"/Open treepath=c", L"/Open treepath=c"},
        {LongCommand(1024), LongCommand(1024)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.command.substr(0, 40)));
        // The ring is not reset between cases, so each record begins where the previous one ended.
        const int start = block->writeIndex;
        ASSERT_TRUE(CCXCommandLine::Execute(VnString(c.command.c_str())));
        ASSERT_TRUE(recorder.WaitForStart(5000));
        EXPECT_EQ(recorder.Arguments(), L"") << "started without arguments";
        ASSERT_NE(block->writeIndex, start) << "the command was posted";
        const ReadRecord record = ReadRecordAt(*block, start);
        // CarriedText is used because a long text may not lie in the record itself; the last case
        // has 1024 characters.
        EXPECT_EQ(CarriedText(record), c.delivered);
        // The recorder does not read the channel, so the test plays that part and marks the record
        // as consumed. Otherwise the records of all cases would pile up in the ring.
        block->readIndex = block->writeIndex;
        recorder.Stop();

        // The first attempt has no window (the one found while waiting is not
        // kept); delivery follows a pause and a fresh lookup.
        std::vector<std::wstring> attempts;
        // The log keeps growing over the cases. Searching for the delivered text with its closing
        // bracket picks out the lines of this case alone.
        for (const auto& line : ReadLines(tools_.LogPath()))
            if (line.find(L"Sending <" + c.delivered + L">") != std::wstring::npos)
                attempts.push_back(line);
        ASSERT_GE(attempts.size(), 2u);
        // These log lines end with the window handle, so the five characters " to 0" mean a null
        // window.
        EXPECT_EQ(attempts.front().substr(attempts.front().size() - 5), L" to 0");
        EXPECT_NE(attempts.back().substr(attempts.back().size() - 5), L" to 0");
    }
    EXPECT_EQ(tools_.PostFileCount(), 0);
}

// ---- with the reference player -------------------------------------------

class CommandLineWithPlayer : public CommandLineTest
{
protected:
    void SetUp() override
    {
        // The base check for a running player has to come before the start, or it would find the
        // player this fixture starts itself.
        CommandLineTest::SetUp();
        ASSERT_TRUE(player_.Start());
    }
    // The player is stopped here, before the members are destroyed, so it is gone by the time the
    // tools module and the channel objects are. TearDown also runs when an assertion ended the
    // test early.
    void TearDown() override { player_.Stop(); }

    ReferencePlayer player_;
};

TEST_F(CommandLineWithPlayer, StopCommandReachesThePlayer)
{
    ASSERT_TRUE(CCXCommandLine::Execute(VnString(player_contract::kPlaybackStopCommand)));
    EXPECT_TRUE(player_.WaitForLine("command: /CXWS/v1/Playback/Stop", 5000)) << player_.Log();
    EXPECT_TRUE(player_.WaitForLog("capture: stopped", 5000)) << "the player acted on it";
    // Checked after the waits, when the command has surely arrived, so a second delivery up to
    // that point would be counted too.
    EXPECT_EQ(player_.CountLine("command: /CXWS/v1/Playback/Stop"), 1);
}

TEST_F(CommandLineWithPlayer, LongTextTravelsThroughAFileThatThePlayerDeletes)
{
    std::wstring text = L"/CXWS/v1/Test/";
    // The prefix has 14 characters, so 115 times 'z' bring the text to 129, a length that goes
    // through a file.
    text.append(129 - text.size(), L'z');
    ASSERT_EQ(text.size(), 129u);
    ASSERT_TRUE(CCXCommandLine::Execute(VnString(text.c_str())));
    EXPECT_TRUE(player_.WaitForLine("command: " + Utf8(text), 5000)) << player_.Log();
    EXPECT_TRUE(player_.WaitForLog("pmd: deleted " + Utf8(tools_.TempFolder()), 5000)) << player_.Log();
    // The file is deleted by another process at a time of its own, hence a wait and not a single
    // look.
    EXPECT_TRUE(WaitUntil([&] { return tools_.PostFileCount() == 0; }, 5000));
}

TEST_F(CommandLineWithPlayer, RecordWrappingTheRingEndArrivesIntact)
{
    CPostString poster(PlayerChannelName(), false);
    PostStringBlock* block = poster.GetBlock();
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(poster.IsBlockValid());
    IVnNamedLocks* locks = VnLoadedTools()->GetNamedLocks();
    // Nine bytes before the end of the ring. The text below has 31 characters, so its record
    // cannot fit there and has to continue at index 0.
    const int start = post_string::kRingSize - 9;
    // The indices are shared with the player process. Both are changed under the post lock so that
    // nobody who respects it sees one moved and the other not.
    ASSERT_TRUE(locks->Acquire(poster.GetLockName().c_str(), 5000, 1));
    block->readIndex = block->writeIndex = start; // an empty ring near its end
    locks->Release(poster.GetLockName().c_str());

    const std::wstring text = L"/CXWS/v1/Wrapped/Around/The/End";
    // Posted directly and not through Execute, so the record goes to the known window and begins
    // at the prepared index.
    ASSERT_TRUE(poster.Post(player_.Window(), VnString(text.c_str())));
    EXPECT_TRUE(player_.WaitForLine("command: " + Utf8(text), 5000)) << player_.Log();
    // The expected index wraps like the record: a record of 40 bytes that starts 9 before the end
    // would finish at index 31.
    EXPECT_EQ(block->writeIndex, (start + post_string::RecordSize(static_cast<int>(text.size()))) %
                                     post_string::kRingSize);
    EXPECT_TRUE(WaitUntil([&] { return block->readIndex == block->writeIndex; }, 5000))
        << "the player consumed the whole record";
}

TEST_F(CommandLineWithPlayer, FullRingMakesPostRefuseUntilThePlayerHasRoom)
{
    CPostString poster(PlayerChannelName(), false);
    PostStringBlock* block = poster.GetBlock();
    ASSERT_NE(block, nullptr);
    IVnNamedLocks* locks = VnLoadedTools()->GetNamedLocks();
    ASSERT_TRUE(locks->Acquire(poster.GetLockName().c_str(), 5000, 1));
    // Equal indices mean empty, so a full ring has its write index one behind the read index, as
    // with 700 and 701.
    block->writeIndex = 700;
    block->readIndex = 701; // no free byte: as if the player had fallen behind
    locks->Release(poster.GetLockName().c_str());

    EXPECT_FALSE(poster.Post(player_.Window(), VnString(L"/CXWS/v1/Refused")));
    // The long text is refused as well, and the file count below shows that no file stays behind
    // for a record that never went out.
    EXPECT_FALSE(poster.Post(player_.Window(), VnString(LongCommand(300).c_str())));
    EXPECT_EQ(block->writeIndex, 700);
    EXPECT_EQ(tools_.PostFileCount(), 0);

    ASSERT_TRUE(locks->Acquire(poster.GetLockName().c_str(), 5000, 1));
    block->readIndex = block->writeIndex; // the player caught up
    locks->Release(poster.GetLockName().c_str());
    EXPECT_TRUE(poster.Post(player_.Window(), VnString(L"/CXWS/v1/Accepted")));
    EXPECT_TRUE(player_.WaitForLine("command: /CXWS/v1/Accepted", 5000)) << player_.Log();
    // The accepted command is already in the log at this point, so a refused one sent before it
    // would have shown up.
    EXPECT_EQ(player_.CountLine("command: /CXWS/v1/Refused"), 0);
}

TEST_F(CommandLineWithPlayer, PostWaitsForThePostLockHeldByAnotherProcess)
{
    wchar_t eventName[64];
    // The process id keeps runs side by side apart, and the "-lock" ending separates this event
    // from the one in the next test.
    swprintf(eventName, 64, L"VnPosterStart-%lu-lock", GetCurrentProcessId());
    // Created already set, so the poster does not wait for a start signal and the post lock is the
    // only thing that can hold it up.
    HANDLE go = CreateEventW(nullptr, TRUE, TRUE, eventName);
    ASSERT_NE(go, nullptr);
    CPostString view(PlayerChannelName(), false);
    ASSERT_NE(view.GetBlock(), nullptr);
    const int32_t before = view.GetBlock()->writeIndex;
    IVnNamedLocks* locks = VnLoadedTools()->GetNamedLocks();
    ASSERT_TRUE(locks->Acquire(view.GetLockName().c_str(), 5000, 1));

    PROCESS_INFORMATION poster = StartPoster(L"L", 1, eventName);
    ASSERT_NE(poster.hProcess, nullptr);
    const bool waited = WaitForSingleObject(poster.hProcess, 1500) == WAIT_TIMEOUT;
    // Read while the lock is still held. After the release the poster may write at any moment, and
    // the comparison would prove nothing.
    const int32_t during = view.GetBlock()->writeIndex;
    locks->Release(view.GetLockName().c_str());
    EXPECT_TRUE(waited) << "the other process waits while this one holds the post lock";
    EXPECT_EQ(during, before) << "nothing was written under somebody else's lock";
    EXPECT_EQ(FinishPoster(poster), 0u);
    EXPECT_TRUE(player_.WaitForLine("command: " + Utf8(PosterText(L"L", 0)), 5000)) << player_.Log();
    CloseHandle(go);
}

TEST_F(CommandLineWithPlayer, TwoProcessesPostingAtOnceDeliverEveryRecordWhole)
{
    const int perProcess = 64;
    wchar_t eventName[64];
    swprintf(eventName, 64, L"VnPosterStart-%lu", GetCurrentProcessId());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, eventName);
    ASSERT_NE(go, nullptr);

    const wchar_t* tags[] = {L"A", L"B"};
    PROCESS_INFORMATION posters[2] = {StartPoster(tags[0], perProcess, eventName),
                                      StartPoster(tags[1], perProcess, eventName)};
    const bool bothStarted = posters[0].hProcess != nullptr && posters[1].hProcess != nullptr;
    Sleep(300); // both posters are loaded and waiting for the start signal
    SetEvent(go);
    // A poster that did start is waited for (and ended) even when the other
    // did not, so that no process outlives the test.
    for (PROCESS_INFORMATION& p : posters)
        EXPECT_EQ(FinishPoster(p), 0u) << "every record was posted";
    CloseHandle(go);
    ASSERT_TRUE(bothStarted);

    for (const wchar_t* tag : tags)
        EXPECT_TRUE(player_.WaitForLine("command: " + Utf8(PosterText(tag, perProcess - 1)), 10000))
            << player_.Log();
    for (const wchar_t* tag : tags)
        for (int n = 0; n < perProcess; ++n)
            EXPECT_EQ(player_.CountLine("command: " + Utf8(PosterText(tag, n))), 1)
                << testing::PrintToString(PosterText(tag, n));
    // Nothing but whole records arrived: every command line is one of the posted ones.
    const std::string log = player_.Log();
    int commands = 0;
    for (size_t at = log.find(" command: "); at != std::string::npos; at = log.find(" command: ", at + 1))
        ++commands;
    EXPECT_EQ(commands, 2 * perProcess);
    EXPECT_TRUE(WaitUntil([&] { return tools_.PostFileCount() == 0; }, 5000));
}

TEST_F(CommandLineTest, PlayCommandStartsTheReferencePlayerWithPlayReplace)
{
    ReferencePlayer player;
    // Execute starts the player here, with only the command as its argument. The switches the test
    // needs therefore travel in an environment variable, which the child process inherits.
    ScopedEnvironment switches(L"VN_REFPLAYER_ARGS", player.Switches().c_str());
    install_.Use(ProgramFolder());
    ASSERT_TRUE(CCXCommandLine::Execute(VnString(L"/Play x")));
    // The test did not create this process itself, so the helper object has to find it and take it
    // over before it can read its log or stop it.
    ASSERT_TRUE(player.Adopt(5000));
    EXPECT_TRUE(player.WaitForLine("argument: /PlayReplace x", 5000)) << player.Log();
    player.Stop();
}
