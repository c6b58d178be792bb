// Numbers, encodings, escaping, tokens and numbered names of VnString.
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/VnBuffer.h"
#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"

namespace
{
// First code of each run of ten decimal digits of other scripts that the
// number parsers accept (Tamil's U+0BE6 run is deliberately not among them).
constexpr wchar_t kDigitRuns[] = {0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0C66, 0x0CE6,
                                  0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};

// Letters give 10 to 35 whatever the radix, so the caller must compare the result with its radix.
// The terminating 0 gives -1, which is what stops the loop in ParseInteger.
int DigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'Z')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 10;
    // The lowest run starts at 0x0660, so the search is skipped for everything below it.
    if (c < 0x0660)
        return -1;
    // The sum run + 10 is computed as int, so the last run at 0xFF10 does not wrap. For example,
    // 0x0663 falls in the first run and gives 3.
    for (wchar_t run : kDigitRuns)
        if (c >= run && c < run + 10)
            return c - run;
    return -1;
}

// Saturating parse of an optionally signed number; the magnitude is capped
// at `limit` for either sign.
int64_t ParseInteger(const wchar_t* text, int radix, uint64_t limit)
{
    // Null, empty text and text without a leading digit all give 0; the caller cannot tell them
    // from a real zero.
    if (text == nullptr)
        return 0;
    const VnStringGlobals* manager = GetStringManager();
    while (*text != 0 && manager->IsSpace(*text))
        ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-')
    {
        negative = *text == L'-';
        ++text;
    }
    uint64_t value = 0;
    bool saturated = false;
    for (;; ++text)
    {
        const int digit = DigitValue(*text);
        if (digit < 0 || digit >= radix)
            break;
        if (saturated)
            continue;
        // Tests for overflow before multiplying, so value never passes the limit. With limit
        // 2147483647 and value 214748364, a next digit 7 is accepted because (limit - 7) / 10 is
        // 214748364, but a digit 8 gives 214748363 and saturates.
        if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(radix))
        {
            value = limit;
            saturated = true;
        }
        else
            value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    }
    // Both limits in use fit a signed 64-bit integer, so the cast and the negation are defined.
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The largest int, which lets ToInt and ToHex narrow the result without losing bits. Hex text is
// therefore not read as a bit pattern: FFFFFFFF gives 0x7FFFFFFF, not -1.
constexpr uint64_t kLimit32 = 0x7FFFFFFFull;
constexpr uint64_t kLimit64 = 0x7FFFFFFFFFFFFFFFull;

// Exponents beyond this give 0 or infinity anyway; the cap keeps the
// conversion to an integer defined.
constexpr double kExponentCap = 100000.0;
// Nested exponents ("1e2e3") are read by the same routine; the depth is
// bounded so that hostile text cannot exhaust the stack.
constexpr int kMaxExponentDepth = 8;
// Fraction digits beyond this cannot change a double; they are still consumed.
constexpr int kMaxFractionDigits = 18;
// Integer digits past this magnitude only raise the decimal exponent, so the
// integer part stays finite and a negative exponent can still bring it back
// (infinity times an underflowed power would be NaN).
constexpr double kIntegerCap = 1e300;

// Collects the integer digits, the fraction digits as a whole number and the exponent separately,
// and combines them once at the end. For 12,5e2 it holds 12, 5 with one fraction digit, and 2;
// that makes 12.5, then 1250, with 6 characters consumed. The consumed count includes leading
// spaces and signs.
double ParseDouble(const wchar_t* text, int* consumed, int depth)
{
    if (consumed != nullptr)
        *consumed = 0;
    if (text == nullptr || text[0] == 0)
        return 0.0;
    const wchar_t* p = text;
    // Any mixture of spaces and plus signs is skipped, but no other white space is: text that
    // starts with a tab gives 0, with 0 consumed.
    while (*p == L' ' || *p == L'+')
        ++p;
    bool negative = false;
    if (*p == L'-' || *p == 0x00E2)
    {
        negative = true;
        ++p;
    }
    double integer = 0.0;
    int64_t integerShift = 0;
    double fraction = 0.0;
    int fractionDigits = 0;
    bool separatorSeen = false;
    double exponent = 0.0;
    bool hasExponent = false;
    for (;; ++p)
    {
        const wchar_t c = *p;
        if (c >= L'0' && c <= L'9')
        {
            if (!separatorSeen)
            {
                // Once the cap is reached the digit itself is dropped and only its place is
                // counted, to be restored through the power of ten below.
                if (integer < kIntegerCap)
                    integer = integer * 10.0 + (c - L'0');
                else
                    ++integerShift;
            }
            else if (fractionDigits < kMaxFractionDigits)
            {
                fraction = fraction * 10.0 + (c - L'0');
                ++fractionDigits;
            }
            continue;
        }
        // Point and comma are both accepted, whatever the locale. A second separator ends the
        // number, so 1.234,5 reads as 1.234.
        if ((c == L'.' || c == L',') && !separatorSeen)
        {
            separatorSeen = true;
            continue;
        }
        // At the depth limit the letter is treated like any other foreign character and ends the
        // number. The break below leaves the loop after an exponent too, since the nested call has
        // taken all that belongs to it.
        if ((c == L'E' || c == L'e') && depth < kMaxExponentDepth)
        {
            int used = 0;
            exponent = ParseDouble(p + 1, &used, depth + 1);
            hasExponent = true;
            p += 1 + used;
        }
        break;
    }
    double result = integer;
    // With a shifted integer part the fraction is ignored: next to a value of about 1e300 it is
    // far below the precision of a double.
    if (fractionDigits > 0 && integerShift == 0)
        result += fraction / std::pow(10.0, fractionDigits);
    int64_t scale = integerShift;
    if (hasExponent)
    {
        // A nested exponent may come back as infinity, so it must be clamped before the cast to
        // int. The cast drops any fraction, so 1e2.7 is scaled by 2.
        if (exponent > kExponentCap)
            exponent = kExponentCap;
        if (exponent < -kExponentCap)
            exponent = -kExponentCap;
        scale += static_cast<int>(exponent);
    }
    // Zero stays zero whatever the power (0 x infinity would be NaN).
    if (result != 0.0 && scale != 0)
    {
        if (integerShift == 0)
            result *= std::pow(10.0, static_cast<double>(scale));
        else
        {
            // In two halves: the integer part is near 10^300, and one power
            // of 10^-320 or less would already have lost its digits.
            const int64_t half = scale / 2;
            result *= std::pow(10.0, static_cast<double>(half));
            result *= std::pow(10.0, static_cast<double>(scale - half));
        }
    }
    if (negative)
        result = -result;
    if (consumed != nullptr)
        *consumed = static_cast<int>(p - text);
    return result;
}

