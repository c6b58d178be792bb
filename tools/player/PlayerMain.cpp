// The reference player: a stand-in for the media player that the driver
// streams to. It owns the "QDFrame" main window for as long as it runs, the
// audio input server and the command channel; see UsageText for its switches
// and log lines.
#include "player/PlayerContract.h"
#include "tools/player/AudioServer.h"
#include "tools/player/CommandChannel.h"
#include "tools/player/PlayerLog.h"
#include "tools/player/PlayerOptions.h"
#include "tools/player/PlayerText.h"
#include "tools/player/QuitSignal.h"

#include <windows.h>
#include <mmsystem.h>

#include <memory>
#include <string>
#include <vector>

namespace refplayer
{
namespace
{
constexpr int kExitBadSwitch = 1;
constexpr int kExitAlreadyRunning = 2;
constexpr int kExitStartupFailure = 4;
constexpr UINT_PTR kRetryChannelTimer = 1;
constexpr UINT kRetryChannelMs = 100;

// State shared by the window procedure and the main loop. Members are destroyed from the bottom
// up, so the server and the channel go before the log and the quit signal that they were
// constructed with.
struct Player
{
    PlayerOptions options;
    PlayerLog log;
    QuitSignal quit;
    std::unique_ptr<CommandChannel> channel;
    std::unique_ptr<AudioServer> server;
    HWND window = nullptr;

    // The stop command, compared without regard to case, is the one that has an effect here; other
    // texts end with the log line their caller wrote.
    void RunCommand(const std::wstring& text)
    {
        if (EqualsIgnoreCase(text, player_contract::kPlaybackStopCommand) && server)
            log.Write("capture: stopped files=%d", server->StopCaptures());
    }

