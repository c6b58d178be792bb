#pragma once
// The services of the tools-module stand-in, each a small object that lives
// as long as the DLL.
#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "foundation/ToolsInterface.h"

namespace vntools
{
// Product information of the installed player. Environment variables steer it
// for tests: VN_TOOLS_USERDATA names the user-data folder, and
// VN_TOOLS_PRODUCT_INFO_FAIL makes Initialize fail with its text as the reason
// (the value "(empty)" fails with an empty reason).
class ProductInfo final : public IVnProductInfo
{
public:
    bool Initialize(const wchar_t* productName, BSTR* errorText, int reserved1,
                    int reserved2) override;
    HWND GetRunningMainWindow() override;
    BSTR GetExecutableName() override;
    BSTR GetProductText(int number) override;
    BSTR GetUserDataFolder() override;

    bool IsInitialized() const { return initialized_; }

private:
    bool initialized_ = false;
};

// Named mutexes under the lock names. A thread that holds a lock may take it
// again; it is given back when every Acquire has had its Release.
class NamedLocks final : public IVnNamedLocks
{
public:
    bool Acquire(const wchar_t* name, int timeoutMs, int flag) override;
    void Release(const wchar_t* name) override;
    ~NamedLocks();

private:
    struct Held
    {
        HANDLE mutex = nullptr;
        int count = 0;
    };
    std::mutex lock_;
    std::map<std::pair<DWORD, std::wstring>, Held> held_;
};

class TextService final : public IVnTextService
{
public:
    // Mode 3: case-insensitive substring search; any other mode compares exactly.
    int Find(const wchar_t* text, const wchar_t* pattern, int mode) override;
};

class FileService final : public IVnFileService
{
public:
    bool FolderExists(const wchar_t* path) override;
    bool FileExists(const wchar_t* path) override;
    // True when the path is absolute and its drive root or network share exists.
    bool CheckCreatable(const wchar_t* path) override;
};

// A settings store reads section <store name> of an ini file: the path in
// VN_TOOLS_INI, otherwise "VnTools.ini" beside the DLL. A discarded setting
// reads as absent from then on and is removed from the file.
class SettingsStore final : public IVnSettingsStore
{
public:
    explicit SettingsStore(std::wstring storeName) : storeName_(std::move(storeName)) {}
    BSTR Read(const wchar_t* name, const wchar_t* defaultValue) override;
    void Discard(const wchar_t* name) override;

private:
    std::wstring storeName_;
    std::mutex lock_;
    std::set<std::wstring> discarded_;
};

class ThreadRegistry final : public IVnThreadRegistry
{
public:
    bool ThreadStopped(VnThread* thread) override;
    void ThreadRemoved(VnThread* thread) override;
};

class MessageDispatcher final : public IVnMessageDispatcher
{
public:
    void Dispatch(const MSG& message) override;
};

std::wstring SettingsFilePath();
} // namespace vntools
