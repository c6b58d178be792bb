// Stands in for the player's executable in a scratch install folder: writes
// its process id and its arguments to "recorded-arguments.txt" beside itself,
// shows a top-level "QDFrame" window, and ends on WM_CLOSE or after 20 s.
#include <windows.h>

#include <string>
#include <vector>

namespace
{
const wchar_t kWindowClass[] = L"QDFrame";
const UINT_PTR kLifeTimer = 1;
const UINT kLifeMs = 20000;

std::wstring OwnFolder()
{
    std::vector<wchar_t> path(2080);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring text(path.data(), n);
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

// The command line without the program's own (possibly quoted) name.
std::wstring Arguments()
{
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"')
    {
        ++p;
        while (*p != L'\0' && *p != L'"')
            ++p;
        if (*p == L'"')
            ++p;
    }
    else
    {
        while (*p != L'\0' && *p != L' ' && *p != L'\t')
            ++p;
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

void Record(const std::wstring& folder)
{
    const std::wstring text = std::to_wstring(GetCurrentProcessId()) + L"\n" + Arguments() + L"\n";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n,
                        nullptr, nullptr);
    // Written under a temporary name and renamed, so a reader never sees half a record.
    const std::wstring partial = folder + L"recorded-arguments.tmp";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), (folder + L"recorded-arguments.txt").c_str(),
                MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_TIMER:
        if (wParam == kLifeTimer)
            DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    Record(OwnFolder());

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassW(&wc) == 0)
        return 1;
    HWND window = CreateWindowExW(0, kWindowClass, L"Argument recorder", WS_OVERLAPPED, 0, 0,
                                  100, 100, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 1;
    SetTimer(window, kLifeTimer, kLifeMs, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
