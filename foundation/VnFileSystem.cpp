/*
 * Creates folder trees, tests and deletes files, builds unused file names, finds the user data and
 * temporary folders, and wraps a Win32 file handle in VnFile. Paths go through ToSystemPath before
 * they reach the system or the tools module's file service. GetTempFolder builds on
 * GetUserDataFolder and MakeDirectoryTree, and GetTempFileName on GetTempFolder and
 * MakeUniqueFileName. The tools module is optional: where it is absent, plain system calls or
 * fixed folder names take its place. GetTempFolder asks for it to be loaded; the other functions
 * take what VnLoadedTools returns.
 */
#include "foundation/VnFileSystem.h"

#include <cwchar>
#include <direct.h>

#include "foundation/LoadedTools.h"
#include "foundation/VnBuffer.h"
#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "foundation/VnLog.h"
#include "foundation/VnPathText.h"
#include "foundation/VnStringArray.h"
#include "foundation/VnStringManager.h"
#include "foundation/VnProductContext.h"
#include "foundation/ToolsInterface.h"

namespace
{
// The existence tests and the creation check behind MakeDirectoryTree: the
// tools module's file service when it is loaded, else the plain local form
// (attributes of the system, every path may be tried), so that folders can be
// made inside an ASIO host, where the module is never loaded.
class FileService
{
public:
    FileService()
    {
        IVnTools* tools = VnLoadedTools();
        m_tools = tools ? tools->GetFileService() : nullptr;
    }