// The integer formatting routine over a magnitude and a sign.
int FormatMagnitude(uint64_t magnitude, bool negative, int radix, int minDigits, int flags, wchar_t* out, int room)
{
    // Here room counts the terminator. When the arguments are refused nothing is written, not even
    // a terminator, so callers must rely on the returned length.
    if (out == nullptr || room < 8 || radix < 2 || radix > 36)
        return 0;
    // 64 places hold the longest case, a 64-bit magnitude in radix 2.
    wchar_t digits[64];
    int digitCount = 0;
    const wchar_t letterBase = (flags & VnString::kIntLowerDigits) ? L'a' : L'A';
    // Digits are produced lowest first, and the loop runs at least once so that 0 gives one digit.
    // The ordinal suffix below relies on this order: digits[0] holds the units and digits[1] the
    // tens.
    do
    {
        const int d = static_cast<int>(magnitude % static_cast<uint64_t>(radix));
        digits[digitCount++] = static_cast<wchar_t>(d < 10 ? L'0' + d : letterBase + (d - 10));
        magnitude /= static_cast<uint64_t>(radix);
    } while (magnitude != 0);
    if (minDigits < 0)
        minDigits = 0;

    const int limit = room - 1; // characters that fit before the terminator
    int pos = 0;
    bool full = false;
    // Writes one character; when it would take the last slot while more
    // output follows, a '?' marks the cut and output stops.
    int remaining = 0;
    auto put = [&](wchar_t c) {
        if (full)
            return;
        // With room 8 there are 7 usable places. 1234567 fits whole, because only one character
        // remains when the last place is reached; 12345678 still has two left there and becomes
        // 123456?.
        if (pos == limit - 1 && remaining > 1)
        {
            out[pos++] = L'?';
            full = true;
            return;
        }
        out[pos++] = c;
        --remaining;
    };
    // Zero gets no plus sign even when the flag asks for one.
    const bool plus = !negative && (flags & VnString::kIntPlusSign) && !(digitCount == 1 && digits[0] == L'0');
    const bool prefix = (flags & VnString::kIntHexPrefix) && radix == 16;
    const int padding = minDigits > digitCount ? minDigits - digitCount : 0;
    const bool ordinal = (flags & VnString::kIntOrdinal) != 0;
    // This must be the exact number of characters put below will be asked to write. Any new output
    // has to be added here, or the cut is marked in the wrong place.
    remaining = (negative || plus ? 1 : 0) + (prefix ? 2 : 0) + padding + digitCount + (ordinal ? 2 : 0);
    if (negative)
        put(L'-');
    else if (plus)
        put(L'+');
    if (prefix)
    {
        put(L'0');
        put(L'x');
    }
    // Padding comes after the sign and the prefix, and minDigits counts neither of them. So -5
    // with three digits gives -005, or a minus, two spaces and 5 with the space flag.
    const wchar_t pad = (flags & VnString::kIntSpacePad) ? L' ' : L'0';
    for (int i = 0; i < padding && !full; ++i)
        put(pad);
    for (int i = digitCount - 1; i >= 0 && !full; --i)
        put(digits[i]);
    if (ordinal && !full)
    {
        const wchar_t last = digits[0];
        const wchar_t tens = digitCount > 1 ? digits[1] : L'0';
        const wchar_t* suffix = L"th";
        // Numbers ending in 11, 12 and 13 keep th, so the tens digit decides first: 112 gives
        // 112th, but 22 gives 22nd.
        if (tens != L'1')
        {
            if (last == L'1')
                suffix = L"st";
            else if (last == L'2')
                suffix = L"nd";
            else if (last == L'3')
                suffix = L"rd";
        }
        put(suffix[0]);
        put(suffix[1]);
    }
    out[pos] = 0;
    return pos;
}

// Decimal digits of a non-negative integral double of any size (the ones at
// or above 2^63 do not fit an integer type); returns the digit count.
int BigIntegerDigits(double value, wchar_t* out)
{
    // Splits the value into m times 2 to the power of shift without loss, since a double carries
    // 53 significant bits. SetDouble calls this from 2^63 up, where frexp gives an exponent of at
    // least 64; shift is then at least 11 and no bits need dropping.
    int exponent = 0;
    const double mantissa = std::frexp(value, &exponent);
    uint64_t m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    // 40 limbs hold 360 digits, while the largest double has 309.
    int shift = exponent - 53;
    // Little-endian limbs of nine decimal digits.
    uint32_t limbs[40] = {};
    int used = 0;
    while (m != 0)
    {
        limbs[used++] = static_cast<uint32_t>(m % 1000000000u);
        m /= 1000000000u;
    }
    // Each round doubles the whole number. A limb is at most 999999999, so twice that plus a carry
    // stays below 2000000000 and the carry is 0 or 1.
    for (; shift > 0; --shift)
    {
        uint32_t carry = 0;
        for (int i = 0; i < used; ++i)
        {
            const uint64_t v = static_cast<uint64_t>(limbs[i]) * 2 + carry;
            limbs[i] = static_cast<uint32_t>(v % 1000000000u);
            carry = static_cast<uint32_t>(v / 1000000000u);
        }
        if (carry != 0)
            limbs[used++] = carry;
    }
    int count = 0;
    for (int i = used - 1; i >= 0; --i)
    {
        wchar_t group[9];
        uint32_t v = limbs[i];
        for (int k = 8; k >= 0; --k)
        {
            group[k] = static_cast<wchar_t>(L'0' + v % 10);
            v /= 10;
        }
        int start = 0;
        // Only the highest limb loses its leading zeros; inside the number they are real digits.
        // Limbs 5 and 12, lowest first, print as 12000000005. No terminator is written.
        if (i == used - 1)
            while (start < 8 && group[start] == L'0')
                ++start;
        for (int k = start; k < 9; ++k)
            out[count++] = group[k];
    }
    return count;
}

