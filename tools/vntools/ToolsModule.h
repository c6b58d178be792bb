#pragma once
// Small helpers shared by the stand-in's services.
#include <string>

namespace vntools
{
// Folder of this DLL with one trailing backslash.
std::wstring ModuleFolder();
// The environment variable's text; `present` (when given) tells whether it is set at all.
std::wstring EnvironmentText(const wchar_t* name, bool* present = nullptr);
// `folder` with exactly one trailing backslash (an empty text stays empty).
std::wstring WithTrailingBackslash(std::wstring folder);
} // namespace vntools
