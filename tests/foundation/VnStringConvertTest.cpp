// Number parsing and formatting, encodings, escaping, tokens and numbered names.
#include <windows.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "foundation/VnBuffer.h"
#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"
#include "tests/foundation/GuardedPage.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
// Checks text conversions in both directions: integers and doubles, UTF-8, wide and ANSI text, XML
// and URL escapes, length-prefixed tokens and numbered names. A test typically walks a local table
// of inputs and expected results, calls the string class once or more per row and attaches the
// row's text or values to a failure. Buffer pointers and capacities are compared as well as text,
// so allocation behaviour is part of what is pinned. The locale tests change state outside the
// fixture, namely the runtime locale, the user's separator setting and the string manager's
// tables. They put the locale or setting back first and rebuild or reset the cached separator
// afterwards, because later tests expect a point.
class VnStringConvertTest : public StringLeakCheck
{
};

// Makes a failing input readable in a test message by leaving printable ASCII alone and writing
// every other character as a hex code. A null pointer gives an empty text, so rows with a null
// input can be passed straight in.
std::wstring Printable(const wchar_t* text)
{
    std::wstring out;
    for (; text != nullptr && *text != 0; ++text)
    {
        if (*text >= 0x20 && *text < 0x7F)
            out += *text;
        else
        {
            // A 16-bit character needs six characters plus the terminator, as in \x0661, so twelve
            // slots leave spare room.
            wchar_t code[12];
            std::swprintf(code, 12, L"\\x%04X", static_cast<unsigned>(*text));
            out += code;
        }
    }
    return out;
}
} // namespace

