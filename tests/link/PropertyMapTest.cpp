/*
 * Drives a property map that stores text under case-insensitive keys, and a packet type filled
 * from UTF-8 bytes that offers the same getters. Wide strings are copied into std::wstring before
 * comparison, so the checks cover content and length. The cases go from plain sets and removals,
 * through typed access and whole-map operations, to the three text forms: a length-prefixed token
 * form, a listing and XML. The reading tests first put an old entry into the target, because a
 * load has to replace what was there even when it fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/VnPropertyMap.h"
#include "foundation/VnXmlDocument.h"

namespace
{
// Copies by GetLength instead of stopping at the first zero character, so a wrong length or an
// embedded zero makes a comparison fail.
std::wstring S(const VnString& s) { return std::wstring(s.c_str(), static_cast<size_t>(s.GetLength())); }

// The listing prints keys in their stored spelling, which the getters cannot show because they
// ignore case.
std::wstring Listing(const VnPropertyMap& map)
{
    VnString out;
    map.ToText(out, L"", L"\n");
    return S(out);
}

// The size is passed explicitly, so bytes behind a zero byte reach the packet and it must find the
// end of the text itself.
bool Load(VnIpcPacket& packet, const std::string& bytes)
{
    return packet.LoadFromUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
} // namespace

TEST(PropertyMap, KeysIgnoreCaseAndKeepTheirFirstSpelling)
{
    VnPropertyMap map;
    map.SetString(L"Result", L"1");
    // Replaces the value under the existing key; the listing below must therefore show the
    // spelling Result with the value 2.
    map.SetString(L"RESULT", L"2");
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_TRUE(map.Contains(L"result"));
    EXPECT_EQ(S(map.GetString(L"rEsUlT")), L"2");
    EXPECT_EQ(Listing(map), L"Result: 2\n");
    EXPECT_EQ(S(map.GetString(L"absent")), L"");
    EXPECT_EQ(S(map.GetString(L"absent", L"dflt")), L"dflt");
    // An empty key is an ordinary key, not a request to do nothing.
    map.SetString(L"", L"empty key");
    EXPECT_EQ(S(map.GetString(L"")), L"empty key");
}

TEST(PropertyMap, EmptyValuesAndTheLastEntry)
{
    VnPropertyMap map;
    map.SetString(L"zone", L"3");
    // The third argument decides what an empty value does: false stores it, true removes the
    // entry. The stored empty text then wins over the default x, since defaults are for absent
    // keys.
    map.SetString(L"Zone", L"", false);
    EXPECT_TRUE(map.Contains(L"zone"));
    EXPECT_EQ(S(map.GetString(L"zone", L"x")), L"");
    map.SetString(L"Zone", L"", true);
    EXPECT_FALSE(map.Contains(L"zone"));
    // The map is empty again, exactly like a fresh one.
    EXPECT_TRUE(map.IsEmpty());
    // Compares a map that was filled and emptied with one never used, so anything left behind by
    // the removal would show up as a difference.
    VnPropertyMap fresh;
    EXPECT_TRUE(map.IsEqual(fresh));
    map.SetInt(L"a", 1);
    map.Remove(L"A");
    EXPECT_TRUE(map.IsEmpty());
    map.Remove(L"a"); // nothing to remove
    EXPECT_TRUE(map.IsEmpty());
}

TEST(PropertyMap, TypedGettersReadWhatTheTextParsesTo)
{
    struct Case
    {
        const wchar_t* stored; // null: key absent
        int32_t intValue;      // GetInt with default -7
        double doubleValue;    // GetDouble with default 2.75
    };
    // Parsing skips leading white space, takes a sign and stops at the first character that does
    // not fit, so " +12abc" gives 12. A comma counts as a decimal point for doubles, while the
    // integer getters stop there: "12,5" gives 12 and 12.5. They also stop at an exponent, so
    // "2e3" gives 2 against 2000.0. The lowest 32-bit number comes back from them as -2147483647,
    // one above what the text says.
    const Case cases[] = {
        {L" +12abc", 12, 12.0},
        {L"abc", 0, 0.0}, // present but not a number: not the default
        {nullptr, -7, 2.75},
        {L"12,5", 12, 12.5},
        {L"-2.9", -2, -2.9},
        {L"2e3", 2, 2000.0},
        {L"-2147483648", -2147483647, -2147483648.0},
        {L"", 0, 0.0},
    };
    for (const Case& c : cases)
    {
        // The absent row has a null text, which must not reach wcslen. Narrowing character by
        // character is enough here because the texts are plain ASCII.
        SCOPED_TRACE(c.stored != nullptr ? std::string(c.stored, c.stored + wcslen(c.stored)) : "absent");
        VnPropertyMap map;
        if (c.stored != nullptr)
            map.SetString(L"k", c.stored);
        EXPECT_EQ(map.GetInt(L"k", -7), c.intValue);
        // Checked against the same column as GetInt, so both getters must agree on every row,
        // including the limit.
        EXPECT_EQ(map.GetLong(L"k", -7), c.intValue);
        EXPECT_DOUBLE_EQ(map.GetDouble(L"k", 2.75), c.doubleValue);
    }
}

TEST(PropertyMap, TypedSettersStoreTextThatReadsBack)
{
    VnPropertyMap map;
    map.SetInt(L"i", -42);
    map.SetInt64(L"big", -1234567890123456789LL);
    // Doubles are stored in a short form: 0.1 without extra digits and 3.0 without a decimal
    // point.
    map.SetDouble(L"d", 0.1);
    map.SetDouble(L"whole", 3.0);
    // Pointers are stored as upper-case hexadecimal digits without a prefix; the getter also
    // accepts a 0x prefix and leading zeros, as the hex key below shows.
    map.SetPointer(L"p", static_cast<intptr_t>(0x1234ABCD));
    EXPECT_EQ(S(map.GetString(L"i")), L"-42");
    EXPECT_EQ(S(map.GetString(L"big")), L"-1234567890123456789");
    EXPECT_EQ(S(map.GetString(L"d")), L"0.1");
    EXPECT_EQ(S(map.GetString(L"whole")), L"3");
    EXPECT_EQ(S(map.GetString(L"p")), L"1234ABCD");
    EXPECT_EQ(map.GetInt64(L"big", 0), -1234567890123456789LL);
    // The default does not fit in 32 bits, so narrowing it on the way through would be noticed.
    EXPECT_EQ(map.GetInt64(L"absent", 1LL << 40), 1LL << 40);
    EXPECT_DOUBLE_EQ(map.GetDouble(L"d", 0.0), 0.1);
    EXPECT_EQ(map.GetPointer(L"p", 0), static_cast<intptr_t>(0x1234ABCD));
    EXPECT_EQ(map.GetPointer(L"absent", static_cast<intptr_t>(0xDEADBEEF)), static_cast<intptr_t>(0xDEADBEEF));
    map.SetString(L"hex", L"0x00C0FFEE");
    EXPECT_EQ(map.GetPointer(L"hex", 0), static_cast<intptr_t>(0xC0FFEE));
    // A setter never removes: an empty-looking value is still stored.
    map.SetInt(L"zero", 0);
    EXPECT_TRUE(map.Contains(L"zero"));
}

TEST(PropertyMap, AssignMergeAndEquality)
{
    VnPropertyMap a, b;
    a.SetString(L"x", L"1");
    a.SetString(L"y", L"2");
    b.SetString(L"y", L"old");
    b.SetString(L"z", L"3");
    // On a shared key the argument's value wins and keys found only in the target stay: y changes
    // from old to 2, z is kept and x is added, which makes three entries.
    EXPECT_TRUE(b.Merge(a));
    EXPECT_EQ(b.GetCount(), 3);
    EXPECT_EQ(S(b.GetString(L"y")), L"2");
    EXPECT_EQ(S(b.GetString(L"z")), L"3");
    EXPECT_FALSE(a.IsEqual(b));

    // Unlike Merge, Assign drops keys the source does not have, so z disappears.
    EXPECT_TRUE(b.Assign(a));
    EXPECT_TRUE(a.IsEqual(b));
    EXPECT_TRUE(b.IsEqual(a));
    EXPECT_FALSE(b.Contains(L"z"));
    // Assigning a map to itself must keep its entries; clearing the target before copying would
    // lose both.
    EXPECT_TRUE(b.Assign(b));
    EXPECT_EQ(b.GetCount(), 2);

    b.SetString(L"Y", L"2 ");
    EXPECT_FALSE(a.IsEqual(b)); // values compare exactly
    b.SetString(L"Y", L"2");
    EXPECT_TRUE(a.IsEqual(b)); // keys do not
    VnPropertyMap empty;
    // An empty source changes nothing in a merge but clears the target in an assignment.
    EXPECT_TRUE(b.Merge(empty));
    EXPECT_EQ(b.GetCount(), 2);
    EXPECT_TRUE(b.Assign(empty));
    EXPECT_TRUE(b.IsEmpty());
}

// Equal maps hold the same keys (in any letter case) with the same values; an
// empty value does not stand in for a missing key.
TEST(PropertyMap, EqualityNeedsTheSameKeys)
{
    struct Entry
    {
        const wchar_t* key;
        const wchar_t* value;
    };
    struct Case
    {
        Entry a[2];
        Entry b[2];
        bool equal;
    };
    // The first two rows have equal counts and differ only in a key whose value is empty. A
    // comparison that looks up a missing key and gets empty text back would wrongly call them
    // equal. The fourth row shows that insertion order does not matter.
    const Case cases[] = {
        {{{L"a", L""}, {}}, {{L"b", L""}, {}}, false},
        {{{L"a", L""}, {L"b", L"1"}}, {{L"c", L""}, {L"b", L"1"}}, false},
        {{{L"a", L""}, {}}, {{L"A", L""}, {}}, true},
        {{{L"a", L""}, {L"b", L"1"}}, {{L"B", L"1"}, {L"a", L""}}, true},
        {{{L"a", L"x"}, {}}, {{L"a", L"X"}, {}}, false},
    };
    for (const Case& c : cases)
    {
        VnPropertyMap a, b;
        // Unused slots have a null key and are skipped. Passing false keeps entries with empty
        // values; with true the first row would compare two empty maps.
        for (const Entry& e : c.a)
            if (e.key != nullptr)
                a.SetString(e.key, e.value, false);
        for (const Entry& e : c.b)
            if (e.key != nullptr)
                b.SetString(e.key, e.value, false);
        EXPECT_EQ(a.IsEqual(b), c.equal) << S(a.ToXml(L"a", false, 1.0)) << S(b.ToXml(L"b", false, 1.0));
        // Asked in both directions, because a comparison that walks just one map could miss a key
        // found only in the other.
        EXPECT_EQ(b.IsEqual(a), c.equal) << S(a.ToXml(L"a", false, 1.0)) << S(b.ToXml(L"b", false, 1.0));
    }
}

TEST(PropertyMap, TokenFormRoundTrips)
{
    VnPropertyMap map;
    map.SetString(L"A", L"1");
    VnString out;
    // Each token is written as (length:text). The text here is the count 1, then the key A, then
    // its value 1. With false only a count of 0 is written, giving (1:0).
    map.SaveToString(out, true);
    EXPECT_EQ(S(out), L"(1:1)(1:A)(1:1)");
    VnString excluded;
    map.SaveToString(excluded, false);
    EXPECT_EQ(S(excluded), L"(1:0)");

    // The key and value contain the characters that delimit tokens, so reading back works only if
    // the lengths decide where a token ends.
    map.SetString(L"key with (parens)", L"v:1)");
    map.SetString(L"empty", L"");
    // Saving appends to the text already there, so the first token starts at offset 6, behind
    // "prefix". Loading moves the position past the last token it read, which lets a caller
    // continue from there.
    VnString saved(L"prefix");
    map.SaveToString(saved, true);
    VnPropertyMap back;
    int position = 6;
    back.LoadFromStringAt(saved, position);
    EXPECT_TRUE(back.IsEqual(map));
    EXPECT_EQ(position, saved.GetLength());

    // A damaged text gives empty keys or values, never a long loop.
    VnPropertyMap damaged;
    damaged.SetString(L"old", L"gone");
    // The count claims two billion entries, but the only token after it lacks its closing
    // parenthesis. The k is not accepted as a key, and a single entry with the empty key remains.
    damaged.LoadFromString(VnString(L"(10:2000000000)(1:k"));
    EXPECT_FALSE(damaged.Contains(L"old"));
    EXPECT_EQ(damaged.GetCount(), 1);
    EXPECT_TRUE(damaged.Contains(L""));
}

TEST(PropertyMap, ListingForm)
{
    VnPropertyMap map;
    EXPECT_EQ(Listing(map), L"");
    map.SetString(L"Result", L"1");
    // ToText replaces the output text, whereas SaveToString appends to it.
    VnString out(L"stale");
    map.ToText(out, L"- ", L"\r\n");
    EXPECT_EQ(S(out), L"- Result: 1\r\n");
}

TEST(PropertyMap, XmlFormHasTheExactBytes)
{
    VnPropertyMap map;
    map.SetInt(L"Result", 1);
    map.SetInt(L"Zone", 3);
    // Enumeration is the inner map's order: "zone" hashes to bucket 2 and
    // "result" to bucket 3 of the first seven.
    EXPECT_EQ(S(map.ToXml(L"VNIPC", true, 1.0)),
              L"<VNIPC version=\"1.0\">\r\n"
              L"<Item Name=\"Zone\">3</Item>\r\n"
              L"<Item Name=\"Result\">1</Item>\r\n"
              L"</VNIPC>");

    VnPropertyMap one;
    one.SetInt(L"Result", 1);
    EXPECT_EQ(S(one.ToXml(L"VNIPC", false, 1.0)),
              L"<VNIPC version=\"1.0\">\r\n<Item Name=\"Result\">1</Item>\r\n</VNIPC>");

    // The second argument decides what an empty map produces: false gives a root without items,
    // true gives no text at all.
    VnPropertyMap empty;
    EXPECT_EQ(S(empty.ToXml(L"VNIPC", false, 1.0)), L"<VNIPC version=\"1.0\">\r\n</VNIPC>");
    EXPECT_EQ(S(empty.ToXml(L"VNIPC", true, 1.0)), L"");
    // The version is written with one decimal. 2.25 is exact in binary, so this is a true tie and
    // it must round up; rounding ties to even would print 2.2.
    EXPECT_EQ(S(empty.ToXml(L"R", false, 2.25)), L"<R version=\"2.3\">\r\n</R>");
}

TEST(PropertyMap, XmlFormEscapesAndReadsBack)
{
    VnPropertyMap map;
    map.SetString(L"x\"y'", L"a<b&c>");
    // Not every control character survives: U+0001 is written as a character reference, U+0002
    // becomes a question mark and the tab stays as it is. The value read back therefore has a
    // question mark in second place.
    map.SetString(L"ctl", L"\x01\x02\t");
    // Without a third argument the empty value is stored. It is written as a self-closing item and
    // must come back as a present key.
    map.SetString(L"blank", L"");
    const VnString xml = map.ToXml(L"VNIPC", true, 1.0);
    const std::wstring text = S(xml);
    // Searches for single lines instead of comparing the whole text, so the test does not depend
    // on the order of the entries.
    EXPECT_NE(text.find(L"<Item Name=\"x&quot;y&apos;\">a&lt;b&amp;c&gt;</Item>\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"<Item Name=\"ctl\">&#x1;?\t</Item>\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"<Item Name=\"blank\"/>\r\n"), std::wstring::npos);

    VnPropertyMap back;
    EXPECT_TRUE(back.FromXml(xml, L"VNIPC", 1.0));
    EXPECT_EQ(back.GetCount(), 3);
    EXPECT_EQ(S(back.GetString(L"x\"y'")), L"a<b&c>");
    EXPECT_EQ(S(back.GetString(L"ctl")), L"\x01?\t");
    EXPECT_TRUE(back.Contains(L"blank"));
}

TEST(PropertyMap, FromXmlFindsTheRootAndChecksItsVersion)
{
    struct Case
    {
        const wchar_t* text;
        bool result;
        int count;
    };
    // The result is false when no root of the requested name is found or its version does not
    // parse to the requested number; "1" and "1,0" both count as 1.0. An empty text is a success
    // with no entries. Root, item and attribute names match in any letter case, but only as whole
    // names, so Items is not an Item.
    const Case cases[] = {
        {L"", true, 0},
        {L"<vnipc version='1'><item name='Result'>1</item></vnipc>", true, 1},
        {L"<VNIPC version=\"1.1\"><Item Name=\"Result\">1</Item></VNIPC>", false, 0},
        {L"<VNIPC><Item Name=\"Result\">1</Item></VNIPC>", false, 0},
        {L"<VNIPC version=\"x\"><Item Name=\"Result\">1</Item></VNIPC>", false, 0},
        {L"<Other version=\"1.0\"><Item Name=\"Result\">1</Item></Other>", false, 0},
        // Problems of the text do not stop the reading.
        {L"<?xml?><!--c--><VNIPC version=\"1.0\"><Item Name=\"Result\">1</Item><Item Name=\"V\">2</VNIPC>", true, 2},
        // Without its end tag the root is closed at the end of the text and
        // its items move out beside it: nothing is read.
        {L"<VNIPC version=\"1.0\"><Item Name=\"Result\">1</Item>", true, 0},
        {L"<a/><VNIPC version=\"1,0\"><Item Name=\"Result\">1</Item></VNIPC>", true, 1},
        // Other children are skipped; an item without a name has the empty key.
        {L"<VNIPC version=\"1.0\"><Note>x</Note><Item>v</Item><Items Name=\"n\">w</Items></VNIPC>", true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        VnPropertyMap map;
        // Must be gone in every row, including those where FromXml returns false.
        map.SetString(L"stale", L"1");
        EXPECT_EQ(map.FromXml(VnString(c.text), L"VNIPC", 1.0), c.result);
        EXPECT_EQ(map.GetCount(), c.count);
        EXPECT_FALSE(map.Contains(L"stale"));
    }
}

TEST(PropertyMap, LaterItemsReplaceEarlierOnesOfTheSameKey)
{
    VnPropertyMap map;
    // The second item differs from the first only in letter case, so it replaces the value while
    // the spelling Zone stays. Its CDATA content is taken literally, angle brackets included.
    ASSERT_TRUE(map.FromXml(VnString(L"<VNIPC version=\"1.0\"><Item Name=\"Zone\">1</Item>"
                                     L"<Item Name=\"ZONE\"><![CDATA[<2>]]></Item></VNIPC>"),
                            L"VNIPC", 1.0));
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(S(map.GetString(L"zone")), L"<2>");
    EXPECT_EQ(Listing(map), L"Zone: <2>\n");
}

TEST(IpcPacket, LoadsUtf8UpToTheFirstZeroByte)
{
    const std::string reply = "<VNIPC version=\"1.0\">\r\n<Item Name=\"Result\">1</Item>\r\n"
                              "<Item Name=\"Name\">caf\xC3\xA9 \xE9 \xF0\x9F\x8E\xB5</Item>\r\n</VNIPC>";
    VnIpcPacket packet;
    // The zero byte is added as a one-character std::string, because appending a C string would
    // stop at the zero and add nothing.
    ASSERT_TRUE(Load(packet, reply + std::string(1, '\0') + "<Item Name=\"Version\">2</Item>"));
    EXPECT_EQ(packet.GetInt(L"Result", 0), 1);
    EXPECT_FALSE(packet.Contains(L"Version"));
    // A valid two-byte sequence, a stray byte taken as its own value, a four-byte sequence as '?'.
    EXPECT_EQ(S(packet.GetString(L"Name")), L"caf\u00E9 \u00E9 ?");

    struct Case
    {
        std::string bytes;
        bool result;
        int resultKey; // GetInt of "Result" with default -1
    };
    // Cutting the reply to 20 bytes removes the '>' of the root's start tag, so no root is found
    // and the load fails.
    const Case cases[] = {
        {"", true, -1},
        {std::string(1, '\0') + reply, true, -1}, // the text is empty
        {reply.substr(0, 20), false, -1},
        {"\xEF\xBB\xBF" + reply, true, 1}, // a byte-order mark is only text before the root
        {"not xml at all", false, -1},
        {"<VNIPC version=\"2.0\"><Item Name=\"Result\">1</Item></VNIPC>", false, -1},
    };
    for (const Case& c : cases)
    {
        VnIpcPacket p;
        // The old value 9 must never show through: a row yields either the 1 it loaded or the
        // default -1.
        p.SetString(L"Result", L"9");
        EXPECT_EQ(Load(p, c.bytes), c.result);
        EXPECT_EQ(p.GetInt(L"Result", -1), c.resultKey);
    }
}
