// The test player saves streams only where it is asked to: a copy run from
// its own folder with no switch, or with --no-wav, writes no file at all
// (no "captures" folder beside it, no WAV), and its log says at start-up
// whether and where it saves.
#include "tests/player_standin/PlayerHarness.h"

#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace standin;

namespace
{
// Every file and folder below `folder`, relative to it, sorted.
void ListTree(const std::wstring& folder, const std::wstring& prefix, std::vector<std::wstring>& out)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        out.push_back(prefix + name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            ListTree(folder + L"\\" + name, prefix + name + L"\\", out);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::vector<std::wstring> Tree(const std::wstring& folder)
{
    std::vector<std::wstring> out;
    ListTree(folder, L"", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string ReadAll(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the player in a folder of its own, run from there (its current
// folder too) with exactly the given argument text; ended by its own handle.
class PlayerCopy
{
public:
    PlayerCopy() : executable_(folder_.File(player_contract::kExecutableName))
    {
        copied_ = CopyFileW(PlayerExecutable().c_str(), executable_.c_str(), FALSE) != FALSE;
    }
    ~PlayerCopy() { End(); }
    PlayerCopy(const PlayerCopy&) = delete;
    PlayerCopy& operator=(const PlayerCopy&) = delete;

    bool Copied() const { return copied_; }
    const std::wstring& Folder() const { return folder_.Path(); }

    bool Start(const std::wstring& arguments)
    {
        std::wstring commandLine = L"\"" + executable_ + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(executable_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            folder_.Path().c_str(), &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        for (int i = 0; i < 1000 && FindPlayerWindow() == nullptr; ++i)
            Sleep(10);
        return FindPlayerWindow() != nullptr;
    }

    // Closes the window as a user does and waits for the player to finish.
    bool Close()
    {
        const HWND window = FindPlayerWindow();
        if (window != nullptr)
            PostMessageW(window, WM_CLOSE, 0, 0);
        const bool ended = process_ != nullptr && WaitForSingleObject(process_, 10000) == WAIT_OBJECT_0;
        End();
        return ended;
    }

private:
    void End()
    {
        if (process_ == nullptr)
            return;
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
        {
            TerminateProcess(process_, 99);
            WaitForSingleObject(process_, 10000);
        }
        CloseHandle(process_);
        process_ = nullptr;
    }

    ScratchFolder folder_;
    std::wstring executable_;
    bool copied_ = false;
    HANDLE process_ = nullptr;
};

// A whole short stream: start, format, a few blocks, stop.
void StreamOnce()
{
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(client.Exchange(StartMessage()), 1);
    ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(client.Exchange(DataMessage(Pattern(64, 2, i))), 1);
    ASSERT_TRUE(client.Send(StopMessage()));
}
} // namespace

TEST(CaptureChoice, SavesStreamsOnlyWhereAsked)
{
    ScratchFolder elsewhere; // the log and the asked-for capture folder
    const std::wstring log = elsewhere.File(L"player.log");
    const std::wstring captures = elsewhere.File(L"caps");
    const std::wstring exe = player_contract::kExecutableName;
    struct Case
    {
        const char* what;
        std::wstring arguments;
        std::vector<std::wstring> captureFiles; // below `captures`
        std::string startLine;                  // in the log, when one is written
    };
    const Case cases[] = {
        {"no switch at all", L"", {}, ""},
        {"--no-wav", L"--no-wav", {}, ""},
        {"a log only", L"--log \"" + log + L"\"", {}, "wav: off, no stream is saved (--wav-dir DIR saves them)"},
        {"--no-wav after --wav-dir", L"--wav-dir \"" + captures + L"\" --no-wav --log \"" + log + L"\"", {},
         "wav: off, no stream is saved"},
        {"--wav-dir", L"--wav-dir \"" + captures + L"\" --log \"" + log + L"\"", {L"stream-1-1.wav"},
         "wav: saving each stream in " + Narrow(captures)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeleteFileW(log.c_str());
        PlayerCopy player;
        ASSERT_TRUE(player.Copied());
        ASSERT_TRUE(player.Start(c.arguments));
        StreamOnce();
        ASSERT_TRUE(player.Close());

        // Beside the player: nothing but the player.
        EXPECT_EQ(Tree(player.Folder()), std::vector<std::wstring>{exe});
        EXPECT_EQ(Tree(captures), c.captureFiles);
        if (!c.startLine.empty())
        {
            const std::string text = ReadAll(log);
            EXPECT_NE(text.find(c.startLine), std::string::npos) << text;
        }
        for (const std::wstring& file : c.captureFiles)
            DeleteFileW((captures + L"\\" + file).c_str());
        RemoveDirectoryW(captures.c_str());
    }
    DeleteFileW(log.c_str());
}
