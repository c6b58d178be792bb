#include "DiscoveryTestSupport.h"

#include <cstring>
#include <cwctype>

#include "foundation/LoadedTools.h"
#include "player/PlayerContract.h"

namespace player_test
{
namespace
{
LONG g_counter = 0;

// The process id separates test processes running at once, the counter separates calls within one
// process, and the tick count separates runs that happen to get the same process id. A result
// looks like "4321-2-987654".
std::wstring UniqueSuffix()
{
    return std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&g_counter)) + L"-" +
           std::to_wstring(GetTickCount());
}

// The folder must end with a backslash, because the search pattern and the child paths are made by
// appending to it. Failures are ignored: whatever cannot be deleted stays, together with the
// folders around it.
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring name = entry.cFileName;
            // Following "." or ".." would repeat this folder or climb out of it.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            {
                RemoveTree(path + L"\\");
            }
            else
            {
                // DeleteFileW refuses files marked read-only, so the attribute is cleared first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &entry));
        // An open search handle keeps the directory in use, so it is closed before the folder
        // itself is removed.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

bool KeyExists(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// "A\B\C" gives "A\B", without a trailing backslash, unlike the folder functions below. A path
// with no backslash comes back whole.
std::wstring ParentKey(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

// Each of these is computed from the one before it, and within one source file they are
// initialised from top to bottom, so the order must stay.
const std::wstring kInstallations = player_contract::kInstallationsKey;
const std::wstring kOrbis = ParentKey(kInstallations);
const std::wstring kVantor = ParentKey(kOrbis);
} // namespace

std::wstring BinFolder()
{
    wchar_t path[2080];
    const DWORD length = GetModuleFileNameW(nullptr, path, 2080);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

std::wstring HelperPath(const wchar_t* fileName)
{
    return BinFolder() + fileName;
}

// Trailing backslashes are dropped first, or the search would find the one at the end: "C:\a\b\"
// becomes "C:\a\". When no backslash is left, as for "C:\", the search result plus one wraps to 0
// and the answer is empty.
std::wstring ParentFolder(const std::wstring& folder)
{
    std::wstring text = folder;
    while (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text.substr(0, text.find_last_of(L'\\') + 1);
}

// Works on single UTF-16 units by the rules of the current C locale. The length never changes, so
// a position found in the lowered text is also valid in the original; TestTools::Find depends on
// that.
std::wstring Lowered(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring Uppered(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// ---- ScratchFolder

ScratchFolder::ScratchFolder(const wchar_t* tag)
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // The temp path may contain short 8.3 names, which would not compare equal to the long form of
    // the same path.
    wchar_t longTemp[2080];
    const DWORD length = GetLongPathNameW(temp, longTemp, 2080);
    // On a buffer that is too small the call returns the size it needs, so only a length between 1
    // and 2079 is a result. Otherwise the path is used as GetTempPathW gave it.
    path_ = (length > 0 && length < 2080 ? std::wstring(longTemp, length) : std::wstring(temp));
    if (path_.back() != L'\\')
        path_ += L'\\';
    // The folder name contains spaces, so a path below it must be quoted on a command line.
    path_ += std::wstring(L"vn ") + tag + L" " + UniqueSuffix() + L"\\";
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    RemoveTree(path_);
}

// CreateDirectoryW makes one level at a time, so the path grows part by part: "a\b" creates "a\"
// and then "a\b\". Levels that already exist do no harm, and an empty argument returns the scratch
// folder itself.
std::wstring ScratchFolder::MakeFolder(const std::wstring& relative) const
{
    std::wstring path = path_;
    size_t start = 0;
    while (start < relative.size())
    {
        size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos)
            end = relative.size();
        path += relative.substr(start, end - start) + L"\\";
        CreateDirectoryW(path.c_str(), nullptr);
        start = end + 1;
    }
    return path;
}

// ---- files and processes

bool WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    // Opened without sharing and with CREATE_ALWAYS: an existing file is emptied first, and nobody
    // can read it half written while the handle is open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

bool ReadFileBytes(const std::wstring& path, std::string& bytes)
{
    bytes.clear();
    // A helper that has just renamed its finished record into place may still
    // hold it open for the rename (with delete access) for a moment: share
    // everything, and retry while the system reports a sharing violation.
    HANDLE file = INVALID_HANDLE_VALUE;
    // One hundred tries with 10 ms between them, about a second in all. Any other error, a missing
    // file above all, ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char chunk[4096];
    DWORD read = 0;
    // At the end of a file ReadFile succeeds with 0 bytes, which is what normally stops this loop.
    // An empty file therefore gives true and no bytes.
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    CloseHandle(file);
    return true;
}

// Tells that the name exists, not that its writer has finished. The look comes before the time
// check, so even a timeout of 0 looks once.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;)
    {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(20);
    }
}

// Reads lines of the form key=value. A missing file and an empty one both give an empty map, lines
// without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::wstring> ReadKeyValues(const std::wstring& path)
{
    std::map<std::string, std::wstring> values;
    std::string bytes;
    if (!ReadFileBytes(path, bytes))
        return values;
    size_t start = 0;
    while (start < bytes.size())
    {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first '=' separates, so "a=b=c" has the key "a" and the value "b=c".
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
        {
            const std::string value = line.substr(equals + 1);
            std::wstring wide;
            // MultiByteToWideChar treats a length of 0 as an error, so an empty value skips the
            // conversion and is stored as an empty string.
            if (!value.empty())
            {
                const int size = MultiByteToWideChar(CP_UTF8, 0, value.data(),
                                                     static_cast<int>(value.size()), nullptr, 0);
                wide.resize(static_cast<size_t>(size));
                MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                    wide.data(), size);
            }
            values[line.substr(0, equals)] = wide;
        }
        start = end + 1;
    }
    return values;
}

bool WaitForProcessExit(DWORD processId, DWORD timeoutMs)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    // A process that cannot be opened is taken to have ended already, which is the usual case for
    // an id that is no longer in use.
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Returns the exit code, or -1 when the program could not be started or ran out of time. A program
// run this way should not itself use -1 as its exit code, since the two could not be told apart.
int RunAndWait(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs)
{
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return -1;
    CloseHandle(info.hThread);
    int result = -1;
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0)
    {
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        result = static_cast<int>(code);
    }
    else
    {
        TerminateProcess(info.hProcess, 1);
        // Ending a process is asynchronous. The wait gives it time to let go of its files before
        // the caller cleans up.
        WaitForSingleObject(info.hProcess, 5000);
    }
    CloseHandle(info.hProcess);
    return result;
}

namespace
{
// The text of one OUTPUT_DEBUG_STRING_EVENT, read from the debuggee.
std::wstring ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info)
{
    // The reported length can include the terminator, so both branches cut the text at its first
    // null. A failed read gives an empty string, which still takes its place in the collected
    // output.
    const size_t units = info.nDebugStringLength;
    if (units == 0 || units > 65536)
        return {};
    if (info.fUnicode)
    {
        std::wstring text(units, L'\0');
        SIZE_T read = 0;
        if (!ReadProcessMemory(process, info.lpDebugStringData, text.data(), units * sizeof(wchar_t), &read))
            return {};
        text.resize(read / sizeof(wchar_t));
        return text.substr(0, text.find(L'\0'));
    }
    std::string bytes(units, '\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, info.lpDebugStringData, bytes.data(), units, &read))
        return {};
    bytes.resize(read);
    bytes = bytes.substr(0, bytes.find('\0'));
    std::wstring text;
    // Each byte becomes the character with the same number. Without the cast through unsigned
    // char, 0xE9 would be sign-extended to 0xFFE9 where char is signed.
    for (char c : bytes)
        text += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return text;
}
} // namespace

// Runs the program with this thread as its debugger. Windows delivers the debug events only to the
// thread that created the process, so the start and the whole loop have to stay on one thread.
int RunCollectingDebugOutput(const std::wstring& program, const std::wstring& arguments,
                             DWORD timeoutMs, std::vector<std::wstring>& output, DWORD& processId)
{
    output.clear();
    processId = 0;
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                        nullptr, nullptr, &startup, &info))
        return -1;
    CloseHandle(info.hThread);
    processId = info.dwProcessId;
    const DWORD start = GetTickCount();
    bool killed = false;
    for (;;)
    {
        DEBUG_EVENT event{};
        // The wait is limited to 500 ms so that a silent program cannot keep the loop from looking
        // at the clock.
        if (!WaitForDebugEvent(&event, 500))
        {
            if (!killed && GetTickCount() - start >= timeoutMs)
            {
                TerminateProcess(info.hProcess, 1);
                killed = true;
            }
            // The loop goes on even after the process was ended, because its exit event still has
            // to be received and continued before it can disappear.
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode)
        {
        case CREATE_PROCESS_DEBUG_EVENT:
            // The file handles in the process and DLL events belong to the debugger. Left open,
            // they would leak and keep the program and its DLLs in use; the process and thread
            // handles of the events are closed by the system.
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            // Has to happen before ContinueDebugEvent: the debuggee stands still until then, so
            // the string is still in its memory.
            output.push_back(ReadDebugString(info.hProcess, event.u.DebugString));
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's breakpoint is ours to pass; every other exception,
            // the wide debug-output one included, goes back to the debuggee.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        default:
            break;
        }
        // Remembered before continuing so that the exit event, too, is continued before the loop
        // ends.
        const bool exited = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (exited)
            break;
    }
    WaitForSingleObject(info.hProcess, 5000);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // A program ended for running too long gives -1, whatever exit code it was left with.
    return killed ? -1 : static_cast<int>(code);
}

