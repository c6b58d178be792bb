#pragma once
// The per-process record shared by every module of the product family that is
// loaded into one process. The first module that opens it fills it in; all
// later users only read it (the main-window field excepted, which other
// modules may store).
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "foundation/VnHandles.h"
#include "foundation/VnString.h"
#include "foundation/VnSharedMemory.h"

// Layout of the shared block, 3176 bytes. Other modules of the family map the
// same bytes, so every offset is fixed. Texts are zero-terminated UTF-16 in
// fixed fields of 260 units whose last unit is always zero; folders end in
// exactly one backslash.
struct ProcessRecord
{
    static constexpr int kVersion = 32;
    static constexpr uint32_t kSize = 3176;
    static constexpr int kTextUnits = 260;
    static constexpr int kMaxTextLength = kTextUnits - 1;
    static constexpr uint32_t kFixedValue = 0x80000001u;
    static constexpr int32_t kUnsetValue = -1;
    // Written last: readers in other modules take it as "filled in completely".
    static constexpr LONG kCompletionValue = 99;

    uint8_t initialised;                    // 0x000: 0 until a module fills the record in
    uint8_t reserved001;                    // 0x001
    wchar_t executablePath[kTextUnits];     // 0x002: the process's main executable
    uint8_t reserved20A[2];                 // 0x20A
    wchar_t installFolder[kTextUnits];      // 0x20C: the player's install folder
    uint8_t reserved414[2];                 // 0x414
    wchar_t installFolderCopy[kTextUnits];  // 0x416: read by other modules only
    uint8_t reserved61E[2];                 // 0x61E
    wchar_t moduleFolder[kTextUnits];       // 0x620: where product modules are loaded from
    uint8_t reserved828[2];                 // 0x828
    wchar_t appDataFolder[kTextUnits];      // 0x82A
    uint8_t reservedA32[6];                 // 0xA32
    uint32_t mainThreadId;                  // 0xA38: the thread that filled the record in
    uint32_t fixedValue;                    // 0xA3C: kFixedValue
    uint8_t portable;                       // 0xA40: 1 when "Portable.dat" decided the install folder
    uint8_t reservedA41[527];               // 0xA41
    uint32_t mainWindow;                    // 0xC50: a window handle other modules may store
    uint32_t reservedC54;                   // 0xC54
    int32_t unsetValue1;                    // 0xC58: kUnsetValue
    int32_t unsetValue2;                    // 0xC5C: kUnsetValue
    volatile LONG completion;               // 0xC60: kCompletionValue, stored last
    uint32_t reservedC64;                   // 0xC64
};

static_assert(sizeof(ProcessRecord) == ProcessRecord::kSize, "process record is 3176 bytes");
static_assert(offsetof(ProcessRecord, initialised) == 0x000);
static_assert(offsetof(ProcessRecord, reserved001) == 0x001);
static_assert(offsetof(ProcessRecord, executablePath) == 0x002);
static_assert(offsetof(ProcessRecord, reserved20A) == 0x20A);
static_assert(offsetof(ProcessRecord, installFolder) == 0x20C);
static_assert(offsetof(ProcessRecord, reserved414) == 0x414);
static_assert(offsetof(ProcessRecord, installFolderCopy) == 0x416);
static_assert(offsetof(ProcessRecord, reserved61E) == 0x61E);
static_assert(offsetof(ProcessRecord, moduleFolder) == 0x620);
static_assert(offsetof(ProcessRecord, reserved828) == 0x828);
static_assert(offsetof(ProcessRecord, appDataFolder) == 0x82A);
static_assert(offsetof(ProcessRecord, reservedA32) == 0xA32);
static_assert(offsetof(ProcessRecord, mainThreadId) == 0xA38);
static_assert(offsetof(ProcessRecord, fixedValue) == 0xA3C);
static_assert(offsetof(ProcessRecord, portable) == 0xA40);
static_assert(offsetof(ProcessRecord, reservedA41) == 0xA41);
static_assert(offsetof(ProcessRecord, mainWindow) == 0xC50);
static_assert(offsetof(ProcessRecord, reservedC54) == 0xC54);
static_assert(offsetof(ProcessRecord, unsetValue1) == 0xC58);
static_assert(offsetof(ProcessRecord, unsetValue2) == 0xC5C);
static_assert(offsetof(ProcessRecord, completion) == 0xC60);
static_assert(offsetof(ProcessRecord, reservedC64) == 0xC64);
// The record is shared with 32-bit modules: the same bytes from a 64-bit one.
// The window field stays 32 bits there too; a window handle's value fits in
// 32 bits on 64-bit Windows (it is sign-extended back into a handle).
static_assert(sizeof(wchar_t) == 2 && sizeof(ProcessRecord::mainWindow) == 4,
              "the record is shared with 32-bit modules");

