/*
 * Asks Windows for the module's and the user's folders and brings folder texts into one stored
 * form. GetModuleFolder cuts the file name off the GetModulePath result; it and GetAppDataFolder
 * both finish in NormalizeFolder, which tries GetLongPath and then settles the ending. A failed
 * lookup comes back as an empty text, so test for that before appending a name.
 */
#include "foundation/VnFolders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "foundation/ModuleInstance.h"

namespace
{
// Room for paths well beyond MAX_PATH.
constexpr DWORD kPathUnits = 2080;
// CSIDL_APPDATA with CSIDL_FLAG_NO_ALIAS: the roaming folder itself, not an alias.
constexpr int kRoamingAppDataNoAlias = 0x101A;
} // namespace

VnString GetModulePath()
{
    wchar_t path[kPathUnits];
    const DWORD length = GetModuleFileNameW(VnGetAppInstance(), path, kPathUnits);
    // A full buffer means the path was cut: no path is better than a wrong one.
    if (length == 0 || length >= kPathUnits)
        return VnString();
    return VnString(path, static_cast<int>(length));
}

VnString GetModuleFolder()
{
    const VnString path = GetModulePath();
    if (path.IsEmpty())
        return VnString();
    wchar_t drive[_MAX_DRIVE];
    wchar_t directory[kPathUnits];
    // The name and extension are not wanted; a null buffer is accepted only together with a size
    // of 0.
    if (_wsplitpath_s(path.c_str(), drive, _MAX_DRIVE, directory, kPathUnits, nullptr, 0, nullptr,
                      0) != 0)
        return VnString();
    VnString folder = VnString::Formatted(L"%s%s", drive, directory);
    NormalizeFolder(folder);
    return folder;
}

VnString GetAppDataFolder()
{
    PIDLIST_ABSOLUTE items = nullptr;
    if (FAILED(SHGetFolderLocation(nullptr, kRoamingAppDataNoAlias, nullptr, 0, &items)) || !items)
        return VnString();
    wchar_t path[kPathUnits];
    path[0] = 0;
    const BOOL found = SHGetPathFromIDListW(items, path);
    // Freed before the result is tested, so the failure return below does not leak the list.
    CoTaskMemFree(items);
    if (!found || path[0] == 0)
        return VnString();
    VnString folder(path);
    EnsureTrailingBackslash(folder);
    NormalizeFolder(folder);
    return folder;
}

void EnsureTrailingBackslash(VnString& path)
{
    const int length = path.GetLength();
    if (length == 0)
        return;
    int trailing = 0;
    while (trailing < length && path[length - 1 - trailing] == L'\\')
        ++trailing;
    if (trailing == 0)
    {
        path.AppendChar(L'\\');
        return;
    }
    // A text of exactly two backslashes is the start of a network path.
    if (trailing == 1 || (trailing == 2 && length == 2))
        return;
    // Three trailing backslashes leave 3 - 1 = 2 surplus ones to cut.
    path.Crop(0, trailing - 1);
}

void NormalizeFolder(VnString& path)
{
    if (path.IsEmpty())
        return;
    // A folder that does not exist has no long form and keeps its text as given.
    const VnString longForm = GetLongPath(path);
    if (!longForm.IsEmpty() && VnString::Differs(longForm, path))
        path = longForm;
    EnsureTrailingBackslash(path);
}

VnString GetLongPath(const VnString& path)
{
    wchar_t longPath[kPathUnits];
    const DWORD length = GetLongPathNameW(path.c_str(), longPath, kPathUnits);
    // When the buffer is too small the call returns the size needed, so 2080 or more means no
    // usable path was written.
    if (length == 0 || length >= kPathUnits)
        return VnString();
    return VnString(longPath, static_cast<int>(length));
}
