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
} // namespace hosttool_test