    bool FolderExists(const VnString& folder) const
    {
        VnString system = ToSystemPath(folder);
        if (m_tools)
            return m_tools->FolderExists(system.c_str());
        const DWORD attributes = GetFileAttributesW(system.c_str());
        // The failure value has every bit set, the directory bit included, so it must be ruled out
        // before that bit means anything.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool CheckCreatable(const VnString& folder) const
    {
        return m_tools ? m_tools->CheckCreatable(ToSystemPath(folder).c_str()) : true;
    }

private:
    IVnFileService* m_tools = nullptr;
};

bool StartsWithLongPathPrefix(const VnString& path)
{
    using namespace path_text;
    return VnString::CompareNoCaseN(path.c_str(), kLongPathPrefix, kLongPathPrefixLength) == 0;
}

bool IsLetter(wchar_t c)
{
    return (GetStringManager()->ClassOf(c) & vn_string::kClassAlpha) != 0;
}

bool IsLetterOrDigit(wchar_t c)
{
    return (GetStringManager()->ClassOf(c) & (vn_string::kClassAlpha | vn_string::kClassDigit)) != 0;
}

// "X:\" or "\\" followed by a letter or digit.
bool IsAbsoluteFolder(const wchar_t* p)
{
    if (IsLetter(p[0]) && p[1] == L':' && p[2] == L'\\')
        return true;
    return p[0] == L'\\' && p[1] == L'\\' && IsLetterOrDigit(p[2]);
}

// The folder above `folder` (which ends with a backslash), with its backslash;
// empty when there is none.
VnString ParentFolder(const VnString& folder)
{
    VnString parent = folder.Left(folder.GetLength() - 1);
    const int slash = parent.ReverseFindChar(L'\\');
    return slash >= 0 ? parent.Left(slash + 1) : VnString();
}

// Builds a VnFileName so that packed names are taken apart first: for song.flac;2 the system sees
// song.flac.
VnString SystemPathOf(const VnString& path)
{
    VnFileName name(path.c_str());
    return ToSystemPath(name.GetFileName());
}
} // namespace

bool VnFileSystem::MakeDirectoryTree(bool testWrite, const VnString& path)
{
    if (path.IsEmpty())
        return false;
    const FileService service;
    VnString folder(path);
    EnsureTrailingBackslash(folder);
    const wchar_t* start = folder.c_str();
    if (StartsWithLongPathPrefix(folder))
        start += path_text::kLongPathPrefixLength;
    // A path that is not absolute is neither created nor probed; the answer is true unless a write
    // test was requested.
    if (!IsAbsoluteFolder(start))
        return !testWrite;

    bool made = service.FolderExists(folder);
    if (!made && service.CheckCreatable(folder))
    {
        // Innermost first; the walk ends at a folder that exists or at the root.
        VnStringArray missing;
        for (VnString current = folder; current.GetLength() >= 2 && !service.FolderExists(current);
             current = ParentFolder(current))
            missing.Add(current);
        // Run backwards, since a folder can be made only once its parent exists.
        for (int i = missing.GetCount() - 1; i >= 0; --i)
        {
            if (_wmkdir(ToSystemPath(missing[i]).c_str()) != 0)
                continue; // an existing or unusable folder: try the next one
            if (!service.FolderExists(missing[i]))
                break;
        }
        made = service.FolderExists(folder);
    }
    if (made)
        return testWrite ? TestDirectoryWrite(folder) : true;
    LogMessage(L"VnFileSystem::MakeDirectoryTree", L"Failed! Path=%s", {FormatArg::String(folder)});
    return false;
}

bool VnFileSystem::DeleteFile(const VnString& path)
{
    if (path.IsEmpty())
        return false;
    const VnString system = SystemPathOf(path);
    // A read-only file would refuse deletion, so its attributes are reset first.
    SetFileAttributesW(system.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Qualified: inside the class the name is this operation's own (the
    // system macro turns both into DeleteFileW).
    if (::DeleteFileW(system.c_str()))
        return true;
    // Read at once, because the calls inside FileExists may replace the thread's last error. A
    // file that was already gone returns false without a log entry.
    const DWORD error = GetLastError();
    if (FileExists(path, true))
        LogMessage(L"VnFileSystem::DeleteFile", L"Error %d deleting existing file: %s",
                   {FormatArg::Int(error), FormatArg::String(path)});
    return false;
}

// Asks for the right first and creates a file only if that fails. Opening the folder with
// FILE_WRITE_DATA leaves nothing behind; if it is refused, a real file is opened in the folder and
// deleted, and that attempt decides.
bool TestDirectoryWrite(const VnString& folder)
{
    if (folder.IsEmpty())
        return false;
    VnString bare(folder);
    while (bare.EndsWithBackslash())
        bare.Crop(0, 1);
    // FILE_WRITE_DATA on a folder is the right to add a file to it.
    VnHandle probe(CreateFileW(ToSystemPath(bare).c_str(), FILE_WRITE_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (probe.IsValid())
        return true;

    VnString base(folder);
    EnsureTrailingBackslash(base);
    VnString testName;
    testName.Format(L"%sDirectory Write Test (%d).tmp", FormatArg::String(base),
                    FormatArg::Int(GetCurrentThreadId()));
    bool opened = false;
    {
        // The inner block closes the file before DeleteFile runs; its sharing mode leaves out
        // deletion, so an open handle would block it.
        VnFile file(testName.c_str(), VnFile::kRead | VnFile::kWrite, VnFile::kShareRead | VnFile::kShareWrite,
                    VnFile::kOpenAlways);
        opened = file.Open();
    }
    VnFileSystem::DeleteFile(testName);
    return opened;
}

bool FileExists(const VnString& path, bool allowTools)
{
    const VnString system = SystemPathOf(path);
    if (system.IsEmpty())
        return false;
    if (allowTools)
        if (IVnTools* tools = VnLoadedTools())
            if (IVnFileService* service = tools->GetFileService())
                return service->FileExists(system.c_str());
    // ToSystemPath has already given every text of 260 characters or more its
    // "\\?\" prefix.
    const DWORD attributes = GetFileAttributesW(system.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

VnString MakeUniqueFileName(const VnString& path)
{
    VnString result(path);
    while (FileExists(result, true))
    {
        VnString drive;
        VnString folder;
        VnString name;
        VnString extension;
        // C:\A\b.txt splits into C:, \A\, b and txt, so the numbering changes the name and the
        // extension stays. The dot is in none of the parts and is put back below.
        SplitPath(result, &drive, &folder, &name, &extension);
        name.NextNumberedName();
        result = drive;
        result.Append(folder);
        result.Append(name);
        if (!extension.IsEmpty())
        {
            result.AppendChar(L'.');
            result.Append(extension);
        }
    }
    return result;
}

// Combines folder, prefix and thread id: C:\T, rip, thread 1234 and wav give C:\T\rip - 1234.wav,
// which MakeUniqueFileName changes if it is taken. The extension is passed without its dot, and
// the file itself is not created.
VnString GetTempFileName(const VnString& folder, const wchar_t* prefix, const wchar_t* extension)
{
    VnString name = folder.IsEmpty() ? GetTempFolder() : folder;
    EnsureTrailingBackslash(name);
    name.Append(prefix);
    VnString thread;
    thread.Format(L" - %d", FormatArg::Int(GetCurrentThreadId()));
    name.Append(thread);
    if (extension && extension[0] != L'\0')
    {
        name.AppendChar(L'.');
        name.Append(extension);
    }
    return MakeUniqueFileName(name);
}

VnString GetUserDataFolder()
{
    VnString folder;
    IVnTools* tools = VnLoadedTools();
    IVnProductInfo* info = tools ? tools->GetProductInfo(false) : nullptr;
    if (info)
    {
        VnSysString answer(info->GetUserDataFolder());
        folder = answer.Text();
    }
    else
    {
        folder = product_context::AppDataFolder();
        NormalizeFolder(folder);
        AppendFolder(folder, file_system::kProgramFolder);
        AppendFolder(folder, file_system::kGenericFolder);
    }
    NormalizeFolder(folder);
    return folder;
}

VnString GetTempFolder()
{
    VnString folder;
    // The tools module is loaded on request for its settings store.
    if (IVnTools* tools = product_context::LoadTools())
        if (IVnSettingsStore* store = tools->GetSettingsStore(tools_interface::kPropertiesStore))
        {
            VnSysString value(store->Read(file_system::kTempLocationSetting, L""));
            folder = value.Text();
            // A Unix-style path is not a folder this program can use.
            if (folder[0] == L'/')
                folder.Empty();
            if (!folder.IsEmpty())
            {
                AppendFolder(folder, file_system::kProgramFolder);
                if (!VnFileSystem::MakeDirectoryTree(false, folder))
                {
                    store->Discard(file_system::kTempLocationSetting);
                    // Emptying the text sends control to the default location below, as for a
                    // missing module, store or value.
                    folder.Empty();
                }
            }
        }
    if (folder.IsEmpty())
    {
        folder = GetUserDataFolder();
        AppendFolder(folder, file_system::kTempFolder);
        VnFileSystem::MakeDirectoryTree(false, folder);
    }
    NormalizeFolder(folder);
    return folder;
}

VnFile::VnFile(const wchar_t* fileName, uint32_t access, uint32_t share, uint32_t creation)
    : m_fileName(fileName), m_access(access), m_share(share), m_creation(creation)
{
}

VnFile::~VnFile()
{
    Close();
}

// Closes a file opened earlier before anything else, so a second Open does not lose the first
// handle. The access, creation and flag members are translated into Win32 values only here.
bool VnFile::Open()
{
    Close();
    DWORD access = 0;
    if (m_access & kRead)
        access |= GENERIC_READ;
    if (m_access & kWrite)
        access |= GENERIC_WRITE;
    if (m_access & kReadAttributes)
        access |= FILE_READ_ATTRIBUTES;
    DWORD disposition = OPEN_EXISTING;
    switch (m_creation)
    {
    case kCreateAlways: disposition = CREATE_ALWAYS; break;
    case kCreateNew: disposition = CREATE_NEW; break;
    case kOpenAlways: disposition = OPEN_ALWAYS; break;
    case kTruncateExisting: disposition = TRUNCATE_EXISTING; break;
    // Other values keep OPEN_EXISTING, which fails when the file is missing.
    default: break;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (m_randomAccess)
        flags |= FILE_FLAG_RANDOM_ACCESS;
    if (m_sequentialScan)
        flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (m_deleteOnClose)
        flags |= FILE_FLAG_DELETE_ON_CLOSE;
    if (m_noBuffering)
        flags |= FILE_FLAG_NO_BUFFERING;
    // Only the read, write and delete sharing bits are passed on.
    const DWORD share = m_share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    const VnString system = ToSystemPath(m_fileName.GetFileName());
    m_handle = CreateFileW(system.c_str(), access, share, nullptr, disposition, flags, nullptr);
    m_isOpen = m_handle != INVALID_HANDLE_VALUE;
    return m_isOpen;
}

void VnFile::Close()
{
    if (m_isOpen)
        CloseHandle(m_handle);
    // Resetting both members makes a repeated Close, such as the destructor's, do nothing.
    m_handle = INVALID_HANDLE_VALUE;
    m_isOpen = false;
}

bool VnString::WriteTextFile(const wchar_t* path) const
{
    VnString target(path);
    CleanPath(target);
    // The result is left aside because Open decides: for a target of just notes.txt the folder is
    // empty and MakeDirectoryTree returns false, yet the file can still be opened.
    VnFileSystem::MakeDirectoryTree(false, VnFileName(target.c_str()).GetFolder());

    VnFile file(target.c_str(), VnFile::kWrite, VnFile::kShareRead | VnFile::kShareWrite, VnFile::kCreateAlways);
    if (!file.Open())
        return false;
    // No byte-order mark: the bytes of the text up to its terminator.
    VnBuffer bytes;
    ToUTF8(bytes);
    const DWORD length = static_cast<DWORD>(bytes.Size());
    DWORD written = 0;
    // A short write counts as failure even when WriteFile itself succeeds.
    return WriteFile(file.GetHandle(), bytes.Data(), length, &written, nullptr) && written == length;
}
