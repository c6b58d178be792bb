#pragma once
// Helpers of the host tool's tests: a scratch folder and whole-file writes.
#include <windows.h>

#include <cstdint>
#include <string>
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
} // namespace hosttool_test