// This module's view of the record. One holder exists per module (each module
// linking this code has its own), created by the first GetProcessRecord and
// released when the module unloads.
class ProcessRecordHolder
{
public:
    // Opens (or creates) the block of that name; see GetProcessRecord.
    explicit ProcessRecordHolder(const VnString& name);
    ~ProcessRecordHolder();
    ProcessRecordHolder(const ProcessRecordHolder&) = delete;
    ProcessRecordHolder& operator=(const ProcessRecordHolder&) = delete;

    // The mapped record (or the module's own, see UseOwnRecord), or null
    // when the block could not be made.
    ProcessRecord* Record() const;
    // True when this module found the record blank and filled it in.
    bool InitialisedHere() const { return initialisedHere_; }
    // The install folder this module last stored in the record, from this
    // module's own memory (the shared block can be rewritten by anyone);
    // false when it stored none.
    bool StoredInstallFolder(VnString& folder) const;
    // Whether the shared block can be taken as this process's record: it is
    // mapped, and blank or filled in completely. A block another module
    // marked as filled in must hold the fixed and the completion value;
    // one that does not (a block too small for the record, or left by
    // anything else under the name) is malformed. A marked block whose
    // completion value is still 0 is being filled in: it is given up to
    // kFillWaitMs to be finished before it is judged.
    static constexpr int64_t kFillWaitMs = 20;
    bool SharedBlockIsUsable() const;
    // Puts a blank record that only this module sees in place of a shared
    // block that could not be opened or is malformed: the module then fills
    // it in and works as if it had been the first to open the record.
    void UseOwnRecord();

    // Field readers: empty texts and 0 when there is no view.
    VnString GetExecutablePath() const;
    VnString GetInstallFolder() const;
    VnString GetModuleFolder() const;
    VnString GetAppDataFolder() const;
    bool IsPortable() const;
    HWND GetMainWindow() const;

    // Finds the install folder (portable marker, then the installations in
    // the registry) and stores it with SetInstallFolder.
    void LocateInstallFolder(const VnString& preferredName, bool copies, bool onlyIfInitialisedHere);
    // Stores the install folder and, with `copies`, its second copy and the
    // module folder. With `onlyIfInitialisedHere` nothing happens unless this
    // module filled the record in.
    void SetInstallFolder(const VnString& folder, bool copies, bool onlyIfInitialisedHere);
    void InitAppDataFolder();
    void SetAppDataFolder(const VnString& folder);

private:
    friend ProcessRecordHolder& GetProcessRecord();
    friend void InitProcessRecord(ProcessRecordHolder& holder);

    VnSharedMemory block_;
    ProcessRecord* ownRecord_ = nullptr;
    bool initialisedHere_ = false;
    mutable VnCriticalSection storedLock_;
    bool folderStored_ = false;
    VnString storedFolder_; // as stored: at most the field's length, one trailing backslash
};

// This module's holder; created (and the record filled in when it is blank) on
// the first call. A shared block that cannot be opened or is malformed is
// replaced by a record of the module's own (UseOwnRecord), filled in as a
// blank one is. Never fails.
ProcessRecordHolder& GetProcessRecord();

// Fills in a blank record: executable path, install folder, fixed values,
// application-data folder, and last the completion value.
void InitProcessRecord(ProcessRecordHolder& holder);

// The installation the registry names for this process, as the record's
// own lookup chooses it without a portable marker (empty when none), and
// whether `folder` is the path of any listed installation.
VnString FindRegisteredInstallFolder();
bool IsRegisteredInstallFolder(const VnString& folder);

// The same operations on this module's holder.
void LocateInstallFolder(const VnString& preferredName, bool copies, bool onlyIfInitialisedHere);
void SetInstallFolder(const VnString& folder, bool copies, bool onlyIfInitialisedHere);
void InitAppDataFolder();
void SetAppDataFolder(const VnString& folder);