TEST_F(VnStringConvertTest, IntegerParsing)
{
    struct Case
    {
        const wchar_t* text;
        int value;
    };
    // The limits are symmetric: the magnitude is held at 2147483647 and the sign applied to it, so
    // even -2147483648, which an int could hold, comes back as -2147483647. White space is skipped
    // before the sign but not after it, which is why "- 5" gives 0.
    const Case cases[] = {
        {L"  -2147483648", -2147483647},
        {L"-99999999999", -2147483647},
        {L"2147483647", 2147483647},
        {L"2147483648", 2147483647},
        {L"99999999999999999999999", 2147483647},
        {L"12abc", 12},
        {L"x12", 0},
        {L"+7", 7},
        {L"- 5", 0},
        {L"\t\r\n 42 ", 42},
        {L"\x0661\x0662", 12},            // Arabic-Indic
        {L"\x06F3\x0030", 30},            // Extended Arabic-Indic then ASCII
        {L"\x0967\x0968\x0969", 123},     // Devanagari
        {L"\xFF19\xFF10", 90},            // full-width
        {L"\x1049", 9},                   // Myanmar nine
        {L"4\x0BE7", 4},                  // the Tamil run is not accepted
        {L"\x0669\x066A", 9},             // one past the run ends the number
        {L"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VnString::ToInt(c.text), c.value) << Printable(c.text);

    struct Case64
    {
        const wchar_t* text;
        int64_t dec;
        int64_t hex;
    };
    // Each text is read twice, once per radix. "-10" is -10 in decimal and -16 in hex, and "ffz"
    // has no decimal digits at all but gives 0xFF before the z stops it. The 19 digits of the
    // first two rows fit 64 bits in decimal and overflow them in hex, so the hex column shows the
    // saturated limit.
    const Case64 cases64[] = {
        {L"-9223372036854775808", -9223372036854775807LL, -0x7FFFFFFFFFFFFFFFLL},
        {L"9223372036854775807", 9223372036854775807LL, 0x7FFFFFFFFFFFFFFFLL},
        {L"123456789012", 123456789012LL, 0x123456789012LL},
        {L"ffz", 0, 0xFF},
        {L"-10", -10, -16},
        {L"FFFFFFFFFF", 0, 0xFFFFFFFFFFLL},
    };
    for (const Case64& c : cases64)
    {
        EXPECT_EQ(VnString::ToInt64(c.text), c.dec) << Printable(c.text);
        EXPECT_EQ(VnString::ToHex64(c.text), c.hex) << Printable(c.text);
    }

    EXPECT_EQ(VnString::ToHex(L"ff"), 255);
    EXPECT_EQ(VnString::ToHex(L"7FFFFFFF"), 0x7FFFFFFF);
    EXPECT_EQ(VnString::ToHex(L"80000000"), 0x7FFFFFFF) << "saturates like every 32-bit result";
    // The magnitude saturates before the sign is applied, so the result is the negated maximum and
    // not INT_MIN, although 0x80000000 negated would fit.
    EXPECT_EQ(VnString::ToHex(L"-80000000"), -2147483647);
    // The plain hex reader takes the 0 and stops at the x. Only the prefixed reader below steps
    // over 0x, and it treats the prefix as optional.
    EXPECT_EQ(VnString::ToHex(L"0x10"), 0) << "no prefix handling";
    EXPECT_EQ(VnString::ToHexPrefixed(L"0x1A"), 0x1A);
    EXPECT_EQ(VnString::ToHexPrefixed(L"  0XfF"), 0xFF);
    EXPECT_EQ(VnString::ToHexPrefixed(L"1A"), 0x1A);
    EXPECT_EQ(VnString::ToHexPrefixed(L"0x"), 0);
    EXPECT_EQ(VnString(L"77").ToInt(), 77);
}

TEST_F(VnStringConvertTest, DoubleParsing)
{
    // A named string, because the table keeps only its c_str() pointer and a temporary would be
    // gone before the loop reads it.
    const std::wstring nestedUnderflow = L"1e" + std::wstring(400, L'9') + L"e-999999";
    struct Case
    {
        const wchar_t* text;
        double value;
        // Counts characters from the very start of the text, leading spaces and signs included: "
        // +-3.5" is two spaces, two signs and three number characters, so 7. "1.2.3" stops at the
        // second point, so 3.
        int consumed;
    };
    const Case cases[] = {
        {L"1,5", 1.5, 3},
        {L"1.2.3", 1.2, 3},
        {L"2e3", 2000.0, 3},
        {L"1e-2", 0.01, 4},
        {L"1.5e1.9", 15.0, 7}, // the exponent is truncated to an integer
        {L"  +-3.5", -3.5, 7},
        {L"+ +2", 2.0, 4},
        {L"-0.25", -0.25, 5},
        {L"\x00E2" L"5", -5.0, 2},
        {L".5", 0.5, 2},
        {L"12abc", 12.0, 2},
        {L"abc", 0.0, 0},
        {L"", 0.0, 0},
        {nullptr, 0.0, 0},
        {L"1e99999999", INFINITY, 10},
        {L"0.1234567890123456789012345", 0.12345678901234568, 27},
        // Zero stays zero under an exponent too large for a double.
        {L"0e400", 0.0, 5},
        {L"-0.0e99999999", 0.0, 13},
        // An inner exponent whose integer digits overflow a double and whose
        // own exponent underflows it is 0, so the outer one is 10^0.
        {nestedUnderflow.c_str(), 1.0, static_cast<int>(nestedUnderflow.size())},
        {L"9e-99999999", 0.0, 11},
    };
    for (const Case& c : cases)
    {
        // Starts at a value no row expects, so a call that leaves the count unwritten for null or
        // empty text fails the comparison with 0.
        int consumed = -1;
        const double value = VnString::ToDouble(c.text, &consumed);
        // Zero multiplied by an infinite power of ten would be NaN, which is how a row such as
        // "0e400" would go wrong if the exponent were applied blindly.
        EXPECT_FALSE(std::isnan(value)) << Printable(c.text);
        // Infinity needs its own check: EXPECT_DOUBLE_EQ accepts values a few representable steps
        // apart, and the largest finite double is only one step from infinity.
        if (std::isinf(c.value))
        {
            EXPECT_TRUE(std::isinf(value)) << Printable(c.text);
        }
        else
        {
            // This comparison treats 0.0 and -0.0 as equal, so the row "-0.0e99999999" does not
            // pin the sign of the zero.
            EXPECT_DOUBLE_EQ(value, c.value) << Printable(c.text);
        }
        EXPECT_EQ(consumed, c.consumed) << Printable(c.text);
    }
    EXPECT_DOUBLE_EQ(VnString(L"4.25").ToDouble(), 4.25);

    // Integer digits beyond the range of a double still count under a
    // negative exponent: 10^400 x 10^-350 (the digits are summed one by one,
    // so the result is close, not exact).
    const std::wstring hugeOne = L"1" + std::wstring(400, L'0') + L"e-350";
    int consumed = -1;
    const double huge = VnString::ToDouble(hugeOne.c_str(), &consumed);
    // The tolerance is one part in 10^12, far wider than the few units in the last place that
    // EXPECT_DOUBLE_EQ allows, to leave room for rounding over 401 digits.
    EXPECT_NEAR(huge, 1e50, 1e38);
    EXPECT_EQ(consumed, static_cast<int>(hugeOne.size()));
}

TEST_F(VnStringConvertTest, IntegerFormattingFlags)
{
    struct Case
    {
        int64_t value;
        int radix;
        int minDigits;
        int flags;
        const wchar_t* expected;
    };
    const int ordinal = VnString::kIntOrdinal;
    // The ordinal suffix looks at the last two digits before the last one: 11, 12, 13 and 113 take
    // "th" although 1, 2, 3 and 101 do not. minDigits counts digits and not the sign, so -42 with
    // 5 becomes the six characters -00042. The hex prefix has no effect in radix 10, zero gets no
    // plus sign, and the radices 1 and 37, just outside 2 to 36, give no text.
    const Case cases[] = {
        {1, 10, 0, ordinal, L"1st"},      {2, 10, 0, ordinal, L"2nd"},      {3, 10, 0, ordinal, L"3rd"},
        {4, 10, 0, ordinal, L"4th"},      {11, 10, 0, ordinal, L"11th"},    {12, 10, 0, ordinal, L"12th"},
        {13, 10, 0, ordinal, L"13th"},    {22, 10, 0, ordinal, L"22nd"},    {101, 10, 0, ordinal, L"101st"},
        {113, 10, 0, ordinal, L"113th"},  {0, 10, 0, ordinal, L"0th"},
        {255, 16, 0, VnString::kIntHexPrefix, L"0xFF"},
        {255, 16, 0, VnString::kIntHexPrefix | VnString::kIntLowerDigits, L"0xff"},
        {255, 10, 0, VnString::kIntHexPrefix, L"255"},
        {5, 10, 0, VnString::kIntPlusSign, L"+5"},
        {0, 10, 0, VnString::kIntPlusSign, L"0"},
        {-5, 10, 0, VnString::kIntPlusSign, L"-5"},
        {42, 10, 5, 0, L"00042"},
        {42, 10, 5, VnString::kIntSpacePad, L"   42"},
        {-42, 10, 5, 0, L"-00042"},
        {35, 36, 0, 0, L"Z"},
        {5, 2, 8, 0, L"00000101"},
        {0, 10, 0, 0, L"0"},
        {INT64_MIN, 10, 0, 0, L"-9223372036854775808"},
        {7, 1, 0, 0, L""},
        {7, 37, 0, 0, L""},
    };
    for (const Case& c : cases)
    {
        wchar_t out[64];
        const int n = VnString::FormatInteger(c.value, c.radix, c.minDigits, c.flags, out, 64);
        // The array is uninitialised and a refused radix returns 0, so the buffer is compared only
        // when something was written.
        EXPECT_STREQ(n > 0 ? out : L"", c.expected) << c.value << " radix " << c.radix;
        EXPECT_EQ(n, static_cast<int>(std::wcslen(c.expected)));
    }
    // A full buffer: '?' marks the cut, the terminator stays inside.
    wchar_t small[9];
    // The array has nine slots but the calls are told of eight at most, which makes the ninth a
    // marker for writes past the given size.
    std::wmemset(small, L'#', 9);
    // Eight slots hold seven characters and the terminator. Ten digits do not fit, so six are
    // kept, the question mark takes the seventh place, and the return value 7 counts it.
    EXPECT_EQ(VnString::FormatInteger(1234567890, 10, 0, 0, small, 8), 7);
    EXPECT_STREQ(small, L"123456?");
    EXPECT_EQ(small[8], L'#');
    EXPECT_EQ(VnString::FormatInteger(1234567, 10, 0, 0, small, 8), 7);
    EXPECT_STREQ(small, L"1234567") << "exactly full is not cut";
    // The marks are laid again because the earlier calls filled the buffer; an untouched first
    // slot then proves that the refused call wrote nothing, not even a terminator.
    std::wmemset(small, L'#', 9);
    EXPECT_EQ(VnString::FormatInteger(1, 10, 0, 0, small, 7), 0) << "fewer than 8 slots: nothing";
    EXPECT_EQ(small[0], L'#');

    VnString s;
    s.SetInt(-255, 16, 4);
    EXPECT_STREQ(s.c_str(), L"-00FF");
    s.SetInt(INT64_MAX);
    EXPECT_STREQ(s.c_str(), L"9223372036854775807");
    // A width far beyond the 64 slots used above: the string must make room for all 600 digits,
    // with 599 zeros before the 5, and not cut them as the fixed buffer does.
    s.SetInt(5, 10, 600);
    EXPECT_EQ(s.GetLength(), 600);
    EXPECT_EQ(s[599], L'5');
    EXPECT_EQ(s[0], L'0');
}

TEST_F(VnStringConvertTest, DoubleFormatting)
{
    struct Case
    {
        double value;
        int decimals;
        bool keep;
        int minIntDigits;
        int flags;
        const wchar_t* expected;
    };
    const int point = VnString::kDoublePointSeparator;
    // With -1 decimals the shortest sufficient digits are written. 1.25 and 0.125 are exact in
    // binary, so these are true ties and show halves rounding away from zero. 9.96875 to one
    // decimal carries into the integer part as 10.0, and without keep the trailing zero and the
    // separator go. Values of 2^63 and 2^70 lie beyond int64_t, so the integer part cannot be
    // produced through one. NaN and infinity both become a question mark.
    const Case cases[] = {
        {2.5, -1, false, 0, point, L"2.5"},
        {1.25, 1, false, 0, point, L"1.3"},
        {9.96875, 1, false, 0, point, L"10"},
        {0.5, 1, true, 0, point | VnString::kDoubleOmitZeroInteger, L".5"},
        {0.0, 1, false, 0, VnString::kDoubleOmitZeroInteger, L"0"},
        {-3.0, -1, false, 0, point, L"-3"},
        {3.0, 2, true, 0, point, L"3.00"},
        {3.0, -1, true, 0, point, L"3"},
        {0.1, -1, false, 0, point, L"0.1"},
        {0.3, -1, false, 0, point, L"0.3"},
        {0.125, 2, false, 0, point, L"0.13"},
        {1.5, 0, false, 0, point, L"2"},
        {7.0, -1, false, 3, point, L"007"},
        {2.0, -1, false, 0, VnString::kDoublePlusSign, L"+2"},
        {0.0, -1, false, 0, VnString::kDoublePlusSign, L"+0"},
        {-0.75, 4, true, 0, point, L"-0.7500"},
        {1.0 / 3.0, 20, false, 0, point, L"0.3333333333333333"},
        {1e20, -1, false, 0, point, L"100000000000000000000"},
        {9223372036854775808.0, -1, false, 0, point, L"9223372036854775808"},
        {1180591620717411303424.0, -1, false, 0, point, L"1180591620717411303424"},
        {NAN, 2, false, 0, point, L"?"},
        {-INFINITY, 2, false, 0, point, L"?"},
    };
    for (const Case& c : cases)
    {
        VnString s;
        s.SetDouble(c.value, c.decimals, c.keep, c.minIntDigits, c.flags);
        EXPECT_STREQ(s.c_str(), c.expected) << c.value << " decimals " << c.decimals;
        // The capacity counts the terminator, so 257 slots hold 256 characters. Even a
        // one-character result must have this room.
        EXPECT_GE(s.GetData()->capacity, 257) << "room for 256 characters";
    }
    VnString big;
    // The largest double has 309 integer digits, more than the 256 characters of room checked
    // above, so the buffer has to grow beyond it.
    big.SetDouble(1.7976931348623157e308, -1, false, 0, point);
    EXPECT_EQ(big.GetLength(), 309);
    EXPECT_STREQ(big.Left(6).c_str(), L"179769");
}

// With the user's locale the module's separator and tables come from the
// system's locale calls: the runtime library's locale, which the whole
// process shares, stays as the process set it, whatever it is, and so do
// its own formatting and parsing.
TEST_F(VnStringConvertTest, UserLocaleLeavesTheRuntimeLocaleAlone)
{
    wchar_t user[8] = {};
    ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, user, 8), 0);
    // A comma is the only user separator expected to be taken over; anything else the system
    // reports is expected to come out as a point.
    const wchar_t userSeparator = user[0] == L',' ? L',' : L'.';

    struct Case
    {
        const char* runtimeLocale;
        const char* printed; // printf("%.1f", 1.5) under it
        double parsed;       // atof("2,5") under it
    };
    const Case cases[] = {{"German_Germany.1252", "1,5", 2.5}, {"C", "1.5", 2.0}};
    // Copied into a string because the pointer setlocale returns refers to storage that a later
    // setlocale call may overwrite.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const Case& c : cases)
    {
        ASSERT_NE(std::setlocale(LC_ALL, c.runtimeLocale), nullptr) << c.runtimeLocale;
        const std::string before = std::setlocale(LC_ALL, nullptr);
        // True selects the system's user locale as the source. The checks that follow must come
        // after it, since they show what the rebuild did and did not change.
        GetStringManager()->RebuildTables(true);

        EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before) << c.runtimeLocale;
        char printed[16] = {};
        std::snprintf(printed, sizeof printed, "%.1f", 1.5);
        EXPECT_STREQ(printed, c.printed) << c.runtimeLocale;
        // Under "C" the comma ends the number, so atof gives 2.0. Under the German locale the same
        // text is 2.5, which shows that the runtime's parser still follows its own locale.
        EXPECT_DOUBLE_EQ(std::atof("2,5"), c.parsed) << c.runtimeLocale;

        EXPECT_EQ(VnString::GetDecimalSeparator(), userSeparator) << c.runtimeLocale;
        VnString s;
        s.SetDouble(2.5);
        // Built at run time because the separator depends on the settings of the machine running
        // the test.
        const wchar_t expected[] = {L'2', userSeparator, L'5', 0};
        EXPECT_STREQ(s.c_str(), expected) << c.runtimeLocale;
        EXPECT_DOUBLE_EQ(s.ToDouble(), 2.5);
        EXPECT_EQ(VnCharLower(0xC4), 0xE4);
        EXPECT_TRUE(VnCharIsDigit(L'7'));
        EXPECT_TRUE(VnCharIsSpace(0x3000)) << "ideographic space, above 255";
    }
    // The runtime locale goes back before the tables are rebuilt: with false the rebuild measures
    // the runtime's locale, and in the opposite order it would measure the one the loop left
    // behind.
    std::setlocale(LC_ALL, saved.c_str());
    GetStringManager()->RebuildTables(false);
    EXPECT_EQ(VnString::GetDecimalSeparator(), L'.');
}