// ---- ScopedInstallations

ScopedInstallations::ScopedInstallations()
{
    // Must be asked before any key is created below, because creating a key also creates its
    // missing parents and they would then look as if they had been there. Changing keys under
    // HKEY_LOCAL_MACHINE normally needs an elevated process.
    createdVantor_ = !KeyExists(kVantor);
    createdOrbis_ = !KeyExists(kOrbis);
    if (KeyExists(kInstallations))
    {
        // The copy is placed beside the original key, not inside it, so deleting the original
        // leaves it alone.
        backupPath_ = kOrbis + L"\\Installations backup " + UniqueSuffix();
        HKEY source = nullptr;
        HKEY backup = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, KEY_READ, &source) !=
                ERROR_SUCCESS ||
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, backupPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &backup, nullptr) != ERROR_SUCCESS)
        {
            if (source)
                RegCloseKey(source);
            return;
        }
        const bool copied = RegCopyTreeW(source, nullptr, backup) == ERROR_SUCCESS;
        RegCloseKey(source);
        RegCloseKey(backup);
        if (!copied)
            return;
        // Set only after a complete copy, and the original is deleted only after that. The
        // destructor uses this flag to decide whether there is something to put back.
        backedUp_ = true;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kInstallations.c_str());
    }
    HKEY key = nullptr;
    // The test starts from a key that exists but is empty, and ok_ tells whether that state was
    // reached.
    ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (key)
        RegCloseKey(key);
}

