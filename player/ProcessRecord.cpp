#include "player/ProcessRecord.h"

#include <cstring>

#include "foundation/LoadedTools.h"
#include "foundation/VnFolders.h"
#include "player/PlayerContract.h"
#include "player/ToolsInterface.h"

namespace
{
constexpr wchar_t kRecordNamePattern[] = L"Vantor Process v%d (%d)";
constexpr wchar_t kInstallPathLine[] = L"Vantor install path (process: %d): %s\r\n";
constexpr wchar_t kPortableAppDataName[] = L"Application Data";
constexpr DWORD kPathUnits = 2080;
// Subkey names of the installations key are at most 255 characters.
constexpr DWORD kSubkeyUnits = 256;

// The holder and the lock that guards its creation; both are module statics,
// so every module that links this code has its own.
struct HolderSlot
{
    HolderSlot() { InitializeCriticalSection(&lock); }
    ~HolderSlot()
    {
        delete holder;
        DeleteCriticalSection(&lock);
    }
    HolderSlot(const HolderSlot&) = delete;
    HolderSlot& operator=(const HolderSlot&) = delete;

    CRITICAL_SECTION lock;
    ProcessRecordHolder* holder = nullptr;
};
HolderSlot g_slot;

class LockGuard
{
public:
    explicit LockGuard(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
    ~LockGuard() { LeaveCriticalSection(&lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CRITICAL_SECTION& lock_;
};

// Writes at most 259 characters and zero-fills the rest of the field, so the
// last unit is always zero.
void StoreText(wchar_t (&field)[ProcessRecord::kTextUnits], const wchar_t* text, int length)
{
    if (length > ProcessRecord::kMaxTextLength)
        length = ProcessRecord::kMaxTextLength;
    if (length < 0)
        length = 0;
    std::memcpy(field, text, static_cast<size_t>(length) * sizeof(wchar_t));
    std::memset(field + length, 0,
                static_cast<size_t>(ProcessRecord::kTextUnits - length) * sizeof(wchar_t));
}

void StoreText(wchar_t (&field)[ProcessRecord::kTextUnits], const VnString& text)
{
    StoreText(field, text.c_str(), text.GetLength());
}

// Another module wrote the field: never read past it, terminated or not.
VnString ReadText(const wchar_t (&field)[ProcessRecord::kTextUnits])
{
    int length = 0;
    while (length < ProcessRecord::kTextUnits && field[length] != 0)
        ++length;
    return VnString(field, length);
}

// The folder part of a path, with exactly one trailing backslash; empty when
// the path has no folder.
VnString FolderOf(const VnString& path)
{
    int cut = path.GetLength();
    while (cut > 0 && path[cut - 1] != L'\\' && path[cut - 1] != L'/')
        --cut;
    VnString folder = path.Left(cut);
    EnsureTrailingBackslash(folder);
    return folder;
}

bool PlainFileExists(const VnString& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Does `folder` begin with `prefix` (the length of the prefix, ignoring case)?
bool BeginsWithNoCase(const VnString& folder, const VnString& prefix)
{
    return !folder.IsEmpty() &&
           VnString::CompareNoCaseN(folder.c_str(), prefix.c_str(), prefix.GetLength()) == 0;
}

class RegistryKey
{
public:
    RegistryKey(HKEY parent, const wchar_t* path)
    {
        if (RegOpenKeyExW(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey()
    {
        if (key_)
            RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool IsOpen() const { return key_ != nullptr; }

    // The value as text (REG_SZ or REG_EXPAND_SZ, not expanded); empty when
    // absent or of another type. A null name reads the default value.
    VnString ReadText(const wchar_t* valueName) const
    {
        if (!key_)
            return VnString();
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key_, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
            return VnString();
        // The data need not be terminated: one unit more than it fills.
        const DWORD units = (size + 1) / 2 + 1;
        VnString text;
        wchar_t* buffer = text.GetBuffer(static_cast<int>(units), true, false);
        DWORD read = units * sizeof(wchar_t);
        if (RegQueryValueExW(key_, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                             &read) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
        {
            text.ReleaseBuffer(0);
            return VnString();
        }
        buffer[(read + 1) / 2] = 0;
        text.ReleaseBuffer(-1);
        return text;
    }

    // The name of the subkey at `index`; false when there is none.
    bool EnumSubkey(DWORD index, VnString& name) const
    {
        name.Empty();
        if (!key_)
            return false;
        wchar_t buffer[kSubkeyUnits];
        if (RegEnumKeyW(key_, index, buffer, kSubkeyUnits - 1) != ERROR_SUCCESS)
            return false;
        buffer[kSubkeyUnits - 1] = 0;
        name = buffer;
        return true;
    }

private:
    HKEY key_ = nullptr;
};

// The installations listed in the registry, in the order of preference: with
// a preferred name, the installation of that name; otherwise the first one
// that holds the executable, else the first that holds this module, else the
// one named by the key's default value.
VnString FindInstallation(const VnString& preferredName, const VnString& executableFolder,
                          const VnString& moduleFolder)
{
    const RegistryKey installations(HKEY_LOCAL_MACHINE, player_contract::kInstallationsKey);
    if (!installations.IsOpen())
        return VnString();
    const VnString defaultName = installations.ReadText(nullptr);
    VnString result;
    VnString name;
    for (DWORD index = 0; installations.EnumSubkey(index, name); ++index)
    {
        const VnString subkeyPath =
            VnString::Formatted(L"%s\\%s", player_contract::kInstallationsKey, name);
        const VnString path =
            RegistryKey(HKEY_LOCAL_MACHINE, subkeyPath.c_str()).ReadText(player_contract::kInstallationPathValue);
        if (path.IsEmpty())
            continue;
        if (!preferredName.IsEmpty())
        {
            if (name == preferredName)
                return path;
            continue;
        }
        if (BeginsWithNoCase(executableFolder, path) || BeginsWithNoCase(moduleFolder, path))
            return path;
        if (name == defaultName)
            result = path;
    }
    return result;
}
} // namespace

ProcessRecordHolder::ProcessRecordHolder(const VnString& name) : block_(name, ProcessRecord::kSize) {}

ProcessRecord* ProcessRecordHolder::Record() const
{
    return static_cast<ProcessRecord*>(block_.GetView());
}

VnString ProcessRecordHolder::GetExecutablePath() const
{
    const ProcessRecord* record = Record();
    return record ? ReadText(record->executablePath) : VnString();
}

VnString ProcessRecordHolder::GetInstallFolder() const
{
    const ProcessRecord* record = Record();
    return record ? ReadText(record->installFolder) : VnString();
}

VnString ProcessRecordHolder::GetModuleFolder() const
{
    const ProcessRecord* record = Record();
    return record ? ReadText(record->moduleFolder) : VnString();
}

VnString ProcessRecordHolder::GetAppDataFolder() const
{
    const ProcessRecord* record = Record();
    return record ? ReadText(record->appDataFolder) : VnString();
}

bool ProcessRecordHolder::IsPortable() const
{
    const ProcessRecord* record = Record();
    return record && record->portable != 0;
}

HWND ProcessRecordHolder::GetMainWindow() const
{
    const ProcessRecord* record = Record();
    // One aligned 32-bit read: other modules may store it at any time.
    return record ? reinterpret_cast<HWND>(static_cast<uintptr_t>(
                        *static_cast<const volatile uint32_t*>(&record->mainWindow)))
                  : nullptr;
}

void ProcessRecordHolder::LocateInstallFolder(const VnString& preferredName, bool copies,
                                              bool onlyIfInitialisedHere)
{
    const VnString moduleFolder = ::GetModuleFolder();
    const VnString executablePath = GetExecutablePath();
    const VnString executableFolder = executablePath.IsEmpty() ? VnString() : FolderOf(executablePath);

    VnString folder;
    if (!executableFolder.IsEmpty() &&
        PlainFileExists(executableFolder + player_contract::kPortableMarker))
    {
        folder = executableFolder;
        // The flag belongs with the folder: a module that may not store the
        // folder does not set it either.
        ProcessRecord* record = Record();
        if (record && (!onlyIfInitialisedHere || initialisedHere_))
            record->portable = 1;
    }
    else
    {
        folder = FindInstallation(preferredName, executableFolder, moduleFolder);
    }
    SetInstallFolder(folder, copies, onlyIfInitialisedHere);
}

void ProcessRecordHolder::SetInstallFolder(const VnString& folder, bool copies,
                                           bool onlyIfInitialisedHere)
{
    if (onlyIfInitialisedHere && !initialisedHere_)
        return;
    ProcessRecord* record = Record();
    if (!record)
        return;
    VnString stored = folder;
    EnsureTrailingBackslash(stored);
    StoreText(record->installFolder, stored);
    if (copies)
    {
        StoreText(record->installFolderCopy, stored);
        StoreText(record->moduleFolder, stored);
    }
    if (IVnTools* tools = VnLoadedTools())
        tools->FoldersChanged();
    const VnString line = VnString::Formatted(kInstallPathLine, GetCurrentProcessId(),
                                              ReadText(record->installFolder));
    OutputDebugStringW(line.c_str());
}

void ProcessRecordHolder::InitAppDataFolder()
{
    VnString folder;
    if (IsPortable())
    {
        folder = GetInstallFolder();
        EnsureTrailingBackslash(folder);
        folder += kPortableAppDataName;
    }
    else
    {
        folder = ::GetAppDataFolder();
    }
    SetAppDataFolder(folder);
}

void ProcessRecordHolder::SetAppDataFolder(const VnString& folder)
{
    ProcessRecord* record = Record();
    if (!record)
        return;
    VnString stored = folder;
    EnsureTrailingBackslash(stored);
    StoreText(record->appDataFolder, stored);
}

ProcessRecordHolder& GetProcessRecord()
{
    LockGuard guard(g_slot.lock);
    if (!g_slot.holder)
    {
        const VnString name = VnString::Formatted(kRecordNamePattern, ProcessRecord::kVersion,
                                                  GetCurrentProcessId());
        ProcessRecordHolder* holder = new ProcessRecordHolder(name);
        const ProcessRecord* record = holder->Record();
        holder->initialisedHere_ = record && record->initialised == 0;
        // Stored before the record is filled in: a call back into this
        // function during initialisation (the tools module being told that
        // the folders changed) finds this holder instead of making another.
        g_slot.holder = holder;
        if (holder->initialisedHere_)
            InitProcessRecord(*holder);
    }
    return *g_slot.holder;
}

void InitProcessRecord(ProcessRecordHolder& holder)
{
    ProcessRecord* record = holder.Record();
    if (!record)
        return;
    std::memset(reinterpret_cast<uint8_t*>(record) + 1, 0, ProcessRecord::kSize - 1);
    record->initialised = 1;

    wchar_t path[kPathUnits];
    DWORD length = GetModuleFileNameW(nullptr, path, kPathUnits);
    if (length >= kPathUnits)
        length = 0;
    StoreText(record->executablePath, path, static_cast<int>(length));

    holder.LocateInstallFolder(VnString(), true, false);
    record->fixedValue = ProcessRecord::kFixedValue;
    record->mainThreadId = GetCurrentThreadId();
    holder.InitAppDataFolder();
    record->unsetValue1 = ProcessRecord::kUnsetValue;
    record->unsetValue2 = ProcessRecord::kUnsetValue;
    InterlockedExchange(&record->completion, ProcessRecord::kCompletionValue);
}

void LocateInstallFolder(const VnString& preferredName, bool copies, bool onlyIfInitialisedHere)
{
    GetProcessRecord().LocateInstallFolder(preferredName, copies, onlyIfInitialisedHere);
}

void SetInstallFolder(const VnString& folder, bool copies, bool onlyIfInitialisedHere)
{
    GetProcessRecord().SetInstallFolder(folder, copies, onlyIfInitialisedHere);
}

void InitAppDataFolder()
{
    GetProcessRecord().InitAppDataFolder();
}

void SetAppDataFolder(const VnString& folder)
{
    GetProcessRecord().SetAppDataFolder(folder);
}