// The separator of the locale: switched for this test only.
TEST_F(VnStringConvertTest, CommaLocaleSeparatorBothWays)
{
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "German_Germany.1252"), nullptr);
    // The separator is held between calls, so each change of the runtime locale here is followed
    // by a reset before the new separator is expected.
    VnString::ResetDecimalSeparator();
    EXPECT_EQ(VnString::GetDecimalSeparator(), L',');

    VnString s;
    s.SetDouble(2.5);
    EXPECT_STREQ(s.c_str(), L"2,5");
    EXPECT_DOUBLE_EQ(s.ToDouble(), 2.5);
    s.SetDouble(2.5, -1, false, 0, VnString::kDoublePointSeparator);
    EXPECT_STREQ(s.c_str(), L"2.5");
    EXPECT_DOUBLE_EQ(s.ToDouble(), 2.5);
    s.Format(L"%.2f", FormatArg::Double(-1.5));
    EXPECT_STREQ(s.c_str(), L"-1,50");
    EXPECT_DOUBLE_EQ(s.ToDouble(), -1.5);

    // Same order as at the start: locale first, then the reset, so that the separator is taken
    // from the restored locale.
    std::setlocale(LC_ALL, saved.c_str());
    VnString::ResetDecimalSeparator();
    EXPECT_EQ(VnString::GetDecimalSeparator(), L'.');
    s.SetDouble(2.5);
    EXPECT_STREQ(s.c_str(), L"2.5");
}