    // Called from the window procedure, for the posted message or for the retry timer. Does
    // nothing when the channel could not be created.
    void ReadChannel()
    {
        if (!channel)
            return;
        std::vector<std::wstring> commands;
        // A failed read is tried again after 100 ms. Setting the timer again under the same id
        // replaces it, so repeated failures do not pile up timers. Commands that did arrive in
        // this call are still run below.
        if (!channel->ReadAll(commands))
            SetTimer(window, kRetryChannelTimer, kRetryChannelMs, nullptr);
        // A client's pipe messages sent before its command line are handled
        // (and logged) first: the two come through separate channels.
        if (!commands.empty() && server)
            server->CatchUp();
        for (const std::wstring& text : commands)
        {
            log.Write("command: %s", EscapeForLog(text).c_str());
            RunCommand(text);
        }
    }
};

LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // CreateWindowExW hands over the Player pointer here. Messages that arrive before this one
    // find no pointer and fall through to the default handling.
    if (message == WM_NCCREATE)
    {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* player = reinterpret_cast<Player*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (player != nullptr)
    {
        // DefWindowProcW would destroy the window on WM_CLOSE, so the message must not reach it.
        if (message == WM_CLOSE)
        {
            // The window goes last, after the server and the captures are done.
            player->quit.Request(0, "WM_CLOSE");
            return 0;
        }
        if (message == player_contract::kPostStringMessage)
        {
            player->ReadChannel();
            return 0;
        }
        if (message == WM_TIMER && wParam == kRetryChannelTimer)
        {
            // A window timer repeats until it is killed. Stopping it first makes each retry a
            // single shot, and ReadChannel sets it again if the read fails once more.
            KillTimer(window, kRetryChannelTimer);
            player->ReadChannel();
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void PrintToStdout(const char* text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(out, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

std::wstring WavFolder(const PlayerOptions& options)
{
    // Captures are written only where asked: a player in an install folder
    // must not fill it with every stream it plays.
    if (!options.writeWav || options.wavDir.empty())
        return {};
    std::wstring folder = options.wavDir;
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return folder;
}

int RunPlayer(Player& player)
{
    PlayerOptions& options = player.options;
    if (!options.logPath.empty() && !player.log.Open(options.logPath))
        PrintToStdout("error: cannot open the log file\r\n");
    player.log.Write("started pid=%lu", GetCurrentProcessId());
    if (options.startupDelayMs > 0)
        Sleep(options.startupDelayMs);

    if (!options.besidePlayer && FindWindowW(player_contract::kMainWindowClass, nullptr) != nullptr)
    {
        player.log.Write("error: another player is running");
        player.log.Write("exit: code=%d", kExitAlreadyRunning);
        return kExitAlreadyRunning;
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = FrameProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = player_contract::kMainWindowClass;
    ATOM atom = RegisterClassExW(&windowClass);
    if (atom != 0)
        player.window = CreateWindowExW(0, player_contract::kMainWindowClass, L"Calyx 32", WS_OVERLAPPEDWINDOW,
                                        CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance, &player);
    if (player.window == nullptr)
    {
        player.log.Write("error: cannot create the main window (error %lu)", GetLastError());
        player.log.Write("exit: code=%d", kExitStartupFailure);
        if (atom != 0)
            UnregisterClassW(player_contract::kMainWindowClass, instance);
        return kExitStartupFailure;
    }
    player.log.Write("window: hwnd=0x%lX class=QDFrame", static_cast<unsigned long>(
                                                             reinterpret_cast<uintptr_t>(player.window)));

    player.channel = std::make_unique<CommandChannel>(player.log);
    if (!player.channel->Create())
        player.channel.reset();

    std::wstring wavDir = WavFolder(options);
    if (wavDir.empty())
        player.log.Write("wav: off, no stream is saved (--wav-dir DIR saves them)");
    else
        player.log.Write("wav: saving each stream in %s", ToUtf8(wavDir).c_str());
    if (!wavDir.empty() && !CreateDirectoryW(wavDir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        player.log.Write("wav: error: cannot create the folder %s (error %lu)", ToUtf8(wavDir).c_str(),
                         GetLastError());
    player.server = std::make_unique<AudioServer>(options, wavDir, player.log, player.quit);
    if (!player.server->Start())
        player.log.Write("pipe: error: the server cannot start");

    if (!options.startCommand.empty())
    {
        player.log.Write("argument: %s", EscapeForLog(options.startCommand).c_str());
        player.RunCommand(options.startCommand);
    }

    UniqueHandle quitEvent;
    if (!options.quitEvent.empty())
    {
        quitEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, options.quitEvent.c_str()));
        if (!quitEvent.Valid())
            player.log.Write("error: cannot open the quit event (error %lu)", GetLastError());
    }
    HANDLE waits[2] = {player.quit.Event(), quitEvent.Get()};
    DWORD waitCount = quitEvent.Valid() ? 2 : 1;
    ULONGLONG deadline = options.exitAfterMs >= 0 ? GetTickCount64() + static_cast<ULONGLONG>(options.exitAfterMs) : 0;
    for (;;)
    {
        DWORD timeout = INFINITE;
        if (options.exitAfterMs >= 0)
        {
            ULONGLONG now = GetTickCount64();
            timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        }
        DWORD wait = MsgWaitForMultipleObjectsEx(waitCount, waits, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (wait == WAIT_OBJECT_0)
            break;
        if (wait == WAIT_OBJECT_0 + 1 && waitCount == 2)
        {
            player.quit.Request(0, "quit-event");
            break;
        }
        if (wait == WAIT_TIMEOUT)
        {
            player.quit.Request(0, "exit-after-ms");
            break;
        }
        MSG message;
        bool quitMessage = false;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
            {
                quitMessage = true;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (quitMessage)
        {
            player.quit.Request(0, "WM_QUIT");
            break;
        }
    }

    int exitCode = player.quit.ExitCode();
    player.log.Write("quit: %s", player.quit.Reason().c_str());
    player.server->Stop();
    player.server.reset();
    player.channel.reset();
    player.log.Write("exit: code=%d", exitCode);
    // The window is what tells others the player runs: it goes last.
    DestroyWindow(player.window);
    UnregisterClassW(player_contract::kMainWindowClass, instance);
    return exitCode;
}
} // namespace
} // namespace refplayer

int wmain()
{
    using namespace refplayer;
    // Fine timer resolution for the playback clock's waits.
    timeBeginPeriod(1);
    auto player = std::make_unique<Player>();
    // 32767 characters is the longest value an environment variable can have.
    std::wstring environment(32767, L'\0');
    DWORD length = GetEnvironmentVariableW(kOptionsEnvironmentVariable, environment.data(),
                                           static_cast<DWORD>(environment.size()));
    // The call returns 0 for a variable that is not set and the needed size for one that does not
    // fit; both end up as an empty string, which the parser skips.
    environment.resize(length < environment.size() ? length : 0);
    std::wstring error;
    int exitCode = 0;
    if (!ParseProcessCommandLine(GetCommandLineW(), environment.c_str(), player->options, error))
    {
        PrintToStdout(("error: " + ToUtf8(error) + "\r\n\r\n").c_str());
        PrintToStdout(UsageText());
        exitCode = kExitBadSwitch;
    }
    else if (player->options.help)
    {
        PrintToStdout(UsageText());
    }
    else
    {
        exitCode = RunPlayer(*player);
    }
    // Destroys the player, and with it the log file handle, while the fine timer resolution is
    // still in force.
    player.reset();
    timeEndPeriod(1);
    return exitCode;
}
