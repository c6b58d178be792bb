/*
 * Finds the test program's folder, overrides environment variables for a scope, makes throwaway
 * folders and reads files back as bytes, text or lines. ScopedEnvironment and ScratchFolder do
 * their work in the constructor and undo it in the destructor, so their lifetime decides how long
 * a setting or folder exists. The readers build on each other: ReadLines decodes with FromUtf8
 * what ReadFileBytes returns. Folder paths handed out here end in a backslash, so callers append a
 * file name directly.
 */
#pragma once
// Small fixtures of the product-module and command-line tests: the folder of
// the test program, scoped environment variables, scratch folders, file reads.
#include <windows.h>

#include <string>
#include <vector>

namespace delivery_test
{
// Folder of the running test program (build/bin), with a trailing backslash.
inline std::wstring ProgramFolder()
{
    std::vector<wchar_t> path(2080);
    // The returned length excludes the terminator, so the string is built from exactly n
    // characters. If the call fails, n is 0, find_last_of gives npos, npos + 1 wraps to 0 and the
    // result is empty.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring text(path.data(), n);
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

// Sets an environment variable for the scope and restores the old state.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name)
    {
        // A size of 0 is taken as "not set" only together with ERROR_ENVVAR_NOT_FOUND, so an error
        // left by an earlier call must be cleared first.
        SetLastError(ERROR_SUCCESS);
        const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
        hadValue_ = size != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        if (size != 0)
        {
            std::vector<wchar_t> buffer(size + 1);
            GetEnvironmentVariableW(name, buffer.data(), size + 1);
            old_ = buffer.data();
        }
        SetEnvironmentVariableW(name, value);
    }
    // A null value deletes the variable, which differs from restoring an empty one. Nested scopes
    // on the same name must end in reverse order.
    ~ScopedEnvironment() { SetEnvironmentVariableW(name_.c_str(), hadValue_ ? old_.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool hadValue_ = false;
};

// A fresh folder under the temporary folder, removed with its files (one level
// of subfolders) at the end of the scope.
class ScratchFolder
{
public:
    explicit ScratchFolder(const wchar_t* tag)
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The process id separates concurrent test processes and the counter separates folders
        // within one: tag "tools" in process 1234 first gives "vn-tools-1234-1\".
        static LONG counter = 0;
        wchar_t name[128];
        swprintf(name, 128, L"vn-%ls-%lu-%ld\\", tag, GetCurrentProcessId(),
                 InterlockedIncrement(&counter));
        path_ = std::wstring(temp) + name;
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchFolder() { Remove(path_, 2); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // With a trailing backslash.
    const std::wstring& Path() const { return path_; }

    // Names of the files (not folders) in the folder.
    std::vector<std::wstring> Files() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path_ + L"*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do
        {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                names.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }

private:
    // Depth counts the levels still to enter. Starting from 2, subfolders run with 1 and their
    // subfolders with 0, where files are still deleted but folders are not entered, so anything
    // deeper keeps its parents from being removed.
    static void Remove(const std::wstring& folder, int depth)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring full = folder + name;
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                {
                    if (depth > 0)
                        Remove(full + L"\\", depth - 1);
                }
                else
                {
                    // DeleteFileW refuses read-only files, so the attributes are reset first.
                    SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(find, &data));
            // The search handle is closed before the folder is removed, since an open one can hold
            // the folder in place.
            FindClose(find);
        }
        RemoveDirectoryW(folder.c_str());
    }

    std::wstring path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFileBytes(const std::wstring& path)
{
    // Full sharing lets a test poll a log that another process still has open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

inline std::wstring FromUtf8(const std::string& bytes)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty input returns early.
    if (bytes.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

// The lines of a UTF-8 text file, without their line ends.
inline std::vector<std::wstring> ReadLines(const std::wstring& path)
{
    const std::wstring text = FromUtf8(ReadFileBytes(path));
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size())
    {
        // Blank lines are kept, but a final line end adds no extra entry: "a\r\n\r\nb\r\n" gives
        // "a", "" and "b".
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

inline bool FileExists(const std::wstring& path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
} // namespace delivery_test