namespace
{
// The user's decimal separator, changed in the user's own settings (where
// the control panel changes it) for one test, and put back as it was.
class UserSeparatorScope
{
public:
    // If the setting cannot be read, saved_ stays false and the destructor writes nothing back, so
    // an empty text is not stored as the user's separator.
    UserSeparatorScope() { saved_ = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text_, 8) > 0; }
    // Runs also when a failed ASSERT leaves the test early. The setting is restored first, then
    // the tables are rebuilt from the runtime locale, so later tests do not inherit a separator
    // measured inside this scope.
    ~UserSeparatorScope()
    {
        if (saved_)
            SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text_);
        GetStringManager()->RebuildTables(false);
    }
    // A copy would hold the same saved text and write it back a second time at its own end,
    // possibly after another change.
    UserSeparatorScope(const UserSeparatorScope&) = delete;
    UserSeparatorScope& operator=(const UserSeparatorScope&) = delete;

    bool Saved() const { return saved_; }
    // Changes the user's real setting and saves nothing itself, so it should be called only while
    // a scope object is alive to put the old value back.
    static bool Set(const wchar_t* separator) { return SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator); }

private:
    wchar_t text_[8] = {};
    bool saved_ = false;
};
} // namespace

// With the user's locale, the separator is the one of the user's settings,
// measured again each time the tables are rebuilt for a changed locale: a
// comma, then a point, then a comma again. Without it, the runtime's "C"
// locale gives a point whatever the user has set.
TEST_F(VnStringConvertTest, UserLocaleSeparatorIsMeasuredAgainWhenTheLocaleChanges)
{
    UserSeparatorScope scope;
    ASSERT_TRUE(scope.Saved());
    const std::string runtime = std::setlocale(LC_ALL, nullptr);
    // The row with followUser false expects a point, which holds only if the runtime locale has
    // one; stopping here keeps a different start locale from looking like a formatting error.
    ASSERT_EQ(runtime, "C");
    struct Case
    {
        const wchar_t* userSeparator;
        bool followUser;
        const wchar_t* formatted; // SetDouble(2.5)
        const wchar_t* printed;   // Format("%.2f", -1.5)
    };
    // The order of the rows matters. Going from comma to point and back catches a separator that
    // was measured once and then kept, and the last row leaves the user's comma in place so that
    // only followUser explains the point.
    const Case cases[] = {
        {L",", true, L"2,5", L"-1,50"},
        {L".", true, L"2.5", L"-1.50"},
        {L",", true, L"2,5", L"-1,50"},
        {L",", false, L"2.5", L"-1.50"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "user separator '" << static_cast<char>(c.userSeparator[0])
                                        << (c.followUser ? "', user locale" : "', runtime locale"));
        // The setting must change before the rebuild, because the tables take the separator at
        // that moment and not when a number is formatted.
        ASSERT_TRUE(UserSeparatorScope::Set(c.userSeparator));
        GetStringManager()->RebuildTables(c.followUser);
        VnString s;
        s.SetDouble(2.5);
        EXPECT_STREQ(s.c_str(), c.formatted);
        EXPECT_DOUBLE_EQ(s.ToDouble(), 2.5);
        s.Format(L"%.2f", FormatArg::Double(-1.5));
        EXPECT_STREQ(s.c_str(), c.printed);
        EXPECT_DOUBLE_EQ(s.ToDouble(), -1.5);
        s.SetDouble(2.5, -1, false, 0, VnString::kDoublePointSeparator);
        EXPECT_STREQ(s.c_str(), L"2.5") << "the point flag keeps a point";
        EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), runtime) << "the runtime's locale is left alone";
    }
}

