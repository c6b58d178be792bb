/*
 * Rewrites path text by applying one rule after another to the whole string, so the order of the
 * steps matters as much as the steps. ToSystemPath chains FileURLToPath and ReplaceInstallDrive
 * and ignores their results, because false only means that the text was not of that form.
 * CleanPath is a separate route that relies on ReplaceInvalidChars and ShortenPath. No state is
 * kept between calls; the install folder comes from product_context, and GetFullPath resolves
 * relative text against the process's current directory.
 */
#include "foundation/VnPathText.h"

#include <cstdlib>
#include <cwchar>

#include "foundation/VnFileName.h"
#include "foundation/VnFolders.h"
#include "foundation/VnProductContext.h"

namespace
{
bool StartsWithNoCase(const VnString& text, const wchar_t* prefix, int length)
{
    return text.GetLength() >= length && VnString::CompareNoCaseN(text.c_str(), prefix, length) == 0;
}

// Needs no length check: wcsncmp stops at the terminator, so a text shorter than the prefix
// compares as different.
bool StartsWithExact(const VnString& text, const wchar_t* prefix)
{
    return wcsncmp(text.c_str(), prefix, wcslen(prefix)) == 0;
}

// Zero is excluded first because wcschr also finds the terminator of its list.
bool IsInvalidNameChar(wchar_t c)
{
    return c != 0 && wcschr(L":/*?\"<>|", c) != nullptr;
}
} // namespace

void AppendFolder(VnString& path, const wchar_t* name)
{
    EnsureTrailingBackslash(path);
    int length = name ? static_cast<int>(wcslen(name)) : 0;
    while (length > 0 && name[length - 1] == L'\\')
        --length;
    // A null name, an empty one or one of backslashes alone adds nothing, but `path` has already
    // gained its trailing backslash.
    if (length == 0)
        return;
    path.Append(name, length);
    path.AppendChar(L'\\');
}

VnString GetFullPath(const wchar_t* path)
{
    wchar_t full[path_text::kFullPathLimit];
    if (!path || !_wfullpath(full, path, path_text::kFullPathLimit))
        return VnString();
    return VnString(full);
}

bool FileURLToPath(VnString& path)
{
    static constexpr wchar_t kScheme[] = L"file://";
    static constexpr int kSchemeLength = 7;
    // The host name is dropped, its '/' kept, so that the leading-slash rule
    // below treats both forms alike.
    static constexpr wchar_t kLocalHost[] = L"localhost/";
    static constexpr int kLocalHostLength = 10;
    if (!StartsWithNoCase(path, kScheme, kSchemeLength))
        return false;
    VnString rest = path.Mid(kSchemeLength);
    if (StartsWithNoCase(rest, kLocalHost, kLocalHostLength))
        rest = rest.Mid(kLocalHostLength - 1);
    int slashes = 0;
    while (rest[slashes] == L'/')
        ++slashes;
    rest.Crop(slashes, 0);
    rest.ReplaceChar(L'/', L'\\');
    // Decoding comes after the slash conversion, so a '/' written as %2F is still '/' in the
    // result.
    rest.DecodeURL();
    path = rest;
    return true;
}

bool ReplaceInstallDrive(VnString& path)
{
    using namespace path_text;
    if (!StartsWithNoCase(path, kInstallDrivePlaceholder, kInstallDrivePlaceholderLength))
        return false;
    VnString folder = product_context::InstallFolder();
    NormalizeFolder(folder);
    VnString drive;
    SplitPath(folder, &drive, nullptr, nullptr, nullptr);
    // Other letter cases of the placeholder are matched only where the
    // case-insensitive search is available (the tools module's text service).
    path.Replace(kInstallDrivePlaceholder, drive.c_str(), false);
    return true;
}

VnString ToSystemPath(const VnString& path)
{
    using namespace path_text;
    VnString text(path);
    FileURLToPath(text);
    // Done before the length test: the "\\?\" prefix turns off the system's own '/' conversion,
    // and "//server/share" must already read as a network path there.
    if (text.Find(L"://") < 0)
        text.ReplaceChar(L'/', L'\\');
    ReplaceInstallDrive(text);
    if (text.GetLength() >= kLongPathThreshold && !StartsWithExact(text, kLongPathPrefix))
    {
        if (text[0] == L'\\' && text[1] == L'\\')
        {
            // The prefix replaces the leading pair: "\\server\share" becomes
            // "\\?\UNC\server\share".
            VnString unc(kLongUncPrefix);
            unc.Append(text.c_str() + 2);
            text = unc;
        }
        else
        {
            text.Prepend(VnString(kLongPathPrefix));
        }
    }
    return text;
}

