// Another program of the same user, doing what the driver must withstand
// from one:
//
//     faults_other_program rewrite-record <process id> <folder the record names now> <new folder>
//
// (both folders without their trailing backslash, which would escape the
// closing quote of a quoted argument; the record's folders end in one)
// maps the process record of that process ("Vantor Process v32 (<id>)"),
// checks that it is filled in and names the first folder, and writes the new
// folder into its install-folder field. Exit code 0 when rewritten, 1 on bad
// arguments, 2 when there is no such record, 3 when it names another folder.
//
//     faults_other_program abandon-lock
//
// takes the player's launch lock and ends without letting it go (exit code
// 0 when it held it, 2 when it could not be had within 5 s).
//
// Started with no arguments (a copy of it stands in for a program planted as
// the player's executable), it only leaves "started.txt" beside itself: the
// proof that it was started.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

namespace
{
constexpr size_t kRecordBytes = 3176;
constexpr size_t kInitialisedAt = 0x000;
constexpr size_t kInstallFolderAt = 0x20C;
constexpr size_t kCompletionAt = 0xC60;
constexpr size_t kTextUnits = 260;

int LeaveProof()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring proof(path, length);
    proof = proof.substr(0, proof.find_last_of(L'\\') + 1) + L"started.txt";
    const HANDLE file = CreateFileW(proof.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return 0;
}

int Rewrite(DWORD processId, std::wstring expected, std::wstring replacement)
{
    expected += L"\\";
    replacement += L"\\";
    const std::wstring name = L"Vantor Process v32 (" + std::to_wstring(processId) + L")";
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (mapping == nullptr)
        return 2;
    auto* bytes = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kRecordBytes));
    int result = 2;
    if (bytes != nullptr)
    {
        int32_t completion = 0;
        std::memcpy(&completion, bytes + kCompletionAt, sizeof completion);
        auto* folder = reinterpret_cast<wchar_t*>(bytes + kInstallFolderAt);
        result = 3;
        if (bytes[kInitialisedAt] != 1 || completion != 99)
            result = 2;
        else if (_wcsnicmp(folder, expected.c_str(), kTextUnits) == 0)
        {
            const size_t length = replacement.size() < kTextUnits - 1 ? replacement.size() : kTextUnits - 1;
            std::memset(folder, 0, kTextUnits * sizeof(wchar_t));
            std::memcpy(folder, replacement.c_str(), length * sizeof(wchar_t));
            result = 0;
        }
        UnmapViewOfFile(bytes);
    }
    CloseHandle(mapping);
    return result;
}
int AbandonLock()
{
    const HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\Vantor Calyx 32 Player Launch");
    if (lock == nullptr)
        return 2;
    const DWORD result = WaitForSingleObject(lock, 5000);
    // Ends owning it: the system marks the lock abandoned.
    ExitProcess(result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? 0 : 2);
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 1)
        return LeaveProof();
    if (argc == 2 && std::wcscmp(argv[1], L"abandon-lock") == 0)
        return AbandonLock();
    if (argc == 5 && std::wcscmp(argv[1], L"rewrite-record") == 0)
        return Rewrite(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)), argv[3], argv[4]);
    return 1;
}
