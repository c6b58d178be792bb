/* The driver's control panel as a person at the screen meets it, for the
 * hosts under test (plain C, and C++): the dialog is found among this
 * process's top-level windows by its class and title and worked through its
 * windows, from a thread other than the one inside controlPanel. */
#pragma once
#include <windows.h>

#include <wchar.h>

typedef struct {
    HWND found;
} VnPanelSearch;

static inline BOOL CALLBACK VnPanelSearchStep(HWND window, LPARAM context)
{
    VnPanelSearch *search = (VnPanelSearch *)context;
    wchar_t text[128];
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window))
        return TRUE;
    if (GetClassNameW(window, text, 128) == 0 || wcscmp(text, L"#32770") != 0)
        return TRUE;
    if (GetWindowTextW(window, text, 128) == 0 || wcsstr(text, L"Vantor Calyx 32") == NULL)
        return TRUE;
    search->found = window;
    return FALSE;
}

/* The open panel of this process, looked for every 20 ms for at most
 * `limitMs`; NULL when none appeared. */
static inline HWND VnFindPanel(DWORD limitMs)
{
    const ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        VnPanelSearch search;
        search.found = NULL;
        EnumWindows(VnPanelSearchStep, (LPARAM)&search);
        if (search.found != NULL || GetTickCount64() >= end)
            return search.found;
        Sleep(20);
    }
}

/* Chooses the combo box entry that begins with `entry` ("256 frames");
 * whether there was one. */
static inline int VnChoosePanelSize(HWND panel, const wchar_t *entry)
{
    HWND list = FindWindowExW(panel, NULL, L"ComboBox", NULL);
    LRESULT index;
    if (list == NULL)
        return 0;
    index = SendMessageW(list, CB_FINDSTRING, (WPARAM)-1, (LPARAM)entry);
    if (index == CB_ERR)
        return 0;
    return SendMessageW(list, CB_SETCURSEL, (WPARAM)index, 0) == index;
}

/* The selected entry's text. */
static inline void VnPanelSizeText(HWND panel, wchar_t *text, int room)
{
    HWND list = FindWindowExW(panel, NULL, L"ComboBox", NULL);
    LRESULT index = list != NULL ? SendMessageW(list, CB_GETCURSEL, 0, 0) : CB_ERR;
    text[0] = L'\0';
    if (index != CB_ERR && SendMessageW(list, CB_GETLBTEXTLEN, (WPARAM)index, 0) < room)
        SendMessageW(list, CB_GETLBTEXT, (WPARAM)index, (LPARAM)text);
}

/* How many entries the combo box lists. */
static inline long VnPanelSizeCount(HWND panel)
{
    HWND list = FindWindowExW(panel, NULL, L"ComboBox", NULL);
    return list != NULL ? (long)SendMessageW(list, CB_GETCOUNT, 0, 0) : -1;
}

typedef struct {
    const wchar_t *start;
    HWND found;
} VnButtonSearch;

static inline BOOL CALLBACK VnButtonSearchStep(HWND window, LPARAM context)
{
    VnButtonSearch *search = (VnButtonSearch *)context;
    wchar_t text[128];
    if (GetClassNameW(window, text, 128) == 0 || _wcsicmp(text, L"Button") != 0)
        return TRUE;
    if (GetWindowTextW(window, text, 128) == 0 || wcsncmp(text, search->start, wcslen(search->start)) != 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

/* The panel's button (or check box) whose text begins with `start`. */
static inline HWND VnPanelButton(HWND panel, const wchar_t *start)
{
    VnButtonSearch search;
    search.start = start;
    search.found = NULL;
    EnumChildWindows(panel, VnButtonSearchStep, (LPARAM)&search);
    return search.found;
}

/* Ticks or clears a check box; whether it was there. */
static inline int VnSetPanelCheck(HWND panel, const wchar_t *start, int on)
{
    HWND box = VnPanelButton(panel, start);
    if (box == NULL)
        return 0;
    SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    return 1;
}

/* Presses "OK" or "Cancel" as a click does: the button's command reaches
 * the dialog through its own thread's queue. */
static inline int VnPressPanelButton(HWND panel, const wchar_t *text)
{
    HWND button = VnPanelButton(panel, text);
    if (button == NULL)
        return 0;
    return PostMessageW(panel, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), (LPARAM)button) != 0;
}
