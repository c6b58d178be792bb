/*
 * Expands a printf-like pattern into wide text using typed argument records, and converts between
 * UTF-8 and UTF-16 for that work. FormatRecords walks the pattern once, takes one record per
 * conversion and hands numbers to Digits, Pad and FormatDouble. The record's own type decides how
 * its payload is read, so a mismatch between pattern and record prints a zero or an empty text
 * instead of misreading memory. Nothing is kept between calls.
 */
#include "tools/vntools/ToolsFormat.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vntools
{
namespace
{
// A VnString is a single pointer to its zero-terminated UTF-16 characters (the
// header sits in front of them); that pointer is all the logger needs.
const wchar_t* StringRecordChars(const VnString* string)
{
    if (string == nullptr)
        return nullptr;
    return *reinterpret_cast<const wchar_t* const*>(string);
}

// Takes the lowest digit first and inserts it at the front: 255 in radix 16 gives "f", then "ff".
// Zero needs its own case because the loop would leave the text empty.
std::wstring Digits(uint64_t value, unsigned radix, bool upper)
{
    if (value == 0)
        return L"0";
    const wchar_t* table = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    std::wstring out;
    while (value != 0)
    {
        out.insert(out.begin(), table[value % radix]);
        value /= radix;
    }
    return out;
}

// Only lengthens: a number with more digits than asked for is never cut.
void Pad(std::wstring& digits, size_t minDigits, wchar_t fill)
{
    if (digits.size() < minDigits)
        digits.insert(0, minDigits - digits.size(), fill);
}

std::wstring FormatDouble(double value, int precision, size_t minIntDigits)
{
    if (std::isnan(value) || std::isinf(value))
        return L"?";
    char buffer[512];
    if (precision >= 0)
    {
        // With 16 decimals the longest double takes 327 characters (sign, 309 integer digits,
        // point, decimals), so the buffer always holds the whole number.
        if (precision > 16)
            precision = 16;
        std::snprintf(buffer, sizeof buffer, "%.*f", precision, value);
    }
    else
    {
        // Without a precision only the digits the value needs are shown.
        std::snprintf(buffer, sizeof buffer, "%.16f", value);
        char* dot = std::strchr(buffer, '.');
        if (dot != nullptr)
        {
            char* end = buffer + std::strlen(buffer);
            // Trailing zeros go first, then a point left with nothing behind it: 2.5 arrives as
            // "2.5000000000000000" and ends as "2.5", while 3 ends as "3".
            while (end > dot + 1 && end[-1] == '0')
                *--end = '\0';
            if (end == dot + 1)
                *dot = '\0';
        }
    }
    std::wstring text = Utf8ToWide(buffer);
    const bool negative = !text.empty() && text[0] == L'-';
    size_t intStart = negative ? 1 : 0;
    size_t intEnd = text.find(L'.');
    if (intEnd == std::wstring::npos)
        intEnd = text.size();
    const size_t intDigits = intEnd - intStart;
    // The width counts integer digits only, and the zeros go behind the sign: -2.5 with a width of
    // 3 becomes "-002.5".
    if (intDigits < minIntDigits)
        text.insert(intStart, minIntDigits - intDigits, L'0');
    return text;
}
} // namespace

std::wstring Utf8ToWide(const char* text, size_t byteCount)
{
    if (text == nullptr || byteCount == 0)
        return {};
    // The first call only measures. Because the length is passed explicitly, no terminator is
    // counted or written, and the text may be a slice cut out of a longer string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(byteCount), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(byteCount), out.data(), n);
    return out;
}

std::wstring Utf8ToWide(const char* text)
{
    return text == nullptr ? std::wstring() : Utf8ToWide(text, std::strlen(text));
}

std::string WideToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring FormatRecords(const wchar_t* pattern, const FormatArg* args, int count)
{
    std::wstring out;
    if (pattern == nullptr)
        return out;
    int next = 0;
    auto take = [&]() -> FormatArg {
        FormatArg arg;
        if (args != nullptr && next < count)
            arg = args[next];
        // Advances past the end as well, so each missing record reads as empty and the ones before
        // it keep their places.
        ++next;
        return arg;
    };

    for (const wchar_t* p = pattern; *p != L'\0'; ++p)
    {
        if (*p != L'%')
        {
            out.push_back(*p);
            continue;
        }
        ++p;
        // Leaving the loop here matters: its own increment would otherwise step over the
        // terminator and read beyond the pattern.
        if (*p == L'\0')
            break;
        bool spaceFill = false;
        if (*p == L' ')
        {
            spaceFill = true;
            ++p;
        }
        bool hasWidth = false;
        size_t width = 0;
        // There is no separate zero flag. In "%08x" the 0 is just the first digit of the width 8,
        // and zeros are the default fill anyway.
        while (*p >= L'0' && *p <= L'9')
        {
            hasWidth = true;
            width = width * 10 + static_cast<size_t>(*p - L'0');
            ++p;
        }
        bool hasPrecision = false;
        size_t precision = 0;
        if (*p == L'.')
        {
            hasPrecision = true;
            ++p;
            while (*p >= L'0' && *p <= L'9')
            {
                precision = precision * 10 + static_cast<size_t>(*p - L'0');
                ++p;
            }
        }
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4')
            p += 3;
        while (*p == L'l')
            ++p;
        const wchar_t conversion = *p;
        if (conversion == L'\0')
            break;
        if (conversion == L'%')
        {
            out.push_back(L'%');
            continue;
        }

        const FormatArg arg = take();
        // For integers a width wins over a precision, and either one is a minimum number of
        // digits: 42 prints as "00042" with "%5d" and also with "%.5d".
        const size_t minDigits = hasWidth ? width : (hasPrecision ? precision : 0);
        const wchar_t fill = spaceFill ? L' ' : L'0';
        const int64_t integer = arg.type == FormatArg::kInt ? arg.payload.integer : 0;
        // A sign-extended 32-bit value prints as its 32 bits in hexadecimal
        // unless more than 8 digits are asked for.
        auto hexValue = [&](size_t digits) -> uint64_t {
            // For a record holding -1, "%x" gives ffffffff and "%16x" gives all 16 digits.
            uint64_t v = static_cast<uint64_t>(integer);
            if ((v >> 32) == 0xFFFFFFFFu && digits < 9)
                v &= 0xFFFFFFFFu;
            return v;
        };

        switch (conversion)
        {
        case L's':
        case L'S':
        {
            std::wstring text;
            bool null = false;
            if (arg.type == FormatArg::kUtf8)
            {
                if (arg.payload.utf8 == nullptr)
                    null = true;
                else
                {
                    size_t bytes = std::strlen(arg.payload.utf8);
                    // For strings the width is an upper limit and never pads: "%3s" turns "abcdef"
                    // into "abc". It counts bytes here but UTF-16 units for wide and string
                    // records.
                    if (hasWidth && width < bytes)
                        bytes = width;
                    text = Utf8ToWide(arg.payload.utf8, bytes);
                }
            }
            else if (arg.type == FormatArg::kWide || arg.type == FormatArg::kString)
            {
                const wchar_t* chars = arg.type == FormatArg::kWide
                                           ? arg.payload.wide
                                           : StringRecordChars(arg.payload.string);
                if (chars == nullptr)
                    null = true;
                else
                {
                    text = chars;
                    if (hasWidth && width < text.size())
                        text.resize(width);
                }
            }
            out += null ? std::wstring(L"(null)") : text;
            break;
        }
        case L'd':
        case L'i':
        {
            const bool negative = integer < 0;
            // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
            // magnitude does not fit in int64_t.
            const uint64_t magnitude =
                negative ? 0 - static_cast<uint64_t>(integer) : static_cast<uint64_t>(integer);
            std::wstring digits = Digits(magnitude, 10, false);
            Pad(digits, minDigits, fill);
            // The sign goes out before the padded digits and is not counted in the width: -42 with
            // "%5d" gives "-00042".
            if (negative)
                out.push_back(L'-');
            out += digits;
            break;
        }
        case L'u':
        {
            std::wstring digits = Digits(static_cast<uint64_t>(integer), 10, false);
            Pad(digits, minDigits, fill);
            out += digits;
            break;
        }
        case L'x':
        case L'X':
        {
            std::wstring digits = Digits(hexValue(minDigits), 16, conversion == L'X');
            Pad(digits, minDigits, fill);
            out += digits;
            break;
        }
        case L'p':
        case L'h':
        {
            // The width can only raise the minimum above 8, and the fill is zeros even with the
            // space flag. The "0x" of %h comes on top: 0x1234 prints as "0x00001234".
            const size_t digitsWanted = width > 8 ? width : 8;
            std::wstring digits = Digits(hexValue(digitsWanted), 16, true);
            Pad(digits, digitsWanted, L'0');
            if (conversion == L'h')
                out += L"0x";
            out += digits;
            break;
        }
        case L'c':
            // Zero and values beyond one UTF-16 unit add nothing, so no terminator can end up
            // inside the text.
            if (integer >= 1 && integer <= 0xFFFF)
                out.push_back(static_cast<wchar_t>(integer));
            break;
        case L'f':
            // A precision of -1 selects the form that drops trailing zeros; "%.0f" passes 0 and
            // rounds to a whole number.
            out += FormatDouble(arg.type == FormatArg::kDouble ? arg.payload.real : 0.0,
                                hasPrecision ? static_cast<int>(precision) : -1,
                                hasWidth ? width : 0);
            break;
        default:
            // An unknown letter is printed as it stands, but its record has already been taken, so
            // later conversions move on by one.
            out.push_back(conversion);
            break;
        }
    }
    return out;
}
} // namespace vntools