// The cached separator, with 0 meaning not determined yet. Relaxed access is enough because no
// other data is published through it.
std::atomic<wchar_t> g_decimalSeparator{0};

// One UTF-8 decoding step. `available` is the number of bytes left, or -1
// for zero-terminated text (a continuation byte is never 0, so the reads
// never pass the terminator).
int DecodeUtf8(const unsigned char* s, int available, wchar_t& ch)
{
    // In zero-terminated text the checks must run in order and stop at the first failure: byte k
    // may be read only after byte k - 1 proved to be a continuation byte and so not the
    // terminator.
    auto continuation = [&](int k) { return (available < 0 || k < available) && (s[k] & 0xC0) == 0x80; };
    const unsigned b0 = s[0];
    if (b0 < 0x80)
    {
        ch = static_cast<wchar_t>(b0);
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0 && continuation(1))
    {
        ch = static_cast<wchar_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F));
        return 2;
    }
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2))
    {
        // The mask removes the marker bits of the lead byte, which the shift has moved above bit
        // 15. For E2 82 AC the sum is 0xE20AC, and 0x20AC remains.
        ch = static_cast<wchar_t>(((b0 << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)) & 0xFFFF);
        return 3;
    }
    if ((b0 & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3))
    {
        // A four-byte sequence stands for a character that does not fit one 16-bit unit, so the
        // whole sequence is replaced by a single question mark.
        ch = L'?';
        return 4;
    }
    // A stray or cut-off byte is taken as the character of the same code, so a lone E9 becomes
    // U+00E9. One byte is consumed, which keeps the callers' loops moving forward.
    ch = static_cast<wchar_t>(b0);
    return 1;
}

// Characters the decoder makes of `bytes` (up to `byteCount` bytes, or to
// the terminator when -1; a 0 byte always ends).
int CountUtf8(const unsigned char* bytes, int byteCount)
{
    // Counts by running the real decoder, so the result matches what SetFromUTF8 writes later,
    // malformed bytes included.
    int count = 0;
    int i = 0;
    wchar_t ch;
    while ((byteCount < 0 || i < byteCount) && bytes[i] != 0)
    {
        i += DecodeUtf8(bytes + i, byteCount < 0 ? -1 : byteCount - i, ch);
        ++count;
    }
    return count;
}

// Works on single 16-bit units: each half of a surrogate pair counts as 3 bytes, which is also how
// ToUTF8 writes it.
int Utf8Units(wchar_t c)
{
    return c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
}
} // namespace

// ---------------------------------------------------------------- numbers

int VnString::FormatInteger(int64_t value, int radix, int minDigits, int flags, wchar_t* out, int room)
{
    const bool negative = value < 0;
    // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
    // counterpart; its magnitude 2^63 still fits here.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return FormatMagnitude(magnitude, negative, radix, minDigits, flags, out, room);
}

void VnString::SetInt(int64_t value)
{
    SetInt(value, 10, 0);
}

void VnString::SetInt(int64_t value, int radix, int minDigits)
{
    if (minDigits < 0)
        minDigits = 0;
    if (minDigits > 0x100000)
        minDigits = 0x100000;
    // Covers 64 digits in radix 2, a sign and the terminator on top of the padding. The stack
    // buffer below is therefore used up to a minDigits of 440.
    const int room = minDigits + 72;
    if (room <= 512)
    {
        wchar_t text[512];
        const int n = FormatInteger(value, radix, minDigits, 0, text, room);
        Set(text, n);
        return;
    }
    // The buffer is requested without the terminator, while the formatter's room includes it,
    // hence the + 1.
    wchar_t* p = GetBuffer(room, true, false);
    ReleaseBuffer(FormatInteger(value, radix, minDigits, 0, p, room + 1));
}

