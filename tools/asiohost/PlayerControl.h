#pragma once
// Closing the media player the way a user does: WM_CLOSE to its main window.
#include <windows.h>

#include <string>
#include <vector>

struct PlayerStopResult
{
    int windows = 0;     // "QDFrame" windows found
    int ended = 0;       // their processes that ended in time
    std::string detail;  // what happened, for the report
    bool Ok() const { return ended == windows; }
};

// Posts WM_CLOSE to every top-level "QDFrame" window and waits, at most
// `timeoutMs` in all, for the processes that own them to end.
PlayerStopResult StopPlayer(DWORD timeoutMs);

// The processes that own a top-level "QDFrame" window now, in window order.
std::vector<DWORD> RunningPlayerProcesses();