TEST_F(VnStringConvertTest, Utf8Decoding)
{
    struct Case
    {
        const char* bytes;
        int byteCount; // -1: the zero-terminated form
        const wchar_t* expected;
        int length;
    };
    // Bytes that form no complete sequence are kept one by one as characters of the same value: E2
    // 82 gives two characters. A four-byte sequence does not fit one 16-bit character and becomes
    // a single question mark. ED A0 BD is decoded as D83D, half of a surrogate pair, without being
    // refused. In the counted form a 0 byte still ends the text, so five bytes of "ab\0cd" give
    // length 2.
    const Case cases[] = {
        {"A", -1, L"A", 1},
        {"\xC3\xA9", -1, L"\xE9", 1},
        {"\xE2\x82\xAC", -1, L"\x20AC", 1},
        {"\xF0\x9F\x98\x80", -1, L"?", 1},
        {"\xE9", -1, L"\xE9", 1},
        {"\xE9" "A", -1, L"\xE9" L"A", 2},
        {"\x80", -1, L"\x80", 1},
        {"\xC3", -1, L"\xC3", 1},
        {"\xE2\x82", -1, L"\xE2\x82", 2},
        {"\xF0\x9F\x98", -1, L"\xF0\x9F\x98", 3},
        {"\xED\xA0\xBD", -1, L"\xD83D", 1},
        {"ab\0cd", 5, L"ab", 2},
        {"\xC3\xA9", 1, L"\xC3", 1},
        {"\xE2\x82\xAC" "x", 3, L"\x20AC", 1},
        {"\xF0\x9F\x98\x80", 3, L"\xF0\x9F\x98", 3},
        {"", -1, L"", 0},
        {nullptr, -1, L"", 0},
        {"abc", 0, L"", 0},
    };
    // A counted text ends before an inaccessible page too: the decoder must
    // not even look at the byte after the count.
    GuardedPage guard;
    ASSERT_TRUE(guard.Valid());
    for (const Case& c : cases)
    {
        VnString s;
        if (c.byteCount < 0)
            s.SetFromUTF8(c.bytes);
        else
            s.SetFromUTF8(c.bytes, c.byteCount);
        EXPECT_STREQ(s.c_str(), c.expected) << (c.bytes ? c.bytes : "(null)");
        EXPECT_EQ(s.GetLength(), c.length);
        EXPECT_STREQ(VnString::FromUtf8(c.bytes, c.byteCount).c_str(), c.expected);
        if (c.bytes != nullptr && c.byteCount > 0)
        {
            VnString edge;
            // The string is built with an explicit size so that an embedded 0 byte is carried
            // along, and so that nothing beyond the count is placed before the page.
            edge.SetFromUTF8(guard.PlaceBytes(std::string(c.bytes, static_cast<size_t>(c.byteCount))), c.byteCount);
            EXPECT_STREQ(edge.c_str(), c.expected) << c.bytes << " before the page";
        }
    }
    // An overlong form is not rejected: C0 80 is a 0 character inside the text.
    VnString zero;
    // The literal is split because b is a hex digit and would otherwise be taken into the escape
    // before it. Single characters are checked afterwards, since a string comparison would stop at
    // the 0 in the middle.
    zero.SetFromUTF8("a\xC0\x80" "b");
    EXPECT_EQ(zero.GetLength(), 3);
    EXPECT_EQ(zero[1], 0);
    EXPECT_EQ(zero[2], L'b');
}

