// The string type: sharing, copy on write, the locked and permanent states,
// and the editing operations.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>
#include <cwchar>

#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
// The raw field, which holds either a number of owners or one of the marks for locked and
// permanent buffers.
LONG RefsOf(const VnString& s)
{
    return s.GetData()->refs;
}

class VnStringTest : public StringLeakCheck
{
};
} // namespace

TEST_F(VnStringTest, EmptyStringsPointAtTheNilStringAndNeverAllocate)
{
    // This manager serves the whole program and may already have live buffers, so the test
    // compares with a starting value instead of zero.
    const long live = GetStringManager()->GetLiveBufferCount();
    VnString a;
    VnString b(L"");
    VnString c(nullptr);
    // A count of zero leads to the nil string even though the text itself is not empty.
    VnString d(L"abc", 0);
    VnString e(a);
    for (const VnString* s : {&a, &b, &c, &d, &e})
    {
        EXPECT_EQ(s->c_str(), GetStringManager()->GetNil());
        EXPECT_EQ(s->GetLength(), 0);
        EXPECT_EQ(RefsOf(*s), vn_string::kPermanentRefs);
    }
    EXPECT_EQ(GetStringManager()->GetLiveBufferCount(), live);
}

TEST_F(VnStringTest, CopySharesAndWritingOneLeavesTheOther)
{
    VnString a(L"shared text");
    VnString b(a);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(RefsOf(a), 2);
    VnString c;
    c = b;
    EXPECT_EQ(RefsOf(a), 3);

    // The buffer has three owners, so writing first gives this string a copy of its own: the old
    // count drops to 2 and the new buffer starts at 1.
    b.SetAt(0, L'S');
    EXPECT_STREQ(b.c_str(), L"Shared text");
    EXPECT_STREQ(a.c_str(), L"shared text");
    EXPECT_STREQ(c.c_str(), L"shared text");
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(RefsOf(a), 2);
    EXPECT_EQ(RefsOf(b), 1);

    // Appending separates the next owner in the same way and leaves the original as the only one.
    c.Append(L"!");
    EXPECT_STREQ(a.c_str(), L"shared text");
    EXPECT_STREQ(c.c_str(), L"shared text!");
    EXPECT_EQ(RefsOf(a), 1);
}

TEST_F(VnStringTest, LockedBufferIsCopiedDeepAndStaysLockedAcrossAssignment)
{
    VnString a(L"abc");
    // Locking replaces the count with a mark while the caller writes through the raw pointer.
    // Releasing with minus one measures the new text, 6 characters here, and sets the count back
    // to 1.
    wchar_t* p = a.GetBuffer(10);
    EXPECT_EQ(RefsOf(a), vn_string::kLockedRefs);
    std::wcscpy(p, L"abcdef");
    a.ReleaseBuffer(-1);
    EXPECT_EQ(a.GetLength(), 6);
    EXPECT_EQ(RefsOf(a), 1);

    // A locked buffer may still change through a raw pointer, so a copy must not share it, or it
    // would change along with it.
    a.GetBuffer(-1);
    VnString copy(a);
    EXPECT_NE(copy.c_str(), a.c_str());
    EXPECT_STREQ(copy.c_str(), L"abcdef");
    EXPECT_EQ(RefsOf(copy), 1);

    VnString source(L"xyz");
    // Assigning to a locked string copies the characters into its own buffer instead of sharing
    // the source's. The lock stays until ReleaseBuffer and the source keeps its single reference.
    a = source;
    EXPECT_STREQ(a.c_str(), L"xyz");
    EXPECT_NE(a.c_str(), source.c_str());
    EXPECT_EQ(RefsOf(a), vn_string::kLockedRefs);
    EXPECT_EQ(RefsOf(source), 1);
    a.ReleaseBuffer();
    EXPECT_EQ(RefsOf(a), 1);
}