void ReplaceInvalidChars(VnString& path)
{
    const int length = path.GetLength();
    int first = 0;
    while (first < length && path[first] >= 0x20 && !IsInvalidNameChar(path[first]))
        ++first;
    if (first == length)
        return; // nothing to replace: the buffer stays shared
    wchar_t* chars = path.GetBuffer(-1);
    for (int i = first; i < length; ++i)
    {
        if (chars[i] < 0x20)
            chars[i] = L' ';
        else if (IsInvalidNameChar(chars[i]))
            chars[i] = L'_';
    }
    path.ReleaseBuffer(length);
}

bool ShortenPath(VnString& path, int excess)
{
    if (excess <= 0)
        return false;
    VnString name = path.AfterLastOf(L'\\');
    VnString folder = path.Left(path.GetLength() - name.GetLength());
    const int dot = name.ReverseFindChar(L'.');
    VnString extension = dot >= 0 ? name.Mid(dot) : VnString();
    VnString stem = dot >= 0 ? name.Left(dot) : name;
    // With "C:\Data\abcdef.mp3", an excess of 3 keeps 3 characters and gives "C:\Data\abc.mp3"; an
    // excess of 5 would keep 1 and is refused.
    const int keep = stem.GetLength() - excess;
    if (keep <= 1)
        return false;
    folder.Append(stem.Left(keep));
    folder.Append(extension);
    path = folder;
    return true;
}

void CleanPath(VnString& path)
{
    using namespace path_text;
    path.Trim();
    // The prefix is set aside because its '?' would become '_' and its characters would count
    // toward the length limit.
    const bool hadPrefix = StartsWithNoCase(path, kLongPathPrefix, kLongPathPrefixLength);
    if (hadPrefix)
        path.Crop(kLongPathPrefixLength, 0);

    // Blanks and dots that end a folder name and blanks that start a name.
    static const wchar_t* const kFinds[] = {L" \\", L".\\", L"\\ "};
    static const wchar_t* const kReplacements[] = {L"\\", L"\\", L"\\"};
    // One removal can expose another: "a. .\" needs three before it reads "a\". Each replacement
    // shortens the text by one character, so the loop ends.
    while (path.Replace(kFinds, kReplacements, 3, true) > 0)
    {
    }

    // One backslash of every adjacent pair goes, except the pair at the very
    // start (a network path): a run at position 0 keeps two, any other one.
    const int length = path.GetLength();
    if (path.Find(L"\\\\", 1) >= 0)
    {
        VnString collapsed;
        wchar_t* out = collapsed.GetBuffer(length);
        int n = 0;
        for (int i = 0; i < length; ++i)
        {
            if (path[i] == L'\\' && n >= 2 && out[n - 1] == L'\\')
                continue;
            out[n++] = path[i];
        }
        collapsed.ReleaseBuffer(n);
        path = collapsed;
    }

    // Noted before ReplaceInvalidChars turns the drive's ':' into '_'; the colon is put back
    // afterwards, and "C:a" becomes "C:\a".
    const bool hasDrive = path.GetLength() >= 2 && path[1] == L':';
    ReplaceInvalidChars(path);
    if (hasDrive)
    {
        path.SetAt(1, L':');
        if (path.GetLength() == 2)
            path.AppendChar(L'\\');
        else if (path[2] != L'\\')
            path = path.Left(2) + L"\\" + path.Mid(2);
    }

    // Measured after the drive step, which can add a backslash. A text of 260 characters asks for
    // 8 off the stem; if ShortenPath refuses, the text goes on unshortened.
    if (path.GetLength() > kCleanPathMaxLength)
        ShortenPath(path, path.GetLength() - kCleanPathMaxLength);

    if (hadPrefix)
        path.Prepend(VnString(kLongPathPrefix));
}
