#pragma once
// Text helpers of the host tool: printf into a string, UTF-8 for the console.
#include <string>

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// "once", "twice", "3 times".
std::string TimesText(unsigned long long count);

// UTF-8 for the console and the report.
std::string ToUtf8(const std::wstring& text);
