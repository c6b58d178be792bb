#pragma once
// Helpers of the host tool's tests: a scratch folder and whole-file writes.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hosttool_test
{
// A fresh folder under the temporary folder, removed with its files.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& Path() const { return m_path; } // without a trailing backslash
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

// The folder of this test executable, with a trailing backslash.
std::wstring ModuleFolder();

// The driver registered from `dll` for as long as this lives, through the
// DLL's own exports.
class DriverRegistration
{
public:
    explicit DriverRegistration(std::wstring dll) : m_dll(std::move(dll)) { m_result = Call("DllRegisterServer"); }
    ~DriverRegistration() { Call("DllUnregisterServer"); }
    DriverRegistration(const DriverRegistration&) = delete;
    DriverRegistration& operator=(const DriverRegistration&) = delete;
    HRESULT Result() const { return m_result; }

private:
    HRESULT Call(const char* name)
    {
        HMODULE module = LoadLibraryW(m_dll.c_str());
        if (module == nullptr)
            return HRESULT_FROM_WIN32(GetLastError());
        using Entry = HRESULT(STDAPICALLTYPE*)();
        const auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        const HRESULT result = entry != nullptr ? entry() : E_NOTIMPL;
        FreeLibrary(module);
        return result;
    }

    std::wstring m_dll;
    HRESULT m_result = E_FAIL;
};

struct ProgramRun
{
    bool started = false;
    DWORD exitCode = 0;
    bool timedOut = false;
    std::string output; // standard output and error, carriage returns removed
};

// Runs `program` with `arguments` (already quoted), its output going to
// `outputFile`, and reads that output; a program still running after
// `timeoutMs` is ended and marked timed out.
ProgramRun RunProgram(const std::wstring& program, const std::wstring& arguments,
                      const std::wstring& outputFile, DWORD timeoutMs);

bool CopyInto(const std::wstring& from, const std::wstring& to);

// The first "QDFrame" window of process `processId` (any process for 0).
HWND FindPlayerWindow(DWORD processId);

// Ends every player still running (one the driver started and nobody closed).
int EndStrayPlayers();

// The reference player started by the test (the one beside the test
// executable); ended by the test if still running.
class Player
{
public:
    Player() = default;
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Starts it and waits until its window exists.
    bool Start(const std::wstring& switches);
    bool EndsWithin(DWORD ms) const { return WaitForSingleObject(m_process.hProcess, ms) == WAIT_OBJECT_0; }
    DWORD ExitCode() const;
    DWORD Id() const { return m_process.dwProcessId; }
    // True when the player runs as a 32-bit program on 64-bit Windows.
    bool IsWow64() const;

private:
    PROCESS_INFORMATION m_process = {};
};
} // namespace hosttool_test
