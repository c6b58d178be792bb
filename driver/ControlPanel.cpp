#include "driver/ControlPanel.h"

#include "driver/ControlPanelIds.h"

namespace
{
// The module that holds this code and so the dialog's resource: the driver
// DLL (a program that links the driver's classes has no such resource).
HMODULE ThisModule()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ThisModule), &module))
        return nullptr;
    return module;
}

struct PanelState
{
    const PanelFacts& facts;
    PanelChoice& choice;
};

void SetText(HWND dialog, int id, const VnString& text)
{
    SetDlgItemTextW(dialog, id, text.c_str());
}

void AddSize(HWND list, long frames, uint32_t rate, long current)
{
    const LRESULT index = SendMessageW(list, CB_ADDSTRING, 0,
                                       reinterpret_cast<LPARAM>(BufferSizeText(frames, rate).c_str()));
    if (index < 0)
        return;
    SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(frames));
    if (frames == current)
        SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Fill(HWND dialog, const PanelFacts& facts)
{
    SetText(dialog, VN_IDC_RATE_LABEL, VnString::Formatted(L"Buffer size at %u Hz:", facts.sampleRate));
    // The list is unsorted: the entries stay in the order of their sizes,
    // the current size among them when the list has no such entry.
    HWND list = GetDlgItem(dialog, VN_IDC_BUFFER_SIZE);
    bool currentListed = false;
    for (const long frames : kPanelBufferSizes)
        currentListed = currentListed || frames == facts.bufferSize;
    bool currentAdded = currentListed;
    for (const long frames : kPanelBufferSizes)
    {
        if (!currentAdded && facts.bufferSize < frames)
        {
            AddSize(list, facts.bufferSize, facts.sampleRate, facts.bufferSize);
            currentAdded = true;
        }
        AddSize(list, frames, facts.sampleRate, facts.bufferSize);
    }
    if (!currentAdded)
        AddSize(list, facts.bufferSize, facts.sampleRate, facts.bufferSize);

    CheckDlgButton(dialog, VN_IDC_LATENCY, facts.reportPlayerLatency ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, VN_IDC_LOG, facts.logOn ? BST_CHECKED : BST_UNCHECKED);
    if (facts.logPath.IsEmpty())
    {
        EnableWindow(GetDlgItem(dialog, VN_IDC_LOG), FALSE);
        SetText(dialog, VN_IDC_LOG_PATH, VnString(L"There is no profile folder to write the log into."));
    }
    else
    {
        SetText(dialog, VN_IDC_LOG_PATH, facts.logPath);
    }
    SetText(dialog, VN_IDC_PLAYER_FOLDER,
            facts.playerFolder.IsEmpty() ? VnString(L"No folder to start the player from is known.")
                                         : VnString::Formatted(L"Started from %s", facts.playerFolder));
    SetText(dialog, VN_IDC_PLAYER_STATE,
            VnString(facts.playerRunning ? L"The player is running."
                                         : L"The player is not running; it is started when a program starts "
                                           L"its audio."));
    SetText(dialog, VN_IDC_VERSION, facts.version);
}

void Collect(HWND dialog, PanelState& state)
{
    PanelChoice& choice = state.choice;
    choice.bufferSize = state.facts.bufferSize;
    const LRESULT selected = SendDlgItemMessageW(dialog, VN_IDC_BUFFER_SIZE, CB_GETCURSEL, 0, 0);
    if (selected != CB_ERR)
    {
        const LRESULT frames = SendDlgItemMessageW(dialog, VN_IDC_BUFFER_SIZE, CB_GETITEMDATA,
                                                   static_cast<WPARAM>(selected), 0);
        if (frames != CB_ERR && frames > 0)
            choice.bufferSize = static_cast<long>(frames);
    }
    choice.reportPlayerLatency = IsDlgButtonChecked(dialog, VN_IDC_LATENCY) == BST_CHECKED;
    choice.logOn = IsDlgButtonChecked(dialog, VN_IDC_LOG) == BST_CHECKED;
}

INT_PTR CALLBACK PanelProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_INITDIALOG:
    {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        Fill(dialog, reinterpret_cast<PanelState*>(lParam)->facts);
        return TRUE;
    }
    case WM_COMMAND:
    {
        const int id = LOWORD(wParam);
        if (id == IDOK)
        {
            Collect(dialog, *reinterpret_cast<PanelState*>(GetWindowLongPtrW(dialog, DWLP_USER)));
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (id == IDCANCEL)
        {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}
} // namespace

VnString BufferSizeText(long frames, uint32_t rate)
{
    VnString time;
    time.SetDouble(rate != 0 ? static_cast<double>(frames) * 1000.0 / static_cast<double>(rate) : 0.0, 1, true, 0,
                   VnString::kDoublePointSeparator);
    return VnString::Formatted(L"%d frames (%s ms)", frames, time);
}

PanelResult ShowControlPanel(HWND owner, const PanelFacts& facts, PanelChoice& choice)
{
    HMODULE module = ThisModule();
    if (module == nullptr || FindResourceW(module, MAKEINTRESOURCEW(VN_IDD_CONTROL_PANEL), MAKEINTRESOURCEW(5)) == nullptr)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return PanelResult::notShown;
    }
    PanelState state{facts, choice};
    const INT_PTR result = DialogBoxParamW(module, MAKEINTRESOURCEW(VN_IDD_CONTROL_PANEL), owner, PanelProcedure,
                                           reinterpret_cast<LPARAM>(&state));
    if (result == IDOK)
        return PanelResult::ok;
    if (result == IDCANCEL)
        return PanelResult::cancelled;
    return PanelResult::notShown;
}