ScopedInstallations::~ScopedInstallations()
{
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kInstallations.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallations.c_str());
    // The test's own key was removed just above. Copying into what it left would merge the two,
    // because RegCopyTreeW does not clear its target.
    if (backedUp_)
    {
        HKEY backup = nullptr;
        HKEY target = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, backupPath_.c_str(), 0, KEY_READ, &backup) ==
                ERROR_SUCCESS &&
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &target, nullptr) == ERROR_SUCCESS)
            RegCopyTreeW(backup, nullptr, target);
        if (backup)
            RegCloseKey(backup);
        if (target)
            RegCloseKey(target);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, backupPath_.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, backupPath_.c_str());
    }
    // Only empty keys can be deleted this way: the parents go only when the
    // test made them and nothing else lives in them.
    if (createdOrbis_)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kOrbis.c_str());
    // Comes after the deletion of kOrbis, which lies inside this key and would keep it from being
    // deleted.
    if (createdVantor_)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVantor.c_str());
}

// A null path creates an entry without the path value, whereas an empty string stores an empty
// value. Adding a name again overwrites its path, or keeps the earlier one when the new path is
// null.
void ScopedInstallations::Add(const std::wstring& name, const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kInstallations + L"\\" + name).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (path)
        RegSetValueExW(key, player_contract::kInstallationPathValue, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(path),
                       static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// Writes the unnamed default value of the key. The key is opened and not created, so after
// RemoveKey this does nothing until Reset or Add has made it again.
void ScopedInstallations::SetDefault(const std::wstring& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void ScopedInstallations::RemoveKey()
{
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kInstallations.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallations.c_str());
}

// Leaves an existing, empty key, where RemoveKey leaves none at all; tests can tell the two
// situations apart.
void ScopedInstallations::Reset()
{
    RemoveKey();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
}

// The names come in the order in which the registry hands them out, not sorted here, so a test can
// work out which entry a search meets first.
std::vector<std::wstring> ScopedInstallations::EnumerationOrder() const
{
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallations.c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    // Key names have at most 255 characters, so with the terminator every name fits and the loop
    // ends only after the last one.
    wchar_t name[256];
    for (DWORD index = 0; RegEnumKeyW(key, index, name, 256) == ERROR_SUCCESS; ++index)
        names.emplace_back(name);
    RegCloseKey(key);
    return names;
}

// ---- TestTools

TestTools::TestTools()
{
    // The object becomes the tools of the whole process, and its destructor sets them to none, not
    // to the previous ones. Use one at a time, and keep it alive as long as the code under test
    // may call it.
    VnSetLoadedTools(this);
}

TestTools::~TestTools()
{
    VnSetLoadedTools(nullptr);
}

// Null withdraws the product information altogether, while an empty string still offers it, with
// an empty name.
void TestTools::SetProductExecutable(const wchar_t* name)
{
    offerProduct_ = name != nullptr;
    executableName_ = name ? name : L"";
}

// This object implements the interfaces itself, so the getters hand out views of it that end with
// its life and must not be deleted. Each answers null when its offer flag is off, to play a tools
// module without that service; `create` makes no difference.
IVnProductInfo* TestTools::GetProductInfo(bool create)
{
    return offerProduct_ ? static_cast<IVnProductInfo*>(this) : nullptr;
}

IVnTextService* TestTools::GetTextService()
{
    return offerText_ ? static_cast<IVnTextService*>(this) : nullptr;
}

IVnMessageDispatcher* TestTools::GetMessageDispatcher()
{
    return offerDispatcher_ ? static_cast<IVnMessageDispatcher*>(this) : nullptr;
}

int TestTools::Find(const wchar_t* text, const wchar_t* pattern, int mode)
{
    // Recorded before the checks, so a test also sees the mode of a call that is turned down.
    findModes.push_back(mode);
    if (mode != tools_interface::kFindMode || !text || !pattern)
        return -1;
    // Both sides are lowered, so "/PLAY" is found in "ab/Play" at 2. An empty pattern is found at
    // 0.
    const std::wstring haystack = Lowered(text);
    const size_t at = haystack.find(Lowered(pattern));
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

IVnLogger* TestTools::GetLogger()
{
    return offerLogger_ ? static_cast<IVnLogger*>(this) : nullptr;
}

namespace
{
// Fills "%s" and "%d" from the records, enough for the lines of this suite.
std::wstring FillPattern(const std::wstring& pattern, const FormatArg* args, int count)
{
    std::wstring out;
    int next = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        // A '%' at the very end has no conversion after it and is copied as it stands.
        if (pattern[i] != L'%' || i + 1 == pattern.size())
        {
            out += pattern[i];
            continue;
        }
        const wchar_t conversion = pattern[++i];
        // Each conversion uses up one argument, whether it fits or not, so later ones stay
        // aligned. Only the single character after '%' is read: "%04d" takes '0' as its conversion
        // and comes out as "<?>4d".
        const FormatArg arg = next < count ? args[next++] : FormatArg{};
        if (conversion == L's' && arg.type == FormatArg::kString)
            out += arg.payload.string->c_str();
        else if (conversion == L's' && arg.type == FormatArg::kWide)
            out += arg.payload.wide;
        else if (conversion == L'd' && arg.type == FormatArg::kInt)
            out += std::to_wstring(arg.payload.integer);
        else
            out += L"<?>";
    }
    return out;
}
} // namespace

// Keeps the finished text and not the arguments, which may be gone after the call. Null pointers
// become empty strings, and the level is not kept.
void TestTools::WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern,
                               const FormatArg* args, int count)
{
    logLines.push_back({category ? category : L"", FillPattern(pattern ? pattern : L"", args, count)});
}