TEST_F(VnStringTest, GetBufferGrowthRule)
{
    struct Case
    {
        int request;
        bool exact;
        int capacity; // slots, terminator included
    };
    // The small requests get the next power of two above them: 4 gives 8 characters and 9 slots,
    // and 5 gives the same. Beyond 0x100000 the length is rounded up to a multiple of 0x100000, so
    // 0x200001 becomes 0x300000 while 0x200000 stays. With exact, 5 gives just 6 slots.
    const Case cases[] = {
        // A raised length of n characters means n + 1 slots.
        {2, false, 5},           {4, false, 9},           {5, false, 9},          {8, false, 17},
        {0x100000, false, 0x200001}, {0x100001, false, 0x200001}, {0x200000, false, 0x200001},
        {0x200001, false, 0x300001}, {5, true, 6},
    };
    for (const Case& c : cases)
    {
        // A manager of its own: its empty cache cannot hand out a larger buffer.
        VnStringGlobals manager;
        {
            VnString s = VnString::Adopt(manager.Create(L"a", -1, -1, false, false, false));
            s.GetBuffer(-1); // private and locked; a request beyond its room must grow
            wchar_t* p = s.GetBuffer(c.request, c.exact);
            EXPECT_EQ(s.GetData()->capacity, c.capacity) << c.request;
            EXPECT_EQ(s.GetManager(), &manager);
            EXPECT_EQ(p[0], L'a') << "content kept";
            // The length is passed because only the first character is known to be text; the rest
            // of the grown buffer was not written.
            s.ReleaseBuffer(1);
        }
        EXPECT_EQ(manager.GetLiveBufferCount(), 0);
    }
    // A shared buffer gets exactly the room asked for.
    VnStringGlobals manager;
    {
        // Both strings get their buffers from the same local manager, since strings of different
        // managers copy instead of sharing.
        VnString a = VnString::Adopt(manager.Create(L"abc", -1, -1, false, false, false));
        VnString b = VnString::Adopt(manager.Create(L"", -1, -1, false, false, false));
        b = a; // same manager: shared
        EXPECT_EQ(a.c_str(), b.c_str());
        // The string must leave the shared buffer anyway, and the new one has 5 plus 1 slots, not
        // the 9 that the growth rule gives a private buffer for the same request.
        b.GetBuffer(5);
        EXPECT_EQ(b.GetData()->capacity, 6);
        EXPECT_STREQ(b.c_str(), L"abc");
        b.ReleaseBuffer();
        EXPECT_STREQ(a.c_str(), L"abc");
    }
    EXPECT_EQ(manager.GetLiveBufferCount(), 0);
}

TEST_F(VnStringTest, AppendAndPrependToItselfDouble)
{
    VnString a(L"ab");
    // The source is the string's own text, and growing may replace the buffer it lies in, so the
    // old characters must stay readable until they are copied.
    a.Append(a);
    EXPECT_STREQ(a.c_str(), L"abab");
    a.Prepend(a);
    EXPECT_STREQ(a.c_str(), L"abababab");
    VnString b(L"xy");
    VnString shared(b);
    // The same operation on a shared buffer: the result goes into a new one, and the other owner
    // keeps "xy".
    b.Prepend(b);
    EXPECT_STREQ(b.c_str(), L"xyxy");
    EXPECT_STREQ(shared.c_str(), L"xy");
    // The pointer leads to the last two of eight characters, so the append adds "ab" and gives
    // ten, though its source lies in the buffer being extended.
    a.Append(a.c_str() + 6); // text inside its own buffer
    EXPECT_STREQ(a.c_str(), L"ababababab");
}