TEST_F(VnStringConvertTest, Utf8DecodingGrowthRules)
{
    struct Case
    {
        int asciiBytes;
        int byteCount; // -1: zero-terminated form
        // Includes the slot for the terminator: 31 characters fill a capacity of 32 exactly, and
        // the 32nd forces the next size.
        int capacity;
    };
    const Case cases[] = {
        {5, -1, 32},    // room for 31
        {31, -1, 32},
        {32, -1, 261},  // full: room for 260
        {300, -1, 301}, // then by exactly what is left to decode
        {5, 5, 6},      // counted form: exact
        {300, 300, 301},
    };
    for (const Case& c : cases)
    {
        // A fresh manager for each row, as a buffer cached by an earlier row could be handed out
        // again with a larger capacity than the one asked for.
        VnStringGlobals manager; // an empty cache: capacities are exact
        {
            // Starting from this manager's own empty string ties later allocations to it. The
            // inner block ends the string's life before the live buffers are counted and before
            // the manager itself goes away.
            VnString s = VnString::Adopt(manager.GetNil());
            const std::string text(static_cast<size_t>(c.asciiBytes), 'x');
            if (c.byteCount < 0)
                s.SetFromUTF8(text.c_str());
            else
                s.SetFromUTF8(text.c_str(), c.byteCount);
            EXPECT_EQ(s.GetLength(), c.asciiBytes);
            EXPECT_EQ(s.GetData()->capacity, c.capacity) << c.asciiBytes << " " << c.byteCount;
            EXPECT_EQ(s.GetManager(), &manager);
        }
        EXPECT_EQ(manager.GetLiveBufferCount(), 0);
    }
    // A private buffer with more room is reused.
    VnString big;
    // Leaves an empty string that still owns a large buffer. The pointer is taken after the
    // release, so an equal pointer later means the decoder wrote into that same buffer.
    big.GetBuffer(500);
    big.ReleaseBuffer(0);
    const wchar_t* before = big.c_str();
    big.SetFromUTF8("short");
    EXPECT_EQ(big.c_str(), before);
    EXPECT_STREQ(big.c_str(), L"short");
}

TEST_F(VnStringConvertTest, Utf8Encoding)
{
    struct Case
    {
        const wchar_t* text;
        const char* bytes;
    };
    // 07FF and 0800 are the two sides of the step from two bytes to three. Surrogates are encoded
    // one at a time, three bytes each, so a pair takes six bytes and not the four of standard
    // UTF-8; the decoder accepts the same form.
    const Case cases[] = {
        {L"A", "A"},
        {L"\xE9", "\xC3\xA9"},
        {L"\x07FF", "\xDF\xBF"},
        {L"\x0800", "\xE0\xA0\x80"},
        {L"\x20AC", "\xE2\x82\xAC"},
        {L"\xD83D\xDE00", "\xED\xA0\xBD\xED\xB8\x80"},
        {L"", ""},
    };
    for (const Case& c : cases)
    {
        // The static calls count the terminator in their result, while the buffer's Size() leaves
        // it out, hence the minus one below. The memory comparison uses the full count and so also
        // proves that the buffer is terminated.
        const int expected = static_cast<int>(std::strlen(c.bytes)) + 1;
        EXPECT_EQ(VnString::UTF8Length(c.text), expected);
        char out[16];
        EXPECT_EQ(VnString::ToUTF8(c.text, out, -1, sizeof(out)), expected);
        EXPECT_STREQ(out, c.bytes);
        VnBuffer buffer;
        VnString(c.text).ToUTF8(buffer);
        EXPECT_EQ(buffer.Size(), expected - 1);
        EXPECT_EQ(std::memcmp(buffer.Data(), c.bytes, static_cast<size_t>(expected)), 0);
    }
    EXPECT_EQ(VnString::UTF8Length(L"ab\0cd", 5), 3) << "a 0 ends the output";
    EXPECT_EQ(VnString::UTF8Length(L"abcd", 2), 3);
    // Null is treated as empty text, which still needs one byte for the terminator.
    EXPECT_EQ(VnString::UTF8Length(nullptr), 1);
    // The output never passes its size and never cuts a sequence.
    char out[4];
    std::memset(out, '#', sizeof(out));
    // The letter, the three bytes of the euro sign and the terminator need five bytes, and only
    // four are given. The whole sign is dropped, so 2 is returned and the third byte keeps its
    // mark.
    EXPECT_EQ(VnString::ToUTF8(L"a\x20AC", out, -1, 4), 2);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(out[2], '#');
    // With no room even for a terminator, the result is 0 and not 1, which tells this case apart
    // from an empty text.
    EXPECT_EQ(VnString::ToUTF8(L"abc", out, -1, 0), 0);
}

