#include "player/CCXCommandLine.h"

#include <windows.h>

#include "foundation/LoadedTools.h"
#include "foundation/VnClock.h"
#include "foundation/VnHandles.h"
#include "foundation/VnLog.h"
#include "foundation/VnStringArray.h"
#include "foundation/VnTimer.h"
#include "player/LaunchFolder.h"
#include "player/PlayerContract.h"
#include "player/PostString.h"
#include "player/RunProgram.h"
#include "foundation/ToolsInterface.h"
#include "player/WindowSearch.h"

namespace
{
constexpr wchar_t kCategory[] = L"CCXCommandLine::Execute";

// Without a text service the answer is false, so the command line counts as having no marker.
bool ContainsTreePath(IVnTools* tools, const VnString& commandLine)
{
    IVnTextService* text = tools->GetTextService();
    return text != nullptr &&
           text->Find(commandLine.c_str(), command_line::kTreePathMarker, tools_interface::kFindMode) >= 0;
}

// Starts the player from its install folder, with the command line as its only
// argument when it may travel that way. True when it went as the argument.
bool StartPlayer(IVnTools* tools, IVnProductInfo* info, VnString& commandLine)
{
    LogMessage(kCategory, L"Orbis not running");
    const int prefixLength = static_cast<int>(wcslen(command_line::kPlayPrefix));
    if (commandLine.GetLength() >= prefixLength &&
        VnString::CompareNoCaseN(commandLine.c_str(), command_line::kPlayPrefix, prefixLength) == 0)
    {
        commandLine = VnString::Concat(VnString(command_line::kPlayReplacePrefix),
                                       commandLine.Mid(prefixLength));
    }

    const VnSysString executable(info->GetExecutableName());
    // The record's folder only where it is trusted (LaunchFolder.h).
    const VnString installFolder = ChoosePlayerLaunchFolder().folder;
    const VnString program = VnString::Concat(installFolder, VnString(executable.Text()));
    const bool asArgument = commandLine.GetLength() < command_line::kMaxArgumentLength &&
                            (commandLine.IsEmpty() || !ContainsTreePath(tools, commandLine));
    if (installFolder.IsEmpty())
    {
        // A bare file name would make the shell search the current directory
        // and PATH: a program planted there is never started.
        LogMessage(kCategory, L"No install folder: %s is not started", {program});
    }
    else if (asArgument)
    {
        VnStringArray arguments;
        arguments.Add(commandLine);
        RunProgram(program, &arguments, LaunchOptions::Default());
    }
    else
        RunProgram(program, nullptr, LaunchOptions::Default());

    VnTimer timer;
    timer.Start();
    while (info->GetRunningMainWindow() == nullptr && timer.ElapsedMs(false) < command_line::kPlayerStartWaitMs)
        Sleep(command_line::kPlayerStartPollMs);
    return asArgument;
}

void Deliver(IVnProductInfo* info, HWND window, const VnString& commandLine)
{
    LogMessage(kCategory, L"Posting: %s", {commandLine});
    const VnSysString base(info->GetProductText(player_contract::kProductTextCommandChannel));
    const VnString channel =
        VnString::Concat(VnString(base.Text()), VnString(player_contract::kCommandChannelSuffix));
    LogMessage(kCategory, L"IPC Name: %s", {channel});

    CPostString poster(channel, false);
    const int64_t started = GetTimeMilliseconds();
    for (;;)
    {
        // After a fresh start `window` is still null, so the first Post fails early and the lookup
        // at the end of the loop supplies the handle for the next try.
        if (poster.Post(window, commandLine))
            break;
        if (GetTimeMilliseconds() - started >= command_line::kPostingTimeoutMs)
        {
            LogMessage(kCategory, L"Timeout");
            break;
        }
        Sleep(command_line::kPostingRetryMs);
        window = FindTopLevelWindow(player_contract::kMainWindowClass);
    }
}
} // namespace

bool CCXCommandLine::Execute(VnString commandLine)
{
    VnTimedLog scope("CCXCommandLine::Execute");
    IVnTools* tools = VnLoadedTools();
    IVnProductInfo* info = tools != nullptr ? tools->GetProductInfo(false) : nullptr;
    if (info == nullptr)
        return false;
    IVnNamedLocks* locks = tools->GetNamedLocks();
    if (locks == nullptr)
        return false;

    LogMessage(kCategory, L"Waiting on lock");
    if (!locks->Acquire(player_contract::kCommandLockName, command_line::kCommandLockTimeoutMs, 1))
        return false;
    LogMessage(kCategory, L"Have lock");

    HWND window = info->GetRunningMainWindow();
    bool delivered = false;
    if (window == nullptr)
        delivered = StartPlayer(tools, info, commandLine);
    if (!delivered)
        Deliver(info, window, commandLine);

    locks->Release(player_contract::kCommandLockName);
    return true;
}