TEST_F(VnStringTest, CutOperations)
{
    const VnString text(L"Hello");
    struct Case
    {
        VnString result;
        const wchar_t* expected;
    };
    // Counts and positions are clamped: a negative count gives nothing, a negative start means the
    // beginning, and a start at the length gives an empty string. Mid(3, 99) takes the two
    // characters that are left. AfterLastOf returns the whole text when no separator occurs.
    const Case cases[] = {
        {text.Left(0), L""},       {text.Left(2), L"He"},     {text.Left(99), L"Hello"},
        {text.Right(-3), L""},     {text.Right(3), L"llo"},   {text.Right(5), L"Hello"},
        {text.Mid(0), L"Hello"},   {text.Mid(-2), L"Hello"},  {text.Mid(3), L"lo"},
        {text.Mid(5), L""},        {text.Mid(1, 3), L"ell"},  {text.Mid(3, 99), L"lo"},
        {VnString(L"a\\b/c").AfterLastOf(L"\\/"), L"c"},       {VnString(L"abc").AfterLastOf(L'.'), L"abc"},
        {VnString(L"x.y.z").AfterLastOf(L'.'), L"z"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.result.c_str(), c.expected);
    // Copies of the whole text share it.
    EXPECT_EQ(text.Left(99).c_str(), text.c_str());
    // Both a size_t index and a literal zero, which could also pass for a null pointer, must
    // select the character access without ambiguity.
    const size_t last = 4;
    EXPECT_EQ(text[last], L'o');
    EXPECT_EQ(text[0], L'H');
}

TEST_F(VnStringTest, CropAndTrim)
{
    struct Case
    {
        const wchar_t* text;
        int fromStart;
        int fromEnd;
        const wchar_t* expected;
    };
    // The two numbers are characters to remove from each end: 1 and 2 turn "abcdef" into "bcd".
    // Negative values count as zero. In the last case the sum of both numbers would overflow an
    // int, yet the result has to be empty.
    const Case cases[] = {
        {L"abcdef", 1, 2, L"bcd"}, {L"abcdef", 3, 3, L""}, {L"abcdef", 0, 0, L"abcdef"},
        {L"abcdef", -1, -5, L"abcdef"}, {L"abcdef", -1, 2, L"abcd"}, {L"abc", 0x7FFFFFFF, 0x7FFFFFFF, L""},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        s.Crop(c.fromStart, c.fromEnd);
        EXPECT_STREQ(s.c_str(), c.expected) << c.text << " " << c.fromStart << " " << c.fromEnd;
        // The stored length is compared with the position of the terminator, since an edit has to
        // keep both in step.
        EXPECT_EQ(s.GetLength(), static_cast<int>(std::wcslen(c.expected)));
    }
    // Only the ends are trimmed, so the blank inside "a b" stays. The wide space U+3000 counts as
    // white space too.
    const wchar_t* trims[][2] = {
        {L"   ", L""}, {L"  a b \t\r\n", L"a b"}, {L"x", L"x"}, {L"\x3000z\x3000", L"z"}, {L"", L""},
    };
    for (auto& t : trims)
    {
        VnString s(t[0]);
        s.Trim();
        EXPECT_STREQ(s.c_str(), t[1]);
    }
}

TEST_F(VnStringTest, ReplacePicksTheEarliestMatchThenTheLowerPattern)
{
    struct Case
    {
        const wchar_t* text;
        // The patterns and the replacements are matched by index, and n says how many are in use.
        // A null replacement deletes the match.
        const wchar_t* finds[2];
        const wchar_t* replacements[2];
        int n;
        // Keeps the matched text and puts the before and after texts around it, so "hi" becomes
        // "<b>hi</b>".
        bool keepMatch;
        const wchar_t* before;
        const wchar_t* after;
        const wchar_t* expected;
        int hits;
    };
    // In "xaby" both patterns match at index 1 and the first listed wins: "ab" leaves "x1y", but
    // "a" leaves "x1by". The search goes on behind a match, so "aaaa" holds two of "aa". One empty
    // pattern turns off the whole call, even for a valid pattern beside it.
    const Case cases[] = {
        {L"xaby", {L"ab", L"a"}, {L"1", L"2"}, 2, false, nullptr, nullptr, L"x1y", 1},
        {L"xaby", {L"a", L"ab"}, {L"1", L"2"}, 2, false, nullptr, nullptr, L"x1by", 1},
        {L"aaaa", {L"aa", nullptr}, {L"b", nullptr}, 1, false, nullptr, nullptr, L"bb", 2},
        {L"a-b-c", {L"-", nullptr}, {nullptr, nullptr}, 1, false, nullptr, nullptr, L"abc", 2},
        {L"say hi", {L"hi", nullptr}, {nullptr, nullptr}, 1, true, L"<b>", L"</b>", L"say <b>hi</b>", 1},
        {L"none", {L"x", nullptr}, {L"y", nullptr}, 1, false, nullptr, nullptr, L"none", 0},
        {L"abc", {L"", nullptr}, {L"y", nullptr}, 1, false, nullptr, nullptr, L"abc", 0},
        {L"abc", {L"a", L""}, {L"y", L"z"}, 2, false, nullptr, nullptr, L"abc", 0},
        {L"AbA", {L"a", nullptr}, {L"x", nullptr}, 1, false, nullptr, nullptr, L"AbA", 0},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        const int hits = s.Replace(c.finds, c.replacements, c.n, true, c.keepMatch, c.before, c.after);
        EXPECT_EQ(hits, c.hits) << c.text;
        EXPECT_STREQ(s.c_str(), c.expected) << c.text;
        EXPECT_EQ(s.GetLength(), static_cast<int>(std::wcslen(c.expected)));
    }
}

TEST_F(VnStringTest, CaseInsensitiveReplaceWithoutToolsModuleIsExact)
{
    // No tools are published here, so ignoring case has no service to rely on and the search falls
    // back to exact comparison: only the lower-case word is replaced.
    VnString s(L"Alpha alpha");
    EXPECT_EQ(s.Replace(L"alpha", L"beta", false), 1);
    EXPECT_STREQ(s.c_str(), L"Alpha beta");
}

TEST_F(VnStringTest, ReplaceCharMakesPrivateOnlyAtTheFirstHit)
{
    VnString a(L"a.b.c");
    VnString b(a);
    // Without a hit the buffer is not touched, so both strings go on sharing it.
    EXPECT_EQ(b.ReplaceChar(L'x', L'y'), 0);
    EXPECT_EQ(a.c_str(), b.c_str());
    // Replacing a character with itself reports no hits, although the text contains two.
    EXPECT_EQ(b.ReplaceChar(L'.', L'.'), 0);
    EXPECT_EQ(b.ReplaceChar(L'.', L'/'), 2);
    EXPECT_STREQ(b.c_str(), L"a/b/c");
    EXPECT_STREQ(a.c_str(), L"a.b.c");
}

TEST_F(VnStringTest, Compare)
{
    struct Case
    {
        const wchar_t* a;
        const wchar_t* b;
        int sign; // of CompareNoCase
        // Equality is exact and respects case, so "abc" and "ABC" have sign 0 above but are not
        // equal. Null counts as an empty text in both comparisons.
        bool equals;
    };
    const Case cases[] = {
        {L"abc", L"ABC", 0, false}, {L"abc", L"abd", -1, false}, {L"abd", L"ABC", 1, false},
        {L"ab", L"abc", -1, false}, {L"abc", L"ab", 1, false},   {nullptr, L"", 0, true},
        {L"same", L"same", 0, true}, {L"a\\b", L"A\\B", 0, false},
    };
    for (const Case& c : cases)
    {
        const int r = VnString::CompareNoCase(c.a, c.b);
        // Reduces the result to -1, 0 or 1, because the comparison returns a difference of
        // characters and only its sign matters here.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : L"(null)") << " / " << c.b;
        EXPECT_EQ(VnString::Equals(c.a, c.b), c.equals);
        EXPECT_EQ(VnString::Differs(c.a, c.b), !c.equals);
    }
    EXPECT_EQ(VnString::CompareNoCase(L"a", L"b"), L'a' - L'b');
    // The limit of 3 ends the comparison before the differing fourth characters, and a limit of 4
    // includes them. With a limit of zero any two texts are equal.
    EXPECT_EQ(VnString::CompareNoCaseN(L"abcX", L"ABCy", 3), 0);
    EXPECT_NE(VnString::CompareNoCaseN(L"abcX", L"ABCy", 4), 0);
    EXPECT_EQ(VnString::CompareNoCaseN(L"a", L"b", 0), 0);
    EXPECT_TRUE(VnString(L"C:\\dir\\").EndsWithBackslash());
    EXPECT_FALSE(VnString(L"C:\\dir").EndsWithBackslash());
    // An empty string has no last character to look at and must simply answer no.
    EXPECT_FALSE(VnString().EndsWithBackslash());
}

TEST_F(VnStringTest, CaseRulesFollowTheTablesOfTheUserLocale)
{
    // Copied into a string at once, because a later setlocale call may overwrite the text its
    // result points to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // Builds the manager's tables from the user's locale, and the next check makes sure that the
    // locale of the process is left as it was.
    GetStringManager()->RebuildTables(true);
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), saved) << "the runtime's locale is the process's";
    // These letters lie below 256; the Cyrillic ones after them lie above and have to fold as
    // well.
    EXPECT_EQ(VnString::CompareNoCase(L"\xC4RGER", L"\xE4rger"), 0);
    EXPECT_EQ(VnString::CompareNoCase(L"\x0414\x0430", L"\x0434\x0410"), 0) << "towlower above 255";
    EXPECT_EQ(VnCharLower(0xC4), 0xE4);
    EXPECT_NE(GetStringManager()->ClassOf(160) & vn_string::kClassPrint, 0u);
    EXPECT_NE(GetStringManager()->ClassOf(L'7') & vn_string::kClassDigit, 0u);
    EXPECT_NE(GetStringManager()->ClassOf(L'\t') & vn_string::kClassSpace, 0u);
    VnString upper(L"\xE9t\xE9");
    upper.MakeUpper();
    EXPECT_STREQ(upper.c_str(), L"\xC9T\xC9");
    upper.MakeLower();
    EXPECT_STREQ(upper.c_str(), L"\xE9t\xE9");
    std::setlocale(LC_ALL, saved.c_str());
    // The manager is shared by the whole program, so the tables are rebuilt as well; otherwise
    // later tests would run with the case rules set here.
    GetStringManager()->RebuildTables(false);
}

