// Owns top-level windows for window-lookup tests, like the player does, until
// the test tells it to go.
//
//   test_window_owner.exe <ready event> <quit event> <parent pid> <window>...
//
// Each <window> is "class|title|visible" (visible is 1 or 0). The windows are
// created, the ready event is set, and the process then answers messages
// until the quit event is set, the parent process ends or WM_QUIT arrives.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace
{
LRESULT CALLBACK OwnerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

struct WindowSpec
{
    std::wstring className;
    std::wstring title;
    bool visible = false;
};

bool ParseSpec(const std::wstring& text, WindowSpec& spec)
{
    const size_t first = text.find(L'|');
    const size_t second = first == std::wstring::npos ? first : text.find(L'|', first + 1);
    if (second == std::wstring::npos)
        return false;
    spec.className = text.substr(0, first);
    spec.title = text.substr(first + 1, second - first - 1);
    spec.visible = text.substr(second + 1) == L"1";
    return !spec.className.empty();
}

bool EnsureClass(const std::wstring& name, HINSTANCE instance)
{
    WNDCLASSW existing{};
    if (GetClassInfoW(instance, name.c_str(), &existing))
        return true;
    WNDCLASSW wc{};
    wc.lpfnWndProc = OwnerWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = name.c_str();
    return RegisterClassW(&wc) != 0;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4)
        return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(argv[3])));
    if (!ready || !quit || !parent)
        return 3;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::vector<HWND> windows;
    for (int i = 4; i < argc; ++i)
    {
        WindowSpec spec;
        if (!ParseSpec(argv[i], spec) || !EnsureClass(spec.className, instance))
            return 4;
        HWND window = CreateWindowExW(0, spec.className.c_str(), spec.title.c_str(),
                                      WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                      instance, nullptr);
        if (!window)
            return 5;
        if (spec.visible)
            ShowWindow(window, SW_SHOWNA);
        windows.push_back(window);
    }
    LocalFree(argv);
    SetEvent(ready);

    const HANDLE waits[2] = {quit, parent};
    bool running = true;
    while (running)
    {
        const DWORD woken = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT);
        if (woken != WAIT_OBJECT_0 + 2)
            break;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
                running = false;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    for (HWND window : windows)
        DestroyWindow(window);
    CloseHandle(parent);
    CloseHandle(quit);
    CloseHandle(ready);
    return 0;
}
