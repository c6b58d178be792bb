#include "player/ProcessRecord.h"

#include <cstring>

#include "foundation/LoadedTools.h"
#include "foundation/VnClock.h"
#include "foundation/VnFileName.h"
#include "foundation/VnFileSystem.h"
#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "foundation/VnRegistryKey.h"
#include "player/PlayerContract.h"
#include "foundation/ToolsInterface.h"

namespace
{
constexpr wchar_t kRecordNamePattern[] = L"Vantor Process v%d (%d)";
constexpr wchar_t kInstallPathLine[] = L"Vantor install path (process: %d): %s\r\n";
constexpr wchar_t kPortableAppDataName[] = L"Application Data";
constexpr DWORD kPathUnits = 2080;

// The holder and the lock that guards its creation; module statics, so every
// module that links this code has its own. Made on first use, so that a caller
// from another static initialiser still finds the lock ready; released when
// the module unloads.
struct HolderSlot
{
    HolderSlot() = default;
    ~HolderSlot() { delete holder; }
    HolderSlot(const HolderSlot&) = delete;
    HolderSlot& operator=(const HolderSlot&) = delete;

    VnCriticalSection lock;
    ProcessRecordHolder* holder = nullptr;
};
HolderSlot& Slot()
{
    static HolderSlot slot;
    return slot;
}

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

// The folder of a file's path, with exactly one trailing backslash.
VnString FolderOf(const VnString& path)
{
    VnString folder = VnFileName(path.c_str()).GetFolder();
    EnsureTrailingBackslash(folder);
    return folder;
}

// Does `folder` begin with `prefix` (the length of the prefix, ignoring case)?
bool BeginsWithNoCase(const VnString& folder, const VnString& prefix)
{
    return !folder.IsEmpty() &&
           VnString::CompareNoCaseN(folder.c_str(), prefix.c_str(), prefix.GetLength()) == 0;
}

// The installations listed in the registry, in the order of preference: with
// a preferred name, the installation of that name; otherwise the first one
// that holds the executable or this module, else the one named by the key's
// default value.
VnString FindInstallation(const VnString& preferredName, const VnString& executableFolder,
                          const VnString& moduleFolder)
{
    VnRegistryKey installations;
    if (!installations.Open(HKEY_LOCAL_MACHINE, player_contract::kInstallationsKey, KEY_READ))
        return VnString();
    const VnString defaultName = installations.ReadRegistryValue(nullptr);
    VnString result;
    VnString name;
    for (int index = 0; installations.EnumSubkey(index, name); ++index)
    {
        const VnString subkeyPath =
            VnString::Formatted(L"%s\\%s", player_contract::kInstallationsKey, name);
        VnRegistryKey installation;
        installation.Open(HKEY_LOCAL_MACHINE, subkeyPath.c_str(), KEY_READ);
        const VnString path = installation.ReadRegistryValue(player_contract::kInstallationPathValue);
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
// Whether two folders name the same place as texts: case and trailing
// backslashes aside.
bool SameFolderText(VnString a, VnString b)
{
    EnsureTrailingBackslash(a);
    EnsureTrailingBackslash(b);
    return !a.IsEmpty() && VnString::CompareNoCase(a.c_str(), b.c_str()) == 0;
}
} // namespace

VnString FindRegisteredInstallFolder()
{
    wchar_t path[kPathUnits];
    DWORD length = GetModuleFileNameW(nullptr, path, kPathUnits);
    if (length >= kPathUnits)
        length = 0;
    const VnString executableFolder = length == 0 ? VnString() : FolderOf(VnString(path, static_cast<int>(length)));
    return FindInstallation(VnString(), executableFolder, ::GetModuleFolder());
}

bool IsRegisteredInstallFolder(const VnString& folder)
{
    VnRegistryKey installations;
    if (folder.IsEmpty() || !installations.Open(HKEY_LOCAL_MACHINE, player_contract::kInstallationsKey, KEY_READ))
        return false;
    VnString name;
    for (int index = 0; installations.EnumSubkey(index, name); ++index)
    {
        VnRegistryKey installation;
        const VnString subkeyPath = VnString::Formatted(L"%s\\%s", player_contract::kInstallationsKey, name);
        if (installation.Open(HKEY_LOCAL_MACHINE, subkeyPath.c_str(), KEY_READ) &&
            SameFolderText(installation.ReadRegistryValue(player_contract::kInstallationPathValue), folder))
            return true;
    }
    return false;
}

ProcessRecordHolder::ProcessRecordHolder(const VnString& name) : block_(name, ProcessRecord::kSize) {}

ProcessRecordHolder::~ProcessRecordHolder()
{
    delete ownRecord_;
}

ProcessRecord* ProcessRecordHolder::Record() const
{
    return ownRecord_ != nullptr ? ownRecord_ : static_cast<ProcessRecord*>(block_.GetView());
}

bool ProcessRecordHolder::SharedBlockIsUsable() const
{
    const auto* record = static_cast<const ProcessRecord*>(block_.GetView());
    if (record == nullptr)
        return false;
    if (record->initialised == 0)
        return true;
    // The completion value is stored last, with a barrier: once it is seen,
    // the rest is in place. While it is still 0 another module of the
    // process may be in the middle of filling the record in (it marks the
    // record first): that is waited for, briefly, before the block is
    // judged, so that the two modules go on sharing one record. Any other
    // value than 0 or the finished one is no record of the family.
    volatile LONG* completionField = &const_cast<ProcessRecord*>(record)->completion;
    LONG completion = InterlockedCompareExchange(completionField, 0, 0);
    const int64_t deadline = GetTimeMilliseconds() + kFillWaitMs;
    while (completion == 0 && GetTimeMilliseconds() < deadline)
    {
        Sleep(1);
        completion = InterlockedCompareExchange(completionField, 0, 0);
    }
    MemoryBarrier();
    return completion == ProcessRecord::kCompletionValue && record->fixedValue == ProcessRecord::kFixedValue;
}

void ProcessRecordHolder::UseOwnRecord()
{
    if (ownRecord_ == nullptr)
        ownRecord_ = new ProcessRecord{};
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

bool ProcessRecordHolder::StoredInstallFolder(VnString& folder) const
{
    VnCriticalSectionGuard guard(storedLock_);
    folder = storedFolder_;
    return folderStored_;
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
    // One aligned 32-bit read: other modules may store it at any time. A
    // 64-bit module widens it with sign extension, as window handles are
    // passed between 32-bit and 64-bit processes.
    return record ? reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(
                        *static_cast<const volatile uint32_t*>(&record->mainWindow))))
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
        FileExists(executableFolder + player_contract::kPortableMarker, true))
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
    {
        // What the field now holds, as this module wrote it.
        VnCriticalSectionGuard guard(storedLock_);
        storedFolder_ = stored.Left(ProcessRecord::kMaxTextLength);
        folderStored_ = true;
    }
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
    HolderSlot& slot = Slot();
    VnCriticalSectionGuard guard(slot.lock);
    if (!slot.holder)
    {
        const VnString name = VnString::Formatted(kRecordNamePattern, ProcessRecord::kVersion,
                                                  GetCurrentProcessId());
        ProcessRecordHolder* holder = new ProcessRecordHolder(name);
        if (!holder->SharedBlockIsUsable())
        {
            OutputDebugStringW(L"Vantor process record: the shared block is unusable; a record of this module's own is used");
            holder->UseOwnRecord();
        }
        const ProcessRecord* record = holder->Record();
        holder->initialisedHere_ = record && record->initialised == 0;
        // Stored before the record is filled in: a call back into this
        // function during initialisation (the tools module being told that
        // the folders changed) finds this holder instead of making another.
        slot.holder = holder;
        if (holder->initialisedHere_)
            InitProcessRecord(*holder);
    }
    return *slot.holder;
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