TEST_F(VnStringTest, DeleteRangesMergesOverlapsAndClamps)
{
    struct Case
    {
        const wchar_t* text;
        // A range includes its start and excludes its end, so 1 to 3 and 5 to 6 remove the
        // characters 1, 2 and 5. The cases list their ranges by ascending start.
        std::vector<VnStringRange> ranges;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"0123456789", {{1, 3}, {5, 6}}, L"0346789"},
        {L"0123456789", {{1, 5}, {3, 7}}, L"0789"},      // overlapping: merged
        {L"0123456789", {{0, 2}, {2, 4}}, L"456789"},    // adjacent
        {L"0123456789", {{8, 99}}, L"01234567"},         // clamped to the end
        {L"0123456789", {{-5, 1}}, L"123456789"},
        {L"0123456789", {{4, 4}, {6, 5}}, L"0123456789"}, // empty and reversed ranges remove nothing
        {L"0123456789", {{0, 10}}, L""},
        {L"", {{0, 3}}, L""},
    };
    for (const Case& c : cases)
    {
        VnString s(c.text);
        // A second owner of the same buffer, so the deletion has to work on a private copy.
        VnString other(s);
        // The result is the number of ranges passed in, not of characters removed; empty and
        // reversed ranges count too.
        EXPECT_EQ(s.DeleteRanges(c.ranges.data(), static_cast<int>(c.ranges.size())),
                  static_cast<int>(c.ranges.size()));
        EXPECT_STREQ(s.c_str(), c.expected);
        EXPECT_EQ(s.GetLength(), static_cast<int>(std::wcslen(c.expected)));
        EXPECT_STREQ(other.c_str(), c.text) << "the shared text is untouched";
    }
}

