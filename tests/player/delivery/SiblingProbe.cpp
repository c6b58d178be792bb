// A sibling module for the loader tests: offers every entry point a sibling
// may have and appends one line per call to the file named by VN_PROBE_LOG:
// "<own file name> <event> <flag>". Copies of it under other names stand in
// for the player, image-application, television, reader and disc modules.
#include <windows.h>

#include <string>

namespace
{
HMODULE g_self = nullptr;

void Note(const char* event, int flag)
{
    wchar_t logPath[1024];
    const DWORD n = GetEnvironmentVariableW(L"VN_PROBE_LOG", logPath, 1024);
    if (n == 0 || n >= 1024)
        return;
    wchar_t path[1024];
    const DWORD length = GetModuleFileNameW(g_self, path, 1024);
    std::wstring name(path, length);
    name = name.substr(name.find_last_of(L'\\') + 1);
    char narrow[512];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, narrow, 512, nullptr, nullptr);
    if (bytes <= 0)
        return;
    std::string line = std::string(narrow) + " " + event + " " + std::to_string(flag) + "\r\n";
    HANDLE file = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

struct Sibling
{
    virtual void Attach(unsigned char flag) { Note("Attach", flag); }
    virtual void Detach(unsigned char flag) { Note("Detach", flag); }
};

Sibling g_sibling;
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_self = instance;
        Note("Loaded", 0);
    }
    else if (reason == DLL_PROCESS_DETACH)
        Note("Freed", 0);
    return TRUE;
}

extern "C" __declspec(dllexport) Sibling* __cdecl GetVnPlayerDLL() { return &g_sibling; }
extern "C" __declspec(dllexport) Sibling* __cdecl GetVnImageAppDLL() { return &g_sibling; }
extern "C" __declspec(dllexport) Sibling* __cdecl GetVnTelevisionDLL() { return &g_sibling; }
extern "C" __declspec(dllexport) void __cdecl VnReaderInitialize(unsigned char flag) { Note("VnReaderInitialize", flag); }
extern "C" __declspec(dllexport) void __cdecl VnDiscInitialize(unsigned char flag) { Note("VnDiscInitialize", flag); }
extern "C" __declspec(dllexport) void __cdecl VnReaderUninitialize(unsigned char flag) { Note("VnReaderUninitialize", flag); }
extern "C" __declspec(dllexport) void __cdecl VnDiscUninitialize(unsigned char flag) { Note("VnDiscUninitialize", flag); }
