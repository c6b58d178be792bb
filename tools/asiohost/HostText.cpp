/*
 * Builds narrow strings for the tool's texts; formatting and UTF-8 conversion both measure the
 * length first and then fill a string of that size.
 */
#include "HostText.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it reads a copy and leaves args for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0)
    {
        // The extra char holds the null vsnprintf writes: "%d" with 42 needs 3, then shrinks to 2.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                            bytes, nullptr, nullptr);
    return out;
}

std::string TimesText(unsigned long long count)
{
    if (count == 1)
        return "once";
    if (count == 2)
        return "twice";
    return FormatText("%llu times", count);
}