TEST_F(VnStringTest, EditingOperations)
{
    VnString s(L"abc");
    s.SetAt(-1, L'x');
    // Index 3 is the terminator's place; writing there would leave the text without an end.
    s.SetAt(3, L'x');
    EXPECT_STREQ(s.c_str(), L"abc") << "indexes outside the text are ignored";
    s.SetAt(2, L'C');
    EXPECT_STREQ(s.c_str(), L"abC");

    s.Append(nullptr);
    s.Append(L"");
    // The count limits what is taken, so only "de" is added. Null and empty texts before it add
    // nothing.
    s.Append(L"defgh", 2);
    s.AppendChar(L'!');
    EXPECT_STREQ(s.c_str(), L"abCde!");
    s.Prepend(VnString(L">"));
    EXPECT_STREQ(s.c_str(), L">abCde!");

    const VnString a(L"left");
    EXPECT_STREQ(VnString::Concat(a, VnString(L"+right")).c_str(), L"left+right");
    // The cast selects the overload for a character pointer. Adding nothing returns a string that
    // shares the left buffer, as the equal addresses show.
    EXPECT_EQ(VnString::Concat(a, static_cast<const wchar_t*>(nullptr)).c_str(), a.c_str());
    EXPECT_EQ(VnString::Concat(a, L"").c_str(), a.c_str());
    EXPECT_STREQ((a + L"!" + a).c_str(), L"left!left");
    EXPECT_STREQ((L"<" + a).c_str(), L"<left");

    // Empty keeps a private buffer, and releases a shared one.
    VnString priv(L"private text");
    // The address is remembered to prove that emptying a sole owner keeps its buffer for reuse.
    const wchar_t* before = priv.c_str();
    priv.Empty();
    EXPECT_EQ(priv.c_str(), before);
    EXPECT_TRUE(priv.IsEmpty());
    EXPECT_EQ(priv[0], 0);
    VnString shared(a);
    // This string shares its buffer, so emptying it only gives up its reference and moves it to
    // the nil string; the other owner is back at 1.
    shared.Empty();
    EXPECT_EQ(shared.c_str(), GetStringManager()->GetNil());
    EXPECT_EQ(a.GetData()->refs, 1);

    VnString set(L"old");
    set = L"new text";
    EXPECT_STREQ(set.c_str(), L"new text");
    // The new text lies inside the buffer being overwritten, four characters in, so "new text"
    // must become "text" without being damaged on the way.
    set.Set(set.c_str() + 4); // its own text
    EXPECT_STREQ(set.c_str(), L"text");
    set = set;
    EXPECT_STREQ(set.c_str(), L"text");
    // Moving hands the text over and leaves the source as a valid empty string.
    VnString moved(static_cast<VnString&&>(set));
    EXPECT_STREQ(moved.c_str(), L"text");
    EXPECT_TRUE(set.IsEmpty());

    EXPECT_EQ(VnString(L"a.b.c").Find(L".b"), 1);
    EXPECT_EQ(VnString(L"a.b.c").Find(L"x"), -1);
    // Starting at index 2 skips the dot at 1 and finds the one at 3. Positions count from the
    // beginning of the text, not from the starting index.
    EXPECT_EQ(VnString(L"a.b.c").FindChar(L'.', 2), 3);
    EXPECT_EQ(VnString(L"a.b.c").ReverseFindChar(L'.'), 3);
}
