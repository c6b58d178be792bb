/*
 * Converts text between UTF-16 and UTF-8, renders it for a log line and compares it without regard
 * to case. The escaping goes through ToUtf8 for its printable stretches, and the three comparisons
 * check lengths first and then share EqualRange.
 */
#include "tools/player/PlayerText.h"

#include <windows.h>

#include <cstdio>

namespace refplayer
{
std::string ToUtf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    // The first call only measures. The length is passed explicitly, so the view needs no
    // terminator and the result counts none.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
    std::string out(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                            nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(units > 0 ? static_cast<size_t>(units) : 0, L'\0');
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
    return out;
}

std::string EscapeForLog(std::wstring_view text)
{
    std::wstring clean;
    clean.reserve(text.size());
    std::string out;
    for (wchar_t c : text)
    {
        if (c >= 0x20 && c != 0x7F)
        {
            clean.push_back(c);
            continue;
        }
        // Text gathered so far goes out before the escape, which keeps the order. Converting whole
        // runs also keeps surrogate pairs together.
        out += ToUtf8(clean);
        clean.clear();
        if (c == L'\r')
            out += "\\r";
        else if (c == L'\n')
            out += "\\n";
        else if (c == L'\t')
            out += "\\t";
        else
        {
            char hex[8];
            // Only values below 0x20 and 0x7F get here, so two digits are enough: 0x1B becomes
            // \x1B.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out + ToUtf8(clean);
}

namespace
{
bool EqualRange(const wchar_t* a, const wchar_t* b, size_t count)
{
    // An empty view may hold a null pointer, so a zero count is settled without the call.
    return count == 0 ||
           CompareStringOrdinal(a, static_cast<int>(count), b, static_cast<int>(count), TRUE) == CSTR_EQUAL;
}
} // namespace

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && EqualRange(a.data(), b.data(), a.size());
}

bool StartsWithIgnoreCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && EqualRange(text.data(), prefix.data(), prefix.size());
}

bool EndsWithIgnoreCase(std::wstring_view text, std::wstring_view suffix)
{
    // The length check must come first: it keeps the start of the compared tail inside the text.
    return text.size() >= suffix.size() &&
           EqualRange(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size());
}
} // namespace refplayer