void VnString::SetDouble(double value, int decimals, bool keepTrailingZeros, int minIntDigits, int flags)
{
    // The sign goes out first, then the value is split into integer and fraction, the fraction is
    // rounded to a whole number of decimal units, and a carry from that is added to the integer
    // before either part is written.
    if (minIntDigits < 0)
        minIntDigits = 0;
    if (minIntDigits > 4096)
        minIntDigits = 4096;
    // Room for 256 characters covers every value below 2^63 with up to 200
    // minimum digits; larger integer parts have up to 309 digits.
    const bool wide = !(std::fabs(value) < 9223372036854775808.0) || minIntDigits > 200;
    const int needed = wide ? 2 + (minIntDigits > 320 ? minIntDigits : 320) + 1 + 17 : 256;
    wchar_t* out = GetBuffer(needed, false, false);
    int pos = 0;
    if (std::isnan(value) || std::isinf(value))
    {
        // NaN and both infinities print as a bare question mark, without a sign.
        out[pos++] = L'?';
        ReleaseBuffer(pos);
        return;
    }
    // Negative zero does not pass this test and so prints without a minus.
    if (value < 0)
    {
        out[pos++] = L'-';
        value = -value;
    }
    else if (flags & kDoublePlusSign)
        out[pos++] = L'+';

    const double integral = std::floor(value);
    double fraction = value - integral;
    const bool big = integral >= 9223372036854775808.0; // 2^63: no fraction is possible
    uint64_t integer = big ? 0 : static_cast<uint64_t>(integral);
    int digits = 0;
    uint64_t fractionValue = 0;
    // A whole number gets no fraction unless trailing zeros are wanted with an explicit number of
    // decimals.
    if (!(fraction == 0.0 && (!keepTrailingZeros || decimals == -1)))
    {
        // Out-of-range requests, -1 among them, become 16. The scale is then at most 10^16, so the
        // scaled fraction fits the 64-bit integer.
        if (decimals < 0 || decimals > 16)
            decimals = 16;
        int wanted = 0;
        if (keepTrailingZeros)
            wanted = decimals;
        else
        {
            double scaled = fraction;
            // Counts how many decimals the fraction really needs by shifting until nothing is left
            // behind the point, and stops one past the requested number. 0.25 goes to 2.5 and then
            // 25, so 2 are wanted.
            while (scaled != std::floor(scaled) && wanted < decimals + 1)
            {
                scaled *= 10.0;
                ++wanted;
            }
        }
        digits = wanted > decimals ? decimals : wanted;
        const double scale = std::pow(10.0, digits);
        const uint64_t limit = static_cast<uint64_t>(scale);
        fractionValue = static_cast<uint64_t>(std::floor(fraction * scale + 0.5));
        // For 1.996 with 2 decimals, 99.6 rounds to 100, which equals the limit: the integer
        // becomes 2 and the fraction 0. That prints as 2.00 with trailing zeros kept, otherwise as
        // 2. With 0 decimals the limit is 1 and the same step rounds to a whole number.
        if (fractionValue >= limit)
        {
            // Rounding carried into the integer digits.
            integer += 1;
            fractionValue = 0;
        }
        if (!keepTrailingZeros)
            while (digits > 0 && fractionValue % 10 == 0)
            {
                fractionValue /= 10;
                --digits;
            }
    }

    // Decided after rounding, so 0.5 becomes .5 but a fraction that rounded up to 1 keeps its
    // integer digit. Requiring a fraction digit keeps plain zero from becoming empty. Omitting the
    // integer also drops its minimum digits.
    const bool omitInteger = (flags & kDoubleOmitZeroInteger) && !big && integer == 0 && digits > 0;
    if (!omitInteger)
    {
        if (big)
        {
            wchar_t text[400];
            const int n = BigIntegerDigits(integral, text);
            // BigIntegerDigits does not pad, so the leading zeros are added here.
            for (int i = n; i < minIntDigits; ++i)
                out[pos++] = L'0';
            std::wmemcpy(out + pos, text, static_cast<size_t>(n));
            pos += n;
        }
        else
            pos += FormatMagnitude(integer, false, 10, minIntDigits, 0, out + pos, needed + 1 - pos);
    }
    if (digits > 0)
    {
        out[pos++] = (flags & kDoublePointSeparator) ? L'.' : GetDecimalSeparator();
        // Filled from the last place backwards over a fixed count, which keeps leading zeros of
        // the fraction: value 5 with 2 digits is written as 05.
        for (int i = digits - 1; i >= 0; --i)
        {
            out[pos + i] = static_cast<wchar_t>(L'0' + fractionValue % 10);
            fractionValue /= 10;
        }
        pos += digits;
    }
    ReleaseBuffer(pos);
}

int VnString::ToInt(const wchar_t* text)
{
    // Reading stops at the first character that is not a decimal digit, so 12abc gives 12.
    return static_cast<int>(ParseInteger(text, 10, kLimit32));
}

int64_t VnString::ToInt64(const wchar_t* text)
{
    return ParseInteger(text, 10, kLimit64);
}

int VnString::ToHex(const wchar_t* text)
{
    return static_cast<int>(ParseInteger(text, 16, kLimit32));
}

int64_t VnString::ToHex64(const wchar_t* text)
{
    return ParseInteger(text, 16, kLimit64);
}

int64_t VnString::ToHexPrefixed(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    const VnStringGlobals* manager = GetStringManager();
    while (*text != 0 && manager->IsSpace(*text))
        ++text;
    // The prefix has to be removed here, because the parser stops at the x: ToHex gives 0 for
    // 0x1F, while this gives 31.
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        text += 2;
    return ParseInteger(text, 16, kLimit64);
}

double VnString::ToDouble(const wchar_t* text, int* consumed)
{
    return ParseDouble(text, consumed, 0);
}

wchar_t VnString::GetDecimalSeparator()
{
    // The answer is kept until ResetDecimalSeparator is called, so a locale change has no effect
    // on SetDouble before that. Threads that find 0 at the same time each determine the separator
    // and store it.
    wchar_t separator = g_decimalSeparator.load(std::memory_order_relaxed);
    if (separator != 0)
        return separator;
    // The user's default locale is asked through the system, which leaves the
    // runtime library's locale (the whole process's) alone; otherwise the
    // runtime's current locale is measured.
    wchar_t text[32] = {};
    if (GetStringManager()->FollowsUserLocale())
    {
        // When the call fails, separator stays 0 and the check below turns it into a point.
        if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, 32) > 0)
            separator = text[0];
    }
    else
    {
        // The text is a 1, the separator and another 1, so index 1 holds the character looked for.
        std::swprintf(text, 32, L"%.1f", static_cast<double>(1.1f));
        separator = text[1];
    }
    // The parser and the formatter know these two.
    if (separator != L'.' && separator != L',')
        separator = L'.';
    g_decimalSeparator.store(separator, std::memory_order_relaxed);
    return separator;
}