TEST_F(VnStringConvertTest, WideTextAndByteOrderMarks)
{
    struct Case
    {
        const wchar_t* text;
        bool honour;
        const wchar_t* expected;
    };
    // FFFE in front means that the bytes of each following character are swapped: 6100 becomes
    // 0061, the letter a, and 00D8 becomes D800. A mark is dropped only at the very start and only
    // when honour is set; elsewhere it stays an ordinary character.
    const Case cases[] = {
        {L"\xFEFF" L"ab", true, L"ab"},
        {L"\xFFFE\x6100\x6200\x00D8", true, L"ab\xD800"},
        {L"\xFEFF" L"ab", false, L"\xFEFF" L"ab"},
        {L"a\xFEFF", true, L"a\xFEFF"},
        {L"\xFEFF", true, L""},
        {nullptr, true, L""},
    };
    for (const Case& c : cases)
    {
        // Starts with text so that the null row shows the old contents being cleared.
        VnString s(L"old");
        s.SetFromWide(c.text, c.honour);
        EXPECT_STREQ(s.c_str(), c.expected) << Printable(c.text);
    }
    VnString counted;
    // The count includes the mark: three units are the mark and two letters, so the fourth unit is
    // left out.
    counted.SetFromWide(L"\xFFFE\x6100\x6200\x6300", 3, true);
    EXPECT_STREQ(counted.c_str(), L"ab");
}

TEST_F(VnStringConvertTest, AnsiCodePage)
{
    VnString s(L"old");
    s.SetFromANSI("plain");
    EXPECT_STREQ(s.c_str(), L"plain");
    s.SetFromANSI(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    s.SetFromANSI("");
    EXPECT_TRUE(s.IsEmpty());
    // Bytes above 7F mean different characters under other code pages, so the exact result is
    // compared only where 80 is the euro sign and E9 is an accented e.
    if (GetACP() == 1252)
    {
        s.SetFromANSI("caf\xE9 \x80");
        EXPECT_STREQ(s.c_str(), L"caf\xE9 \x20AC");
    }
}

TEST_F(VnStringConvertTest, EscapeXml)
{
    struct Case
    {
        const wchar_t* text;
        int flags;
        const wchar_t* expected;
    };
    // Ampersand and angle brackets are escaped with no flag set, while quotes, apostrophes and
    // control characters each need theirs. Tab, line feed and carriage return stay as they are
    // even under the control flag.
    const Case cases[] = {
        {L"a < b", VnString::kXmlQuote, L"a &lt; b"},
        {L"say \"hi\"", VnString::kXmlQuote, L"say &quot;hi&quot;"},
        {L"say \"hi\" & <go>", 0, L"say \"hi\" &amp; &lt;go&gt;"},
        {L"it's", VnString::kXmlApostrophe, L"it&apos;s"},
        {L"it's", VnString::kXmlQuote, L"it's"},
        {L"\x01\x1F\t\n\r", VnString::kXmlControl, L"&#x1;&#x1f;\t\n\r"},
        {L"\x01\x02x", VnString::kXmlControl | VnString::kXmlControlAsQuestion, L"&#x1;?x"},
        {L"\x02", 0, L"\x02"},
        {L"&&", 0x40 | 0x01, L"&amp;&amp;"},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        s.EscapeXML(c.flags);
        EXPECT_STREQ(s.c_str(), c.expected) << Printable(c.text) << " flags " << c.flags;
    }
    VnString plain(L"nothing to escape \"here\"");
    const wchar_t* before = plain.c_str();
    plain.EscapeXML(0);
    EXPECT_EQ(plain.c_str(), before) << "the buffer is kept";
}

TEST_F(VnStringConvertTest, DecodeUrl)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // Decoded bytes are read as UTF-8 where they form a sequence, so %C3%A9 is one character, and
    // a lone %e9 keeps its byte value. Incomplete or non-hex escapes stay as text, and a plus is
    // not turned into a space. Decoding is a single pass: %2541 gives %41 and not A.
    const Case cases[] = {
        {L"a%20b", L"a b"},       {L"a+b", L"a+b"},         {L"%4", L"%4"},
        {L"%zz%", L"%zz%"},       {L"%41%42", L"AB"},       {L"100%", L"100%"},
        {L"%C3%A9t%C3%A9", L"\xE9t\xE9"}, {L"%e9x", L"\xE9x"}, {L"%2541", L"%41"},
        {L"ab", L"ab"},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        s.DecodeURL();
        EXPECT_STREQ(s.c_str(), c.expected) << c.text;
    }
}

