#pragma once
// Real peers for the discovery tests: scratch folders, the installations key,
// a tools module stood in by the test, and a helper process that owns windows.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/VnString.h"
#include "player/ProcessRecord.h"
#include "foundation/ToolsInterface.h"

namespace player_test
{
inline std::wstring W(const VnString& text)
{
    return text.c_str();
}

// This test executable's folder, with a trailing backslash.
std::wstring BinFolder();
// A helper built next to this executable.
std::wstring HelperPath(const wchar_t* fileName);
std::wstring ParentFolder(const std::wstring& folder);
std::wstring Lowered(std::wstring text);
std::wstring Uppered(std::wstring text);

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchFolder
{
public:
    explicit ScratchFolder(const wchar_t* tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // With a trailing backslash.
    const std::wstring& Path() const { return path_; }
    // Creates a subfolder (and its parents); returns it with a trailing backslash.
    std::wstring MakeFolder(const std::wstring& relative) const;

private:
    std::wstring path_;
};

bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool ReadFileBytes(const std::wstring& path, std::string& bytes);
// Polls until the file exists (at most `timeoutMs`).
bool WaitForFile(const std::wstring& path, DWORD timeoutMs);
// "key=value" lines of a UTF-8 file; values converted to wide text.
std::map<std::string, std::wstring> ReadKeyValues(const std::wstring& path);
// Waits until the process has ended; true when it has (or was already gone).
bool WaitForProcessExit(DWORD processId, DWORD timeoutMs);

// Runs a program with arguments and waits for it to end; returns its exit code
// or -1 when it could not be started or did not end in time (then it is killed).
int RunAndWait(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs);

// Runs a program as a debuggee and collects what it writes to the debugger
// output, line by line as written. Returns its exit code, or -1 when it could
// not be started or did not end in time (then it is killed). `processId`
// receives its id.
int RunCollectingDebugOutput(const std::wstring& program, const std::wstring& arguments,
                             DWORD timeoutMs, std::vector<std::wstring>& output, DWORD& processId);

// HKLM\Software\Vantor\Orbis\Installations for one test: an installations key
// already present is moved aside and put back at the end; what the test
// creates is deleted, including parent keys that did not exist before.
class ScopedInstallations
{
public:
    ScopedInstallations();
    ~ScopedInstallations();
    ScopedInstallations(const ScopedInstallations&) = delete;
    ScopedInstallations& operator=(const ScopedInstallations&) = delete;

    bool Ok() const { return ok_; }
    // An installation subkey with its "Path" value (none when `path` is null).
    void Add(const std::wstring& name, const wchar_t* path);
    void Add(const std::wstring& name, const std::wstring& path) { Add(name, path.c_str()); }
    // The key's default value: the default installation's name.
    void SetDefault(const std::wstring& name);
    // Deletes the whole installations key (no installations at all).
    void RemoveKey();
    // An empty installations key again.
    void Reset();
    // Subkey names in the order the registry enumerates them.
    std::vector<std::wstring> EnumerationOrder() const;

private:
    bool ok_ = false;
    bool createdVantor_ = false;
    bool createdOrbis_ = false;
    bool backedUp_ = false;
    std::wstring backupPath_;
};

// A tools module stood in by the test: published on construction, withdrawn
// on destruction. Its text service is a case-insensitive substring search that
// answers only mode 3 (any other mode finds nothing).
class TestTools final : public IVnTools, IVnTextService, IVnProductInfo, IVnMessageDispatcher, IVnLogger
{
public:
    TestTools();
    ~TestTools();
    TestTools(const TestTools&) = delete;
    TestTools& operator=(const TestTools&) = delete;

    // Product information is offered only after this (null: withdrawn again).
    void SetProductExecutable(const wchar_t* name);
    void OfferTextService(bool offer) { offerText_ = offer; }
    void OfferDispatcher(bool offer) { offerDispatcher_ = offer; }
    void OfferLogger(bool offer) { offerLogger_ = offer; }

    // One line the logger was given, its arguments filled in ("%s", "%d").
    struct LogLine
    {
        std::wstring category;
        std::wstring text;
    };
    std::vector<LogLine> logLines;

    int foldersChanged = 0;
    int executableNameReads = 0;
    std::vector<MSG> dispatched;
    std::vector<int> findModes;

    // IVnTools
    void Attach(unsigned char, HINSTANCE) override {}
    void Detach(unsigned char, HINSTANCE) override {}
    void NotifyUnloading(HINSTANCE) override {}
    void FinishInitialization(int) override {}
    void FoldersChanged() override { ++foldersChanged; }
    IVnProductInfo* GetProductInfo(bool create) override;
    IVnLogger* GetLogger() override;
    IVnNamedLocks* GetNamedLocks() override { return nullptr; }
    IVnTextService* GetTextService() override;
    IVnFileService* GetFileService() override { return nullptr; }
    IVnSettingsStore* GetSettingsStore(const wchar_t*) override { return nullptr; }
    IVnThreadRegistry* GetThreadRegistry() override { return nullptr; }
    IVnMessageDispatcher* GetMessageDispatcher() override;

    // IVnTextService
    int Find(const wchar_t* text, const wchar_t* pattern, int mode) override;

    // IVnProductInfo
    bool Initialize(const wchar_t*, BSTR*, int, int) override { return true; }
    HWND GetRunningMainWindow() override { return nullptr; }
    BSTR GetExecutableName() override;
    BSTR GetProductText(int) override { return nullptr; }
    BSTR GetUserDataFolder() override { return nullptr; }

    // IVnMessageDispatcher
    void Dispatch(const MSG& message) override { dispatched.push_back(message); }

    // IVnLogger
    void WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern,
                        const FormatArg* args, int count) override;
    void WriteNarrow(int level, const wchar_t* name, const char* pattern, const FormatArg* args,
                     int count) override;

private:
    bool offerText_ = true;
    bool offerDispatcher_ = false;
    bool offerProduct_ = false;
    bool offerLogger_ = false;
    std::wstring executableName_;
};

// The helper process that owns top-level windows. Each window is
// "class|title|visible". The process is told to exit (and, failing that,
// terminated) when this object goes.
class WindowOwnerProcess
{
public:
    explicit WindowOwnerProcess(const std::vector<std::wstring>& windows,
                                const std::wstring& program = HelperPath(L"test_window_owner.exe"));
    ~WindowOwnerProcess();
    WindowOwnerProcess(const WindowOwnerProcess&) = delete;
    WindowOwnerProcess& operator=(const WindowOwnerProcess&) = delete;

    // True once every window exists.
    bool Ready() const { return ready_; }
    DWORD ProcessId() const { return processId_; }
    // Ends the process now (for tests of a window whose owner has gone).
    void Stop();

private:
    HANDLE readyEvent_ = nullptr;
    HANDLE quitEvent_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD processId_ = 0;
    bool ready_ = false;
};

// Keeps this process's record as it was: the bytes are put back at the end.
class RecordSnapshot
{
public:
    RecordSnapshot();
    ~RecordSnapshot();
    RecordSnapshot(const RecordSnapshot&) = delete;
    RecordSnapshot& operator=(const RecordSnapshot&) = delete;
    // The saved bytes, to compare with.
    const ProcessRecord& Saved() const { return saved_; }

private:
    ProcessRecord saved_{};
};

// Copies a file; false when it could not be copied.
bool CopyFileTo(const std::wstring& from, const std::wstring& to);

// A top-level window of this process on the calling thread, destroyed with the object.
class OwnWindow
{
public:
    OwnWindow(const wchar_t* className, const wchar_t* title, bool visible, WNDPROC proc = nullptr);
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    HWND Handle() const { return window_; }

private:
    std::wstring className_;
    HWND window_ = nullptr;
};
} // namespace player_test
