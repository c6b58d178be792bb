// Stands in for the player's executable where a test only needs to know that
// (and how) the link launched it: appends "launch args=[<arguments>]" and a
// line end to "launches.txt" beside itself, then exits without a window.
#include <windows.h>

#include <string>

int wmain()
{
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"launches.txt";

    // The command line after the program name.
    const wchar_t* tail = GetCommandLineW();
    if (*tail == L'"')
    {
        ++tail;
        while (*tail != L'\0' && *tail != L'"')
            ++tail;
        if (*tail == L'"')
            ++tail;
    }
    else
    {
        while (*tail != L'\0' && *tail != L' ' && *tail != L'\t')
            ++tail;
    }
    while (*tail == L' ' || *tail == L'\t')
        ++tail;

    std::string line = "launch args=[";
    const int units = WideCharToMultiByte(CP_UTF8, 0, tail, -1, nullptr, 0, nullptr, nullptr);
    if (units > 1)
    {
        std::string text(static_cast<size_t>(units - 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, tail, -1, text.data(), units, nullptr, nullptr);
        line += text;
    }
    line += "]\n";

    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