// The name is stored where WriteFormatted puts the category, so tests search both kinds of line in
// the same list.
void TestTools::WriteNarrow(int level, const wchar_t* name, const char* pattern,
                            const FormatArg* args, int count)
{
    std::wstring widePattern;
    for (const char* p = pattern; p && *p; ++p)
        widePattern += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    logLines.push_back({name ? name : L"", FillPattern(widePattern, args, count)});
}

// Every call is counted, so a test can check how often the name was asked for. The string is newly
// allocated each time and not remembered here, so the caller has to free it with SysFreeString.
BSTR TestTools::GetExecutableName()
{
    ++executableNameReads;
    return SysAllocString(executableName_.c_str());
}

// ---- WindowOwnerProcess

WindowOwnerProcess::WindowOwnerProcess(const std::vector<std::wstring>& windows,
                                       const std::wstring& program)
{
    const std::wstring suffix = UniqueSuffix();
    const std::wstring readyName = L"vn-owner-ready-" + suffix;
    const std::wstring quitName = L"vn-owner-quit-" + suffix;
    // Both events exist before the helper starts, so it can open them by the names on its command
    // line. They are manual-reset and stay set even when nobody is waiting yet.
    readyEvent_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    quitEvent_ = CreateEventW(nullptr, TRUE, FALSE, quitName.c_str());
    if (!readyEvent_ || !quitEvent_)
        return;
    std::wstring line = L"\"" + program + L"\" " + readyName + L" " + quitName + L" " +
                        std::to_wstring(GetCurrentProcessId());
    // Each window is one quoted argument after the two event names and this process's id. A window
    // text must therefore contain no quotation mark of its own.
    for (const std::wstring& window : windows)
        line += L" \"" + window + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    processId_ = info.dwProcessId;
    // The process is waited for as well, so a helper that ends early stops the wait at once and
    // does not cost the full 10 seconds. Only the first handle, the ready event, counts as
    // success.
    const HANDLE waits[2] = {readyEvent_, process_};
    ready_ = WaitForMultipleObjects(2, waits, FALSE, 10000) == WAIT_OBJECT_0;
}

