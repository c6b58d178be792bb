#pragma once
// Well-known folders of this module and of the user, and the folder-text
// rules every stored folder follows: exactly one trailing backslash, and the
// long form of the path where the system can give it.
#include "foundation/VnString.h"

// Full path of this module's file: the module recorded by the application
// object, or the process's executable when none is recorded. Empty on failure.
VnString GetModulePath();

// Drive and directory of GetModulePath, normalised (NormalizeFolder).
VnString GetModuleFolder();

// The user's roaming application-data folder, normalised; empty when the
// system cannot name it.
VnString GetAppDataFolder();

// An empty text stays empty; otherwise the text ends in exactly one backslash,
// except that a text of exactly two backslashes is left as it is.
void EnsureTrailingBackslash(VnString& path);

// For a non-empty text: the long form replaces it when the system gives one
// that differs; then EnsureTrailingBackslash.
void NormalizeFolder(VnString& path);

// The long form of an existing path (GetLongPathNameW); empty when the system
// call fails.
VnString GetLongPath(const VnString& path);
