/*
 * Sets up and undoes the surroundings of a driver test: install folder, environment variables,
 * running players, the player's pipe name and a scratch folder with a recorder in the player's
 * place. The scope types save a value in the constructor and put it back in the destructor, so
 * nested ones must end in reverse order. SquatterPipe serves its pipe on its own thread, while
 * RecorderInstall reads launches back from a text file.
 */
#include "tests/driver/StreamingTestSupport.h"

#include "foundation/VnString.h"
#include "player/PlayerContract.h"
#include "player/ProcessRecord.h"

#include <vector>

namespace streaming_test
{
namespace
{
constexpr wchar_t kRecorderProgram[] = L"driver_launch_recorder.exe";
constexpr wchar_t kLaunchesFile[] = L"launches.txt";

std::wstring TrimBackslash(std::wstring folder)
{
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    return folder;
}

// Makes only the name, not the folder. The process id separates test processes running at once,
// and the counter separates calls within one: the first ends in -1, the second in -2.
std::wstring ScratchName()
{
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    return TrimBackslash(std::wstring(temp, length)) + L"\\driver-test-" + std::to_wstring(GetCurrentProcessId()) +
           L"-" + std::to_wstring(++counter);
}

void DeleteFlatFolder(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE)
    {
        do
        {
            // Passes over "." and ".." but also real subfolders; one of those keeps the folder in
            // place, because RemoveDirectoryW removes only an empty one.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                DeleteFileW((folder + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        // Closed before the removal, since an open search handle can hold the folder.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

BOOL CALLBACK CollectPlayerWindows(HWND window, LPARAM list)
{
    wchar_t name[64];
    if (GetClassNameW(window, name, 64) > 0 && lstrcmpW(name, player_contract::kMainWindowClass) == 0)
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    // TRUE continues the enumeration, so the windows of several players are all collected.
    return TRUE;
}

std::vector<HWND> PlayerWindows()
{
    std::vector<HWND> windows;
    EnumWindows(CollectPlayerWindows, reinterpret_cast<LPARAM>(&windows));
    return windows;
}
} // namespace

std::wstring TestFolder()
{
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    return path.substr(0, path.find_last_of(L'\\'));
}

InstallFolderScope::InstallFolderScope(const std::wstring& folder)
{
    // Read before the next line replaces it; the destructor needs the old folder.
    previous_ = GetProcessRecord().GetInstallFolder().c_str();
    GetProcessRecord().SetInstallFolder(VnString(folder.c_str()), false, false);
}

InstallFolderScope::~InstallFolderScope()
{
    GetProcessRecord().SetInstallFolder(VnString(previous_.c_str()), false, false);
}

EnvironmentScope::EnvironmentScope(const wchar_t* name, const std::wstring& value) : name_(name)
{
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    // A length of 0 means unset or empty, and 4096 or more is the size the value would need, so
    // only lengths from 1 to 4095 have their text in the buffer.
    hadValue_ = length > 0 && length < 4096;
    if (hadValue_)
        previous_.assign(buffer, length);
    // An empty value removes the variable rather than setting it to an empty string.
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

EnvironmentScope::~EnvironmentScope()
{
    SetEnvironmentVariableW(name_.c_str(), hadValue_ ? previous_.c_str() : nullptr);
}

// Looks at one matching window only; 0 means there is none.
DWORD PlayerWindowProcessId()
{
    HWND window = FindWindowW(player_contract::kMainWindowClass, nullptr);
    DWORD processId = 0;
    if (window != nullptr)
        GetWindowThreadProcessId(window, &processId);
    return processId;
}

int EndPlayersByWindow()
{
    int ended = 0;
    for (HWND window : PlayerWindows())
    {
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        // A window of the test's own process is passed over, or the test would end itself.
        if (processId == 0 || processId == GetCurrentProcessId())
            continue;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
        if (process == nullptr)
            continue;
        if (TerminateProcess(process, 99))
            ++ended;
        // TerminateProcess only begins the ending, so this waits up to 10 seconds for the process
        // to be gone.
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    // The window goes with its process; give the window list a moment.
    for (int i = 0; i < 200 && !PlayerWindows().empty(); ++i)
        Sleep(10);
    return ended;
}

SquatterPipe::SquatterPipe()
{
    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + player_contract::kAudioInputServerName;
    // One instance at most, so the name stays taken while this handle is open. Overlapped mode
    // lets Serve wait for the client and for stop_ together.
    pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (Created())
        thread_ = std::thread(&SquatterPipe::Serve, this);
}

SquatterPipe::~SquatterPipe()
{
    // The thread uses all three handles, so it is told to stop and joined before they close.
    SetEvent(stop_);
    if (thread_.joinable())
        thread_.join();
    if (Created())
        CloseHandle(pipe_);
    CloseHandle(stop_);
    CloseHandle(gone_);
}

// The event is manual-reset and stays set, so a call made after the client left returns true at
// once.
bool SquatterPipe::WaitClientGone(DWORD timeoutMs) { return WaitForSingleObject(gone_, timeoutMs) == WAIT_OBJECT_0; }

void SquatterPipe::Serve()
{
    HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Waits for a pending operation or the stop; false when stopped or failed.
    auto complete = [&](OVERLAPPED& overlapped, DWORD& bytes) {
        // io comes first because the lowest signalled index is reported: an operation that
        // finished just as the stop came still counts.
        HANDLE waits[2] = {io, stop_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
        {
            CancelIoEx(pipe_, &overlapped);
            // Waits for the cancelled operation to end, because the system may write to the
            // OVERLAPPED and the buffer until then, and both are locals of Serve.
            GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE) || GetLastError() == ERROR_MORE_DATA;
    };
    OVERLAPPED overlapped{};
    overlapped.hEvent = io;
    DWORD bytes = 0;
    bool connected = ConnectNamedPipe(pipe_, &overlapped) != FALSE;
    if (!connected)
    {
        const DWORD error = GetLastError();
        // A client may already have come (PIPE_CONNECTED), or come and gone
        // (NO_DATA), before this thread listened.
        connected = error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA ||
                    (error == ERROR_IO_PENDING && complete(overlapped, bytes));
    }
    if (connected)
    {
        connected_ = true;
        std::vector<char> buffer(65536);
        for (;;)
        {
            OVERLAPPED read{};
            read.hEvent = io;
            ResetEvent(io);
            bytes = 0;
            if (ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes, &read))
            {
                received_ += bytes;
                continue;
            }
            const DWORD error = GetLastError();
            // ERROR_MORE_DATA means a message larger than the buffer, not a failure. A message of
            // 100000 bytes adds 65536 to received_, then 34464 from the next read. Other errors,
            // such as the client closing its end, finish the loop, as does the stop.
            if ((error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) || !complete(read, bytes))
                break;
            received_ += bytes;
        }
        SetEvent(gone_);
    }
    CloseHandle(io);
}

RecorderInstall::RecorderInstall() : folder_(ScratchName())
{
    if (!CreateDirectoryW(folder_.c_str(), nullptr))
        return;
    const std::wstring source = TestFolder() + L"\\" + kRecorderProgram;
    const std::wstring target = folder_ + L"\\" + player_contract::kExecutableName;
    // Under the player's executable name, the recorder is what starts when the player is launched
    // from this folder. ready_ is set only if both the folder and the copy were made.
    ready_ = CopyFileW(source.c_str(), target.c_str(), TRUE) != FALSE;
}

RecorderInstall::~RecorderInstall() { DeleteFlatFolder(folder_); }

std::string RecorderInstall::Launches() const
{
    // Sharing for writing lets the file be read while a recorder still has it open. A file that
    // does not exist yet gives an empty string, hence a launch count of 0.
    HANDLE file = CreateFileW((folder_ + L"\\" + kLaunchesFile).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

int RecorderInstall::LaunchCount() const
{
    const std::string text = Launches();
    int count = 0;
    // Counts line ends, so a last line still without its newline is left out: "a\nb" gives 1.
    for (char c : text)
        count += c == '\n' ? 1 : 0;
    return count;
}
} // namespace streaming_test
