// The installer round trip's helper, run under Wine by scripts/install-test.sh:
//
//   vn_install_helper run            runs the command line in VN_COMMAND_LINE
//                                    exactly as written (a user's typing: no
//                                    argument quoted for it), waits for it and
//                                    prints "exit code: N" (the whole code: a
//                                    Linux exit status keeps only its low
//                                    byte); exits with 0, or 255 when it did
//                                    not start, 254 when it ran past 300 s
//   vn_install_helper lock KEY VIEW  makes HKLM\KEY in registry view VIEW
//                                    (32 or 64) a key nobody may write to
//   vn_install_helper unlock KEY VIEW  opens it again and deletes it
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

namespace
{
constexpr DWORD kRunLimitMs = 300000;
constexpr int kNotStarted = 255;
constexpr int kTimedOut = 254;
constexpr int kBadArguments = 2;

int Run()
{
    wchar_t commandLine[32768] = {};
    const DWORD length = GetEnvironmentVariableW(L"VN_COMMAND_LINE", commandLine, 32768);
    if (length == 0 || length >= 32768)
        return kBadArguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return kNotStarted;
    DWORD exitCode = 0;
    int result = 0;
    if (WaitForSingleObject(process.hProcess, kRunLimitMs) == WAIT_OBJECT_0)
    {
        GetExitCodeProcess(process.hProcess, &exitCode);
        std::printf("exit code: %lu\n", static_cast<unsigned long>(exitCode));
    }
    else
    {
        TerminateProcess(process.hProcess, kTimedOut);
        WaitForSingleObject(process.hProcess, INFINITE);
        result = kTimedOut;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

// Gives HKLM\path the security descriptor `sddl`; false when it could not.
bool SetKeySecurity(const wchar_t* path, REGSAM view, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    HKEY key = nullptr;
    bool done = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC | view, &key) == ERROR_SUCCESS)
    {
        done = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    LocalFree(descriptor);
    return done;
}

int Lock(const wchar_t* path, REGSAM view)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 1;
    RegCloseKey(key);
    // Everybody may read; nobody may write, create subkeys or delete.
    return SetKeySecurity(path, view, L"D:(D;;SDKW;;;WD)(A;;KR;;;WD)") ? 0 : 1;
}

int Unlock(const wchar_t* path, REGSAM view)
{
    if (!SetKeySecurity(path, view, L"D:(A;;KA;;;WD)"))
        return 1;
    return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view, 0) == ERROR_SUCCESS ? 0 : 1;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp(argv[1], L"run") == 0)
        return Run();
    if (argc == 4 && (wcscmp(argv[3], L"32") == 0 || wcscmp(argv[3], L"64") == 0))
    {
        const REGSAM view = wcscmp(argv[3], L"64") == 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
        if (wcscmp(argv[1], L"lock") == 0)
            return Lock(argv[2], view);
        if (wcscmp(argv[1], L"unlock") == 0)
            return Unlock(argv[2], view);
    }
    return kBadArguments;
}