void VnString::ResetDecimalSeparator()
{
    g_decimalSeparator.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- encodings

void VnString::SetFromANSI(const char* bytes)
{
    if (bytes == nullptr || bytes[0] == 0)
    {
        Empty();
        return;
    }
    // With a length of -1 the system counts the terminator too: 1 means empty text and 0 a
    // failure, and both leave an empty string.
    const int needed = MultiByteToWideChar(CP_ACP, 0, bytes, -1, nullptr, 0);
    if (needed <= 1)
    {
        Empty();
        return;
    }
    wchar_t* p = GetBuffer(needed - 1, true, false);
    const int written = MultiByteToWideChar(CP_ACP, 0, bytes, -1, p, needed);
    ReleaseBuffer(written > 0 ? written - 1 : 0);
}

void VnString::SetFromUTF8(const char* bytes)
{
    if (bytes == nullptr || bytes[0] == 0)
    {
        Empty();
        return;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    VnStringData* data = Data();
    int room = 31;
    // An unshared buffer is reused at its full size; a shared one must not be written to, so only
    // the minimum room is asked for.
    if (data->refs < 2 && data->capacity - 1 > room)
        room = data->capacity - 1;
    wchar_t* p = GrowExact(0, room);
    int out = 0;
    int i = 0;
    while (s[i] != 0)
    {
        if (out == room)
        {
            // Decoding runs in one pass as long as the room lasts. The first growth goes to 260,
            // and any later one counts exactly what is left, so the buffer grows at most twice.
            const int grown = room < 260 ? 260 : room + CountUtf8(s + i, -1);
            // The pointer must be fetched again, as growing may move the characters.
            p = GrowExact(out, grown);
            room = grown;
        }
        i += DecodeUtf8(s + i, -1, p[out]);
        ++out;
    }
    Unlock(out);
}

void VnString::SetFromUTF8(const char* bytes, int byteCount)
{
    // A negative count means zero-terminated text. Otherwise the characters are counted first and
    // the buffer is sized to fit; a 0 byte inside the range ends the text early.
    if (byteCount < 0)
    {
        SetFromUTF8(bytes);
        return;
    }
    if (bytes == nullptr || byteCount == 0 || bytes[0] == 0)
    {
        Empty();
        return;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    const int count = CountUtf8(s, byteCount);
    wchar_t* p = GrowExact(0, count);
    int i = 0;
    // Passing the bytes left stops the decoder from reading past the range when a sequence is cut
    // at its end; the bytes of such a sequence are then decoded one by one, just as CountUtf8
    // counted them.
    for (int out = 0; out < count; ++out)
        i += DecodeUtf8(s + i, byteCount - i, p[out]);
    Unlock(count);
}

void VnString::SetFromWide(const wchar_t* text, bool honourByteOrderMark)
{
    SetFromWide(text, -1, honourByteOrderMark);
}

void VnString::SetFromWide(const wchar_t* text, int count, bool honourByteOrderMark)
{
    int n = TextLength(text, count);
    bool swap = false;
    // 0xFFFE is the byte order mark seen with its bytes exchanged, which means that every
    // following unit needs swapping as well. The mark itself is not stored, so text made of
    // nothing else gives an empty string.
    if (honourByteOrderMark && n > 0 && (text[0] == 0xFEFF || text[0] == 0xFFFE))
    {
        swap = text[0] == 0xFFFE;
        ++text;
        --n;
    }
    if (n == 0)
    {
        Empty();
        return;
    }
    // The text may lie in this string's own buffer: copy before releasing it.
    VnStringData* data = Data();
    IVnStringManager* manager = data->manager;
    wchar_t* fresh = manager->Create(text, n, n, false, true, true);
    // The swap is done on the new copy, leaving the caller's text unchanged. A unit 0x4100 becomes
    // 0x0041.
    if (swap)
        for (int i = 0; i < n; ++i)
            fresh[i] = static_cast<wchar_t>(((fresh[i] & 0xFF) << 8) | ((fresh[i] >> 8) & 0xFF));
    TakeNew(fresh);
}

int VnString::UTF8Length(const wchar_t* text, int count)
{
    // Starts at 1 for the terminator, so null and empty text give 1. ToUTF8 needs exactly this
    // size to write the text uncut.
    int64_t bytes = 1;
    if (text != nullptr)
        for (int i = 0; (count < 0 || i < count) && text[i] != 0; ++i)
            bytes += Utf8Units(text[i]);
    return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
}

int VnString::ToUTF8(const wchar_t* text, char* out, int count, int outSize)
{
    if (out == nullptr || outSize < 1)
        return 0;
    int pos = 0;
    if (text != nullptr)
        for (int i = 0; (count < 0 || i < count) && text[i] != 0; ++i)
        {
            const unsigned c = text[i];
            const int units = Utf8Units(text[i]);
            // One byte is held back for the terminator. With outSize 4, a two-byte character
            // followed by a three-byte one stops after the first, and the result is 3 including
            // the terminator. Nothing after the character that did not fit is written.
            if (pos + units > outSize - 1)
                break; // a sequence is never cut
            if (units == 1)
                out[pos++] = static_cast<char>(c);
            else if (units == 2)
            {
                out[pos++] = static_cast<char>(0xC0 | (c >> 6));
                out[pos++] = static_cast<char>(0x80 | (c & 0x3F));
            }
            else
            {
                out[pos++] = static_cast<char>(0xE0 | (c >> 12));
                out[pos++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out[pos++] = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    // The terminator is counted in the result, so 0 is returned only when there was no output
    // buffer to write to.
    out[pos++] = 0;
    return pos;
}

void VnString::ToUTF8(VnBuffer& out) const
{
    const int length = GetLength();
    const int bytes = UTF8Length(m_chars, length);
    out.SetSize(0);
    char* p = reinterpret_cast<char*>(out.Reserve(bytes, false, 0, true));
    const int written = ToUTF8(m_chars, p, length, bytes);
    // The terminator needed room while writing but is not part of the size the buffer reports.
    out.SetSize(written - 1);
}

// ---------------------------------------------------------------- escaping

void VnString::EscapeXML(int flags)
{
    const bool controls = (flags & (kXmlControl | kXmlControlAsQuestion)) != 0;
    auto isControl = [](wchar_t c) { return c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r'; };
    auto needs = [&](wchar_t c) {
        return c == L'&' || c == L'<' || c == L'>' || (c == L'"' && (flags & kXmlQuote)) ||
               (c == L'\'' && (flags & kXmlApostrophe)) || (controls && isControl(c));
    };
    const int length = GetLength();
    // Looks for the first character to escape, so text that needs no change returns before
    // anything is allocated. The clean start is then copied in one piece.
    int first = 0;
    while (first < length && !needs(m_chars[first]))
        ++first;
    if (first == length)
        return;
    VnString result;
    // Room for the text and 10 % of escapes; Append grows it when needed.
    result.GetBuffer(static_cast<int>(static_cast<int64_t>(length) * 110 / 100), true, false);
    result.ReleaseBuffer(0);
    result.Append(m_chars, first);
    for (int i = first; i < length; ++i)
    {
        const wchar_t c = m_chars[i];
        if (!needs(c))
        {
            result.AppendChar(c);
            continue;
        }
        switch (c)
        {
        case L'&': result.Append(L"&amp;"); break;
        case L'<': result.Append(L"&lt;"); break;
        case L'>': result.Append(L"&gt;"); break;
        case L'"': result.Append(L"&quot;"); break;
        case L'\'': result.Append(L"&apos;"); break;
        default:
            // Only control characters reach this branch, since needs lets through nothing else
            // beyond the cases above. 0x0001 is written as a reference even when question marks
            // are asked for; 0x1B as a reference becomes &#x1b;.
            if ((flags & kXmlControlAsQuestion) && c != 0x0001)
                result.AppendChar(L'?');
            else
            {
                // 8 is the smallest room the formatter accepts; a control character needs at most
                // two digits.
                wchar_t hex[8];
                const int n = FormatInteger(c, 16, 0, kIntLowerDigits, hex, 8);
                result.Append(L"&#x");
                result.Append(hex, n);
                result.AppendChar(L';');
            }
            break;
        }
    }
    // The string is replaced only at the end, because the loop still reads its characters.
    Assign(result);
}

void VnString::DecodeURL()
{
    const int length = GetLength();
    // The shortest escape has three characters. The search below also avoids making a private copy
    // when there is nothing to decode.
    if (length < 3)
        return;
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        return -1;
    };
    int first = -1;
    for (int i = 0; i + 2 < length; ++i)
        if (m_chars[i] == L'%' && hex(m_chars[i + 1]) >= 0 && hex(m_chars[i + 2]) >= 0)
        {
            first = i;
            break;
        }
    if (first < 0)
        return;
    wchar_t* p = MakePrivate();
    // Decodes in place: three characters become one, so out never gets ahead of i and no unread
    // character is overwritten. a%20b becomes a, space, b. A percent sign without two hex digits
    // is copied as it stands, and so is a plus sign.
    int out = first;
    bool high = false;
    for (int i = first; i < length;)
    {
        if (p[i] == L'%' && i + 2 < length && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0)
        {
            const int value = hex(p[i + 1]) * 16 + hex(p[i + 2]);
            // Remembers whether a decoded byte lies outside ASCII. Without one, each byte already
            // is its character and the second pass is not needed; %C3%A9 needs it to become
            // U+00E9.
            high = high || value >= 0x80;
            p[out++] = static_cast<wchar_t>(value);
            i += 3;
        }
        else
            p[out++] = p[i++];
    }
    Unlock(out);
    if (!high)
        return;
    // Decoded bytes of 0x80 and above: the whole text is UTF-8.
    VnBuffer bytes;
    // The bytes go to a separate buffer because SetFromUTF8 writes into this string while it reads
    // them.
    uint8_t* b = bytes.Reserve(out, false, 0, true);
    for (int i = 0; i < out; ++i)
        b[i] = static_cast<uint8_t>(m_chars[i] & 0xFF);
    SetFromUTF8(reinterpret_cast<const char*>(b), out);
}

// ---------------------------------------------------------------- tokens

void VnString::AppendToken(const wchar_t* text)
{
    AppendToken(text, -1);
}

void VnString::AppendToken(const wchar_t* text, int count)
{
    // A token is its length in decimal, a colon and the text, all in parentheses: abc is appended
    // as (3:abc). The length lets ReadToken take any text back, parentheses included, without
    // escaping.
    const int n = TextLength(text, count);
    wchar_t digits[24];
    const int digitCount = FormatInteger(n, 10, 0, 0, digits, 24);
    const int length = GetLength();
    // The 3 stands for the two parentheses and the colon.
    const int64_t total64 = static_cast<int64_t>(length) + n + digitCount + 3;
    if (total64 > 0x3FF00000)
        throw std::bad_alloc();
    const int total = static_cast<int>(total64);
    // The text may lie in this string's own buffer, which may move.
    const bool inside = text != nullptr && text >= m_chars && text < m_chars + Data()->capacity;
    const ptrdiff_t offset = inside ? text - m_chars : 0;
    // Rounded up to the next multiple of 1024, so a series of short tokens does not reallocate
    // each time.
    wchar_t* p = GetBuffer((total / 1024 + 1) * 1024, false, true);
    const wchar_t* source = inside ? p + offset : text;
    int pos = length;
    // The text goes first: it may overlap the place of the prefix.
    std::wmemmove(p + pos + 1 + digitCount + 1, source, static_cast<size_t>(n));
    p[pos++] = L'(';
    std::wmemcpy(p + pos, digits, static_cast<size_t>(digitCount));
    pos += digitCount;
    p[pos++] = L':';
    pos += n;
    p[pos++] = L')';
    Unlock(pos);
}

void VnString::AppendToken(int value)
{
    wchar_t digits[24];
    const int n = FormatInteger(value, 10, 0, 0, digits, 24);
    // The number is stored as its decimal text: 42 becomes (2:42).
    AppendToken(digits, n);
}

bool VnString::ReadToken(int& position, VnString& out) const
{
    const int length = GetLength();
    int p = position;
    // Every failure empties out and moves position to the place where reading stopped; when there
    // is no opening parenthesis it stays where it was.
    auto fail = [&](int where) {
        out.Empty();
        position = where;
        return false;
    };
    if (p < 0 || p >= length || m_chars[p] != L'(')
        return fail(position);
    ++p;
    int64_t declared = 0;
    const int digitsStart = p;
    while (p < length && m_chars[p] >= L'0' && m_chars[p] <= L'9')
    {
        // Adding digits stops once the number exceeds the string length. It cannot overflow then,
        // and the check after the colon rejects it anyway.
        if (declared <= length)
            declared = declared * 10 + (m_chars[p] - L'0');
        ++p;
    }
    if (p == digitsStart || p >= length || m_chars[p] != L':')
        return fail(p);
    ++p; // past ':'
    // The + 1 is for the closing parenthesis, so the index used below lies inside the string.
    if (declared + 1 > length - p)
        return fail(p);
    const int n = static_cast<int>(declared);
    if (m_chars[p + n] != L')')
        return fail(p + n);
    // `out` may be this very string: take the text before assigning.
    VnString text = Mid(p, n);
    out = text;
    // Leaves position on the next token. In (3:abc)(2:42), reading from 0 takes abc and returns
    // with position 7.
    position = p + n + 1;
    return true;
}

int VnString::ReadTokenInt(int& position, int defaultValue) const
{
    VnString token;
    // The result need not be tested, because a failed read leaves the token empty. An empty token
    // (0:) therefore gives the default too.
    ReadToken(position, token);
    return token.IsEmpty() ? defaultValue : token.ToInt();
}

// ---------------------------------------------------------------- names

void VnString::NextNumberedName()
{
    // Raises a counter in parentheses at the end of the name or starts one at 1. Doc becomes Doc
    // (1), Doc (3) becomes Doc (4), and Doc(3) becomes Doc(4) without gaining a space.
    int number = 0;
    const wchar_t* separator = L" ";
    const int length = GetLength();
    if (length > 0 && m_chars[length - 1] == L')')
    {
        int open = length - 2;
        while (open >= 0 && m_chars[open] != L'(')
            --open;
        const int inner = length - 2 - open;
        // Only one to four digits without a leading zero count as a counter. Doc (2024) would go
        // on to 2025, whereas Doc (07) becomes Doc (07) (1). Testing open first keeps a missing
        // parenthesis, where it is -1, from being used.
        if (open >= 0 && inner >= 1 && inner <= 4 && m_chars[open + 1] != L'0')
        {
            bool allDigits = true;
            for (int i = open + 1; i < length - 1; ++i)
                allDigits = allDigits && VnCharIsDigit(m_chars[i]);
            if (allDigits)
            {
                // The number must be read before Crop removes it; parsing stops at the closing
                // parenthesis.
                number = ToInt(m_chars + open + 1);
                Crop(0, length - open);
                const int left = GetLength();
                // The space is cut here because the separator puts it back; without a space the
                // separator is cleared, so the spelling of the name is kept.
                if (left > 0 && m_chars[left - 1] == L' ')
                    Crop(0, 1);
                else
                    separator = L"";
            }
        }
    }
    Append(Formatted(L"%s(%d)", separator, number + 1));
}

// ---------------------------------------------------------------- format

namespace
{
// Widths and precisions beyond this are taken as this: a pattern cannot ask
// for gigabytes of padding.
constexpr int kMaxFieldWidth = 4096;

void AppendNumber(VnString& out, uint64_t magnitude, bool negative, int radix, int minDigits, int flags)
{
    // Holds the widest padding allowed plus sign, prefix and terminator, so numbers from
    // FormatList are not cut short.
    wchar_t text[kMaxFieldWidth + 80];
    const int n = FormatMagnitude(magnitude, negative, radix, minDigits, flags, text,
                                  static_cast<int>(sizeof(text) / sizeof(text[0])));
    out.Append(text, n);
}

int ReadField(const wchar_t*& p)
{
    int value = 0;
    while (*p >= L'0' && *p <= L'9')
    {
        // Stops adding up once past the maximum, which prevents overflow, but still steps over all
        // the digits so that p ends on the conversion letter.
        if (value <= kMaxFieldWidth)
            value = value * 10 + (*p - L'0');
        ++p;
    }
    return value > kMaxFieldWidth ? kMaxFieldWidth : value;
}
} // namespace

void VnString::Format(const wchar_t* pattern, FormatArg a1, FormatArg a2, FormatArg a3, FormatArg a4)
{
    const FormatArg args[4] = {a1, a2, a3, a4};
    FormatList(pattern, args, 4);
}

VnString VnString::Formatted(const wchar_t* pattern, FormatArg a1, FormatArg a2, FormatArg a3, FormatArg a4)
{
    VnString result;
    const FormatArg args[4] = {a1, a2, a3, a4};
    result.FormatList(pattern, args, 4);
    return result;
}

void VnString::FormatList(const wchar_t* pattern, const FormatArg* args, int count)
{
    // Built apart from this string and moved in at the end, so an argument may refer to the string
    // being formatted.
    VnString result;
    int next = 0;
    auto take = [&]() {
        FormatArg arg;
        // A pattern that asks for more arguments than were given gets a default FormatArg instead
        // of reading past the array.
        if (args != nullptr && next < count)
            arg = args[next];
        ++next;
        return arg;
    };
    const wchar_t* p = pattern != nullptr ? pattern : L"";
    while (*p != 0)
    {
        if (*p != L'%')
        {
            const wchar_t* run = p;
            while (*p != 0 && *p != L'%')
                ++p;
            result.Append(run, static_cast<int>(p - run));
            continue;
        }
        ++p;
        // The space must come directly after the percent sign and selects padding with spaces;
        // otherwise numbers are padded with zeros, even without a leading 0 in the width. For 42,
        // %5d gives 00042, and with the space it gives three spaces and 42.
        bool spaces = false;
        if (*p == L' ')
        {
            spaces = true;
            ++p;
        }
        int width = -1;
        if (*p >= L'0' && *p <= L'9')
            width = ReadField(p);
        int precision = -1;
        if (*p == L'.')
        {
            ++p;
            precision = ReadField(p);
        }
        // Size prefixes are skipped without effect, since the argument itself carries its type and
        // integers are held in 64 bits.
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4')
            p += 3;
        while (*p == L'l')
            ++p;
        const wchar_t conversion = *p;
        // A pattern that ends inside a conversion adds nothing for it.
        if (conversion == 0)
            break;
        ++p;
        if (conversion == L'%')
        {
            result.AppendChar(L'%');
            continue;
        }
        // Taken before the letter is examined, so an unknown conversion or one of the wrong type
        // still uses up an argument. Only the doubled percent sign above takes none.
        const FormatArg arg = take();
        const int64_t integer = arg.type == FormatArg::kInt ? arg.payload.integer : 0;
        // For integers width and precision both mean the least number of digits, and width wins
        // when both are given.
        const int minDigits = width >= 0 ? width : (precision >= 0 ? precision : 0);
        const int padFlags = spaces ? kIntSpacePad : 0;
        // A sign-extended negative 32-bit value prints as 32 bits unless
        // more than 8 digits are asked for.
        auto hexValue = [&](int digits) {
            uint64_t v = static_cast<uint64_t>(integer);
            // So -1 prints as ffffffff with %x but as sixteen f with %16x.
            if ((v >> 32) == 0xFFFFFFFFull && digits < 9)
                v &= 0xFFFFFFFFull;
            return v;
        };
        switch (conversion)
        {
        case L's':
        case L'S':
            if (arg.type == FormatArg::kString)
            {
                if (arg.payload.string == nullptr)
                    result.Append(L"(null)");
                else
                {
                    const VnString& text = *arg.payload.string;
                    int n = text.GetLength();
                    // For strings the width is a maximum and shortens the text; it never pads. %3s
                    // makes abc of abcdef.
                    if (width >= 0 && width < n)
                        n = width;
                    result.Append(text.c_str(), n);
                }
            }
            else if (arg.type == FormatArg::kWide)
            {
                if (arg.payload.wide == nullptr)
                    result.Append(L"(null)");
                else
                    result.Append(arg.payload.wide, width >= 0 ? width : -1);
            }
            else if (arg.type == FormatArg::kUtf8)
            {
                if (arg.payload.utf8 == nullptr)
                    result.Append(L"(null)");
                else
                {
                    int n = 0;
                    // The width counts bytes here, not characters, because the limit is applied
                    // before decoding. It also keeps the scan from reading beyond that many bytes
                    // when the text has no terminator.
                    while ((width < 0 || n < width) && arg.payload.utf8[n] != 0)
                        ++n;
                    VnString text;
                    text.SetFromUTF8(arg.payload.utf8, n);
                    result.Append(text);
                }
            }
            break;
        case L'd':
        case L'i':
            AppendNumber(result, integer < 0 ? 0 - static_cast<uint64_t>(integer) : static_cast<uint64_t>(integer),
                         integer < 0, 10, minDigits, padFlags);
            break;
        case L'u':
            AppendNumber(result, static_cast<uint64_t>(integer), false, 10, minDigits, padFlags);
            break;
        case L'x':
            AppendNumber(result, hexValue(minDigits), false, 16, minDigits, padFlags | kIntLowerDigits);
            break;
        case L'X':
            AppendNumber(result, hexValue(minDigits), false, 16, minDigits, padFlags);
            break;
        case L'p':
        case L'h':
        {
            // At least 8 digits, and more when the value needs them, so a 64-bit address is not
            // shortened to fit.
            const int digits = width > 8 ? width : 8;
            if (conversion == L'h')
                result.Append(L"0x");
            AppendNumber(result, hexValue(digits), false, 16, digits, 0);
            break;
        }
        case L'c':
            // 0 and values beyond one 16-bit unit add nothing, which keeps a terminator from
            // getting into the middle of the text.
            if (arg.type == FormatArg::kInt && integer >= 1 && integer <= 0xFFFF)
                result.AppendChar(static_cast<wchar_t>(integer));
            break;
        case L'f':
            if (arg.type == FormatArg::kDouble)
            {
                VnString number;
                // An explicit precision keeps trailing zeros, otherwise up to 16 decimals are
                // written without them; width is the least number of integer digits. For 2.5, with
                // a point as separator, %f gives 2.5, %.2f gives 2.50 and %3.1f gives 002.5.
                number.SetDouble(arg.payload.real, precision >= 0 ? precision : -1, precision >= 0,
                                 width >= 0 ? width : 0, 0);
                result.Append(number);
            }
            else
                result.AppendChar(L'0');
            break;
        default:
            // An unknown letter is printed itself, without the percent sign.
            result.AppendChar(conversion);
            break;
        }
    }
    *this = static_cast<VnString&&>(result);
}

void VnString::SetPointer(const void* p)
{
    Format(L"%p", FormatArg::Int(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))));
}

void VnString::GuidToText(const _GUID& guid)
{
    // The result has 38 characters: 32 hex digits, 4 hyphens and 2 braces. Before the last group
    // 25 are written, leaving a room of 15 for its 12 digits, so the formatter cuts nothing.
    wchar_t text[40];
    int pos = 0;
    auto hex = [&](uint64_t value, int digits) {
        pos += FormatMagnitude(value, false, 16, digits, 0, text + pos, 40 - pos);
    };
    text[pos++] = L'{';
    hex(guid.Data1, 8);
    text[pos++] = L'-';
    hex(guid.Data2, 4);
    text[pos++] = L'-';
    hex(guid.Data3, 4);
    text[pos++] = L'-';
    // The bytes of Data4 are printed in storage order, so they are joined with the first one
    // highest: two in this group and the other six in the last.
    hex(static_cast<uint64_t>(guid.Data4[0]) << 8 | guid.Data4[1], 4);
    text[pos++] = L'-';
    uint64_t node = 0;
    for (int i = 2; i < 8; ++i)
        node = node << 8 | guid.Data4[i];
    hex(node, 12);
    text[pos++] = L'}';
    Set(text, pos);
}
