#pragma once
#include <string>
#include <string_view>

namespace refplayer
{
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Makes outside text safe for one log line: control characters become \r, \n,
// \t or \xNN, so a command line can never forge or split log lines.
std::string EscapeForLog(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
bool StartsWithIgnoreCase(std::wstring_view text, std::wstring_view prefix);
bool EndsWithIgnoreCase(std::wstring_view text, std::wstring_view suffix);
} // namespace refplayer
