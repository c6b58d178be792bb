#pragma once
// The text side of paths: turning a user-level path (a file URL, a path that
// starts with the "(Install Drive):" placeholder, a path longer than the
// system's 260-character limit) into the form the file functions accept, and
// making a path that can be created. These routines only rewrite text; none of
// them touches the file system. The folder rules (one trailing backslash, the
// long form) are in VnFolders.h.
#include "foundation/VnString.h"

namespace path_text
{
// Texts of this length or more need the "\\?\" prefix at the file functions.
inline constexpr int kLongPathThreshold = 260;
inline constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
inline constexpr int kLongPathPrefixLength = 4;
inline constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";
// Placeholder for the drive of the player's installation.
inline constexpr wchar_t kInstallDrivePlaceholder[] = L"(Install Drive):";
inline constexpr int kInstallDrivePlaceholderLength = 16;
// CleanPath keeps paths to this length (without a "\\?\" prefix).
inline constexpr int kCleanPathMaxLength = 252;
// The runtime library's full-path routine works within this limit.
inline constexpr int kFullPathLimit = 260;
} // namespace path_text

// Makes `path` a folder text and appends the folder `name` (its own trailing
// backslashes dropped) and a backslash: "C:\Data" and "Temp" give "C:\Data\Temp\".
void AppendFolder(VnString& path, const wchar_t* name);

// The runtime library's full path of `path`; empty when it fails or the result
// would not fit in 260 characters.
VnString GetFullPath(const wchar_t* path);

// "file:///C:/My%20Songs/a.mp3" and "file://localhost/C:/My%20Songs/a.mp3"
// become "C:\My Songs\a.mp3". False (and no change) for any other text.
bool FileURLToPath(VnString& path);

// A text that begins with "(Install Drive):" has that placeholder replaced by
// the drive of the install folder recorded for this process. False (and no
// change) when the text does not begin with it.
bool ReplaceInstallDrive(VnString& path);

// The form handed to the operating system's file functions: file URLs
// converted, '/' turned into '\' (except in URLs), the install drive filled
// in, and the "\\?\" (or "\\?\UNC\") prefix on texts of 260 characters or more.
VnString ToSystemPath(const VnString& path);

// Makes a path that can be created: blanks and dots at the ends of folder
// names and blanks at the start of names removed, doubled backslashes
// collapsed (a leading network pair stays), characters that a file name
// cannot hold replaced, a bare drive completed, and the file name shortened
// so that the text stays within 252 characters (a "\\?\" prefix is kept).
void CleanPath(VnString& path);

// Characters below U+0020 become spaces; : / * ? " < > | become '_'. The
// backslash stays.
void ReplaceInvalidChars(VnString& path);

// Shortens the file name's stem by `excess` characters, keeping the folder and
// the extension. Refuses (false, no change) when fewer than 2 characters of
// the stem would remain.
bool ShortenPath(VnString& path, int excess);
