#pragma once
// The logger's own formatter: fills a printf-like pattern from the typed
// 16-byte argument records the system hands over (foundation/FormatArg.h).
#include <string>

#include "foundation/FormatArg.h"

namespace vntools
{
std::wstring Utf8ToWide(const char* text, size_t byteCount);
std::wstring Utf8ToWide(const char* text);
std::string WideToUtf8(const std::wstring& text);

// Conversions: %s %S (UTF-8, wide or string records), %d %i %u %x %X, %p and
// %h (upper-case hexadecimal, at least 8 digits, %h with "0x"), %c, %f, %%.
// Flags: a space pads with spaces instead of zeros; a width and a precision;
// the length modifiers l, ll and I64 are accepted and ignored (every integer
// record is 64-bit). A record beyond `count` reads as an empty record.
std::wstring FormatRecords(const wchar_t* pattern, const FormatArg* args, int count);
} // namespace vntools