TEST_F(VnStringConvertTest, TokensRoundTrip)
{
    VnString s;
    s.AppendToken(L"abc");
    s.AppendToken(L"");
    s.AppendToken(-12);
    s.AppendToken(L"(2:x)");
    // The length before the colon tells a reader where the text ends, so brackets and colons
    // inside a token need no escaping, as in the last one.
    EXPECT_STREQ(s.c_str(), L"(3:abc)(0:)(3:-12)(5:(2:x))");
    EXPECT_GE(s.GetData()->capacity, 1025) << "room asked in steps of 1024";

    int position = 0;
    VnString out;
    ASSERT_TRUE(s.ReadToken(position, out));
    EXPECT_STREQ(out.c_str(), L"abc");
    EXPECT_EQ(position, 7);
    ASSERT_TRUE(s.ReadToken(position, out));
    EXPECT_TRUE(out.IsEmpty());
    // The fallback 99 differs from the stored value, so the result shows that the number was
    // really read.
    EXPECT_EQ(s.ReadTokenInt(position, 99), -12);
    ASSERT_TRUE(s.ReadToken(position, out));
    EXPECT_STREQ(out.c_str(), L"(2:x)");
    EXPECT_EQ(position, s.GetLength());
    EXPECT_FALSE(s.ReadToken(position, out));

    VnString self(L"abc");
    // The argument points into the string's own buffer, which may be replaced while room is made;
    // the three characters must survive that, and the length must be taken before anything is
    // appended.
    self.AppendToken(self.c_str());
    EXPECT_STREQ(self.c_str(), L"abc(3:abc)");
}

TEST_F(VnStringConvertTest, ReadTokenRejectsMalformedTokens)
{
    struct Case
    {
        const wchar_t* text;
        int start;
        bool ok;
        const wchar_t* out;
        // A failed read leaves the position where it stopped and not at the start. In "(1:ab)" the
        // one counted character is at 3 and the closing bracket is missed at 4, so 4. A start
        // outside the text, or not on an opening bracket, leaves it unchanged.
        int position; // after the call
    };
    const Case cases[] = {
        {L"(3:ab)", 0, false, L"", 3},
        {L"(2:ab)", 0, true, L"ab", 6},
        {L"x(1:a)", 1, true, L"a", 6},
        {L"(0:)", 0, true, L"", 4},
        {L"(1:a", 0, false, L"", 3},
        {L"(a:b)", 0, false, L"", 1},
        {L"(:)", 0, false, L"", 1},
        {L"(1:ab)", 0, false, L"", 4},
        {L"(99999999999999999999:a)", 0, false, L"", 22},
        {L"(2:ab)", -1, false, L"", -1},
        {L"(2:ab)", 6, false, L"", 6},
        {L"x", 0, false, L"", 0},
    };
    for (const Case& c : cases)
    {
        const VnString s(c.text);
        // Filled beforehand so that the failing rows prove that the output is emptied and does not
        // keep its old text.
        VnString out(L"previous");
        int position = c.start;
        EXPECT_EQ(s.ReadToken(position, out), c.ok) << c.text;
        EXPECT_STREQ(out.c_str(), c.out) << c.text;
        EXPECT_EQ(position, c.position) << c.text;
    }
    int position = 0;
    EXPECT_EQ(VnString(L"(2:42)").ReadTokenInt(position, 7), 42);
    position = 0;
    // A well-formed but empty token also yields the fallback, just like the malformed one below,
    // so a caller of ReadTokenInt cannot tell the two apart by the value.
    EXPECT_EQ(VnString(L"(0:)").ReadTokenInt(position, 7), 7);
    position = 0;
    EXPECT_EQ(VnString(L"(x").ReadTokenInt(position, 7), 7);
}

TEST_F(VnStringConvertTest, NextNumberedName)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // Only a closing bracketed number of one to four digits without a leading zero is counted up;
    // otherwise " (1)" is added. 9999 may still grow to 10000, but a five-digit number read back
    // is no longer recognised, as the 12345 row shows. The spacing before the bracket is kept, and
    // a non-ASCII digit is read by its value and written back in ASCII, so Arabic three becomes 4.
    const Case cases[] = {
        {L"Track", L"Track (1)"},
        {L"Track (9)", L"Track (10)"},
        {L"Track (12345)", L"Track (12345) (1)"},
        {L"Track (9999)", L"Track (10000)"},
        {L"Report (7)", L"Report (8)"},
        {L"Report(7)", L"Report(8)"},
        {L"Report (07)", L"Report (07) (1)"},
        {L"a (1a)", L"a (1a) (1)"},
        {L"x ()", L"x () (1)"},
        {L"(5)", L"(6)"},
        {L"n (\x0663)", L"n (4)"},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        s.NextNumberedName();
        EXPECT_STREQ(s.c_str(), c.expected) << Printable(c.text);
    }
}
