#pragma once
// The file-system operations the rest of the system relies on: folder trees,
// deletion, write tests, existence tests, a file handle owner, temporary file
// names and the program's data folders. Every path goes through ToSystemPath
// before it reaches the system, so paths of any length work. Where the tools
// module is loaded and offers its file service, its existence tests decide;
// without it (always so inside an ASIO host) the system's own attributes do.
#include <windows.h>

#include <cstdint>

#include "foundation/VnFileName.h"
#include "foundation/VnString.h"

namespace file_system
{
// The program's folder below the application-data folder, its subfolder, and
// the temporary folder inside that.
inline constexpr wchar_t kProgramFolder[] = L"Vantor";
inline constexpr wchar_t kGenericFolder[] = L"Generic";
inline constexpr wchar_t kTempFolder[] = L"Temp";
// The tools module's setting that moves the temporary folder.
inline constexpr wchar_t kTempLocationSetting[] = L"File Location - Temp Location";
} // namespace file_system

// DeleteFile and GetTempFileName are also the names of system macros; this
// header includes <windows.h> first so that every user sees the same names.
class VnFileSystem
{
public:
    // Creates the folder `path` and every missing folder above it. True when
    // the folder exists afterwards (and, with `testWrite`, when a file can be
    // written into it). A path that is not absolute ("X:\" or "\\server")
    // creates nothing and gives true without the write test, false with it.
    static bool MakeDirectoryTree(bool testWrite, const VnString& path);

    // Deletes the file `path`, read-only or not. True when the system deleted
    // it; a file that stays is logged.
    static bool DeleteFile(const VnString& path);
};

// Whether a file can be created in `folder` (which ends with a backslash); no
// test file is left behind.
bool TestDirectoryWrite(const VnString& folder);

// Whether `path` names an existing file (a folder gives false). With
// `allowTools` the tools module's file service decides when it is loaded.
bool FileExists(const VnString& path, bool allowTools);

// `path` itself, or, while a file of that name exists, the next numbered name
// in the same folder with the same extension: "Mix.wav", "Mix (1).wav", ...
VnString MakeUniqueFileName(const VnString& path);

// A file name in `folder` (the temporary folder when empty) made of `prefix`,
// " - " and this thread's identifier, with `extension` when one is given, and
// made unique: "...\Temp\PostMessage - 4312.pmd".
VnString GetTempFileName(const VnString& folder, const wchar_t* prefix, const wchar_t* extension);

// The program's user-data folder: the tools module's answer when its product
// information is set up, else "<application data>\Vantor\Generic\".
VnString GetUserDataFolder();

// The temporary folder: the tools module's "File Location - Temp Location"
// setting (below it, "Vantor\") when it names a folder that can be made, else
// "<user data>\Temp\". The folder is created.
VnString GetTempFolder();

// Owns one file handle. The name is taken apart as a VnFileName; Open hands
// its ToSystemPath form to CreateFileW.
class VnFile
{
public:
    enum Access : uint32_t
    {
        kRead = 0x1,
        kWrite = 0x2,
        kReadAttributes = 0x4,
    };
    enum Share : uint32_t
    {
        kShareRead = 0x1,
        kShareWrite = 0x2,
        kShareDelete = 0x4,
    };
    enum Creation : uint32_t
    {
        kCreateAlways = 0,
        kCreateNew = 1,
        kOpenAlways = 2,
        kTruncateExisting = 4,
        kOpenExisting = 3, // any value not listed above opens an existing file
    };

    VnFile(const wchar_t* fileName, uint32_t access, uint32_t share, uint32_t creation);
    ~VnFile();
    VnFile(const VnFile&) = delete;
    VnFile& operator=(const VnFile&) = delete;

    // Closes a handle still open, then opens. True when a handle was obtained.
    bool Open();
    void Close();

    bool IsOpen() const { return m_isOpen; }
    HANDLE GetHandle() const { return m_handle; }
    const VnFileName& GetFileName() const { return m_fileName; }

    // Option flags, used by the next Open.
    void SetRandomAccess(bool on) { m_randomAccess = on; }
    void SetSequentialScan(bool on) { m_sequentialScan = on; }
    void SetDeleteOnClose(bool on) { m_deleteOnClose = on; }
    void SetNoBuffering(bool on) { m_noBuffering = on; }

private:
    VnFileName m_fileName;
    uint32_t m_access;
    uint32_t m_share;
    uint32_t m_creation;
    bool m_randomAccess = false;
    bool m_sequentialScan = false;
    bool m_deleteOnClose = false;
    bool m_isOpen = false;
    bool m_noBuffering = false;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};