// Asks the helper to quit and ends it by force if it is still there after 5 seconds. It can be
// called more than once, since the null handle skips the work, and a test may call it early to
// make the windows disappear.
void WindowOwnerProcess::Stop()
{
    if (process_)
    {
        SetEvent(quitEvent_);
        if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0)
        {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 5000);
        }
        CloseHandle(process_);
        process_ = nullptr;
    }
    ready_ = false;
}

WindowOwnerProcess::~WindowOwnerProcess()
{
    // Stop needs the quit event, so the events are closed only afterwards.
    Stop();
    if (quitEvent_)
        CloseHandle(quitEvent_);
    if (readyEvent_)
        CloseHandle(readyEvent_);
}

// ---- RecordSnapshot

RecordSnapshot::RecordSnapshot()
{
    if (const ProcessRecord* record = GetProcessRecord().Record())
        std::memcpy(&saved_, record, sizeof saved_);
}

RecordSnapshot::~RecordSnapshot()
{
    if (ProcessRecord* record = GetProcessRecord().Record())
        std::memcpy(record, &saved_, sizeof saved_);
}

bool CopyFileTo(const std::wstring& from, const std::wstring& to)
{
    // FALSE allows an existing target file to be replaced.
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

// ---- OwnWindow

OwnWindow::OwnWindow(const wchar_t* className, const wchar_t* title, bool visible, WNDPROC proc)
    : className_(className)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW existing{};
    // A class can be registered only once per module, and several windows of one class may exist
    // at the same time. An existing class keeps the procedure it was registered with.
    if (!GetClassInfoW(instance, className, &existing))
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc ? proc : DefWindowProcW;
        wc.hInstance = instance;
        wc.lpszClassName = className;
        RegisterClassW(&wc);
    }
    window_ = CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                              nullptr, instance, nullptr);
    // Gives this window its own procedure even when the class came from an earlier window. In that
    // case the messages sent during creation still went to the procedure of the class.
    if (window_ && proc)
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
    // SW_SHOWNA shows the window without activating it, so the focus stays where it was.
    if (window_ && visible)
        ShowWindow(window_, SW_SHOWNA);
}

OwnWindow::~OwnWindow()
{
    // DestroyWindow works only on the thread that created the window, so the object must be
    // destroyed on the thread that made it.
    if (window_)
        DestroyWindow(window_);
    // Fails while another window of the class exists; the last one removes it.
    UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
}
} // namespace player_test
