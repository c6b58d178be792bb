#pragma once
// Finding the player's main window and the process behind a window, and
// answering the window messages a waiting thread must not leave queued.
#include <windows.h>

#include <cstdint>

#include "foundation/VnArray.h"
#include "foundation/VnString.h"

// Criteria and result of one enumerating search over the top-level windows.
struct WindowSearch
{
    enum Flags : uint32_t
    {
        // The tested text only has to contain the criterion (the tools
        // module's text search); without it the whole text must equal it,
        // ignoring case.
        kContains = 0x1,
        // The window belongs to this process.
        kCurrentProcess = 0x2,
        // The window has the visible style bit.
        kVisible = 0x4,
        // The window belongs to this process and to the calling thread.
        kCurrentThread = 0x8,
    };

    // When present (and not empty) the class name is tested ...
    const wchar_t* className = nullptr;
    // ... otherwise the title, when present.
    const wchar_t* title = nullptr;
    // The first window that passed, or null.
    HWND found = nullptr;
    uint32_t flags = 0;
    // When present, the window's executable file name must hold it: its first
    // 15 characters, or for a short 8.3 name (one with '~') its first 5.
    const wchar_t* executableFilter = nullptr;
};

// The player's main window by its class: the main window stored in the
// process record when it is a live window of that class belonging to this
// process (the one the record is for), else the tools module's product
// search, else the system's lookup by class.
HWND FindTopLevelWindow(const wchar_t* className);

// Every window FindTopLevelWindow may take, with their processes: more than
// one program may show a window of the player's class, and only one of them
// need be the player. Any number of them: a program that makes many windows
// of the class must not push the player's out of the list.
struct TopLevelWindows
{
    VnNumberArray<HWND> windows;
    VnNumberArray<DWORD> processIds;

    int Count() const { return windows.GetCount(); }
    // Whether one of the windows belongs to the process `processId` (not 0).
    bool HasProcess(DWORD processId) const;
    void Clear();
};

// The stored main window (as FindTopLevelWindow checks it) first, then every
// top-level window of the class, in the system's order, that passes the
// tools module's product search when the module is loaded. Every such
// window, each once (as far as memory allows: the search never throws);
// the count is the result.
int FindTopLevelWindows(const wchar_t* className, TopLevelWindows& out);

// Runs one enumerating search and returns its found window (also stored in
// `search.found`).
HWND FindWindowMatching(WindowSearch& search);

// The executable file name (no folder) of the process that owns the window;
// empty when it cannot be told.
VnString GetProcessExeName(HWND window);

