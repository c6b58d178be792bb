#pragma once
// The interface of the player's tools module, a sibling DLL installed with the
// player. Nothing on the driver's audio road loads it: inside an ASIO host it
// is absent and every user works without it. The module exports one entry
// point, "GetVnToolsDLL", which takes the interface version and returns the
// interface (or null). Both sides are built with the same compiler, so the
// tables are plain C++ virtual tables.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "foundation/FormatArg.h"

class VnThread;

namespace tools_interface
{
inline constexpr char kEntryPointName[] = "GetVnToolsDLL";
inline constexpr unsigned long kInterfaceVersion = 200048; // 0x30D70
// Mode of the text service's find that every caller uses: a case-insensitive
// substring search.
inline constexpr int kFindMode = 3;
// Name of the settings store that holds the temporary-location setting.
inline constexpr wchar_t kPropertiesStore[] = L"Properties";
} // namespace tools_interface

// Logger: every log line of the system goes here and nowhere else.
struct IVnLogger
{
    // Formatted write: the pattern is filled from `count` typed records.
    virtual void WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern,
                                const FormatArg* args, int count) = 0;
    // Narrow write: a UTF-8 pattern under a narrow scope name (timed scopes).
    virtual void WriteNarrow(int level, const wchar_t* name, const char* pattern,
                             const FormatArg* args, int count) = 0;

protected:
    ~IVnLogger() = default;
};

// Product information of the installed player.
struct IVnProductInfo
{
    // Prepares the object. On failure `errorText` (an allocated system string
    // owned by the caller) receives the reason.
    virtual bool Initialize(const wchar_t* productName, BSTR* errorText, int reserved1,
                            int reserved2) = 0;
    // The player's running main window, or null when the player is not running.
    virtual HWND GetRunningMainWindow() = 0;
    // The player's executable file name; an allocated system string the caller frees.
    virtual BSTR GetExecutableName() = 0;
    // A product text by number (4: the command channel's base name); allocated, caller frees.
    virtual BSTR GetProductText(int number) = 0;
    // The program's user-data folder; allocated, caller frees.
    virtual BSTR GetUserDataFolder() = 0;

protected:
    ~IVnProductInfo() = default;
};

// Locks shared by every process that uses the same name.
struct IVnNamedLocks
{
    // timeoutMs -1 waits without limit; `flag` is always 1.
    virtual bool Acquire(const wchar_t* name, int timeoutMs, int flag) = 0;
    virtual void Release(const wchar_t* name) = 0;

protected:
    ~IVnNamedLocks() = default;
};

struct IVnTextService
{
    // Index of the first occurrence of `pattern` in `text`, or -1.
    virtual int Find(const wchar_t* text, const wchar_t* pattern, int mode) = 0;

protected:
    ~IVnTextService() = default;
};

struct IVnFileService
{
    virtual bool FolderExists(const wchar_t* path) = 0;
    virtual bool FileExists(const wchar_t* path) = 0;
    // Whether a folder may be created at `path` (its drive or share is usable).
    virtual bool CheckCreatable(const wchar_t* path) = 0;

protected:
    ~IVnFileService() = default;
};

// A named settings store ("Properties").
struct IVnSettingsStore
{
    // The setting's text, or `defaultValue` when absent; allocated, caller frees.
    virtual BSTR Read(const wchar_t* name, const wchar_t* defaultValue) = 0;
    // Forgets the setting.
    virtual void Discard(const wchar_t* name) = 0;

protected:
    ~IVnSettingsStore() = default;
};

struct IVnThreadRegistry
{
    // A worker thread has been stopped; the result is handed back to the thread.
    virtual bool ThreadStopped(VnThread* thread) = 0;
    // The thread object no longer needs to be known.
    virtual void ThreadRemoved(VnThread* thread) = 0;

protected:
    ~IVnThreadRegistry() = default;
};

struct IVnMessageDispatcher
{
    // Dispatches one retrieved window message.
    virtual void Dispatch(const MSG& message) = 0;

protected:
    ~IVnMessageDispatcher() = default;
};

// The module's interface. Service getters return null when the module does not
// offer that service; the objects belong to the module and live until it unloads.
struct IVnTools
{
    virtual void Attach(unsigned char flag, HINSTANCE caller) = 0;
    virtual void Detach(unsigned char flag, HINSTANCE caller) = 0;
    virtual void NotifyUnloading(HINSTANCE caller) = 0;
    virtual void FinishInitialization(int value) = 0;
    virtual void FoldersChanged() = 0;

    // The product information; with `create` false only an existing object is returned.
    virtual IVnProductInfo* GetProductInfo(bool create) = 0;
    virtual IVnLogger* GetLogger() = 0;
    virtual IVnNamedLocks* GetNamedLocks() = 0;
    virtual IVnTextService* GetTextService() = 0;
    virtual IVnFileService* GetFileService() = 0;
    virtual IVnSettingsStore* GetSettingsStore(const wchar_t* storeName) = 0;
    virtual IVnThreadRegistry* GetThreadRegistry() = 0;
    virtual IVnMessageDispatcher* GetMessageDispatcher() = 0;

protected:
    ~IVnTools() = default;
};

// Signature of the exported entry point "GetVnToolsDLL".
extern "C" typedef IVnTools* (__cdecl* GetVnToolsDllProc)(unsigned long version);
