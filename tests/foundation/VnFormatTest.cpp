// Format and its typed argument records.
#include <gtest/gtest.h>

#include "foundation/VnString.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
class VnFormatTest : public StringLeakCheck
{
};
} // namespace

TEST_F(VnFormatTest, Conversions)
{
    const VnString name(L"abcdefgh");
    struct Case
    {
        const wchar_t* pattern;
        FormatArg arg;
        const wchar_t* expected;
    };
    // A width on %s is a maximum length, counted after conversion, so %3s keeps three characters
    // that took five UTF-8 bytes. On %d it pads with zeros, or with blanks after a space flag. An
    // argument of the wrong type is not converted: %s gives empty text, %d and %f give 0. Without
    // a width %x prints the low 32 bits, at width 9 all 64. In %3.1f the 3 counts whole digits, so
    // 2.25 becomes 002.3. %c yields nothing for 0 or for a value above 16 bits.
    const Case cases[] = {
        {L"%5s", FormatArg::Wide(L"abcdefgh"), L"abcde"},
        {L"%5s", FormatArg::String(name), L"abcde"},
        {L"%3s|", FormatArg::Utf8("\xC3\xA9t\xC3\xA9"), L"\xE9t|"},
        {L"%s", FormatArg::Wide(L"wide"), L"wide"},
        {L"%s", FormatArg::Utf8("caf\xC3\xA9"), L"caf\xE9"},
        {L"%s", FormatArg::Wide(nullptr), L"(null)"},
        {L"%s", FormatArg::Utf8(nullptr), L"(null)"},
        {L"[%s]", FormatArg::Int(5), L"[]"},
        {L"%5d", FormatArg::Int(42), L"00042"},
        {L"% 5d", FormatArg::Int(42), L"   42"},
        {L"%.3d", FormatArg::Int(7), L"007"},
        {L"%d", FormatArg::None(), L"0"},
        {L"%d", FormatArg::Double(2.5), L"0"},
        {L"%d", FormatArg::Int(-12), L"-12"},
        {L"%I64d", FormatArg::Int(-9223372036854775807LL - 1), L"-9223372036854775808"},
        {L"%ld", FormatArg::Int(123), L"123"},
        {L"%u", FormatArg::Int(4000000000LL), L"4000000000"},
        {L"%x", FormatArg::Int(-1), L"ffffffff"},
        {L"%X", FormatArg::Int(0xBEEF), L"BEEF"},
        {L"%9x", FormatArg::Int(-1), L"ffffffffffffffff"},
        {L"%p", FormatArg::Int(0x1234), L"00001234"},
        {L"%h", FormatArg::Int(255), L"0x000000FF"},
        {L"%c", FormatArg::Int(L'Z'), L"Z"},
        {L"[%c]", FormatArg::Int(0), L"[]"},
        {L"[%c]", FormatArg::Int(0x10000), L"[]"},
        {L"%.2f", FormatArg::Double(1.0), L"1.00"},
        {L"%f", FormatArg::Double(2.0), L"2"},
        {L"%3.1f", FormatArg::Double(2.25), L"002.3"},
        {L"%f", FormatArg::Int(3), L"0"},
        {L"100%%", FormatArg::None(), L"100%"},
        {L"%q", FormatArg::None(), L"q"},
        {L"tail%", FormatArg::None(), L"tail"},
    };
    for (const Case& c : cases)
    {
        VnString s;
        s.Format(c.pattern, c.arg);
        // %f uses the locale's separator; these cases run under the "C" locale.
        EXPECT_STREQ(s.c_str(), c.expected) << c.pattern;
    }
}

TEST_F(VnFormatTest, ArgumentsAreConsumedInOrderAndPlainValuesConvert)
{
    const VnString who(L"world");
    EXPECT_STREQ(VnString::Formatted(L"%s, %d, %s, %x", who, 7, "utf8", 255u).c_str(), L"world, 7, utf8, ff");
    // The doubled percent sign uses up no argument, so the second %d still receives 2.
    EXPECT_STREQ(VnString::Formatted(L"%d%%%d", 1, 2).c_str(), L"1%2");
    EXPECT_STREQ(VnString::Formatted(L"%d %d %d %d %d", 1, 2, 3, 4).c_str(), L"1 2 3 4 0") << "a fifth record is type 0";
    VnString self(L"abc");
    // The string is both target and source, so its old text has to last until both arguments have
    // been read.
    self.Format(L"%s-%s", self, self);
    EXPECT_STREQ(self.c_str(), L"abc-abc");
    const FormatArg many[6] = {1, 2, 3, 4, 5, 6};
    VnString list;
    // The records come as an array with an explicit count, and the pattern takes them in order up
    // to the sixth.
    list.FormatList(L"%d%d%d%d%d%d", many, 6);
    EXPECT_STREQ(list.c_str(), L"123456");
}

TEST_F(VnFormatTest, PointerAndGuid)
{
    VnString s;
    s.SetPointer(reinterpret_cast<const void*>(0xABCDEF));
    EXPECT_STREQ(s.c_str(), L"00ABCDEF");
    const GUID guid = {0x7D2A4C61, 0x93E8, 0x4B05, {0xA1, 0xF7, 0x6E, 0x0B, 0x5C, 0x8D, 0x29, 0x13}};
    // The first two bytes of the trailing array form the fourth group and the other six the fifth.
    s.GuidToText(guid);
    EXPECT_STREQ(s.c_str(), L"{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}");
    // Small values show that each group is padded with zeros to its full width.
    const GUID small = {0x1, 0x2, 0x3, {0, 4, 0, 0, 0, 0, 0, 5}};
    s.GuidToText(small);
    EXPECT_STREQ(s.c_str(), L"{00000001-0002-0003-0004-000000000005}");
}
