/*
 * Exercises an XML scanner, the document built on it, and the document's writing functions. The
 * scanner splits a text into typed nodes given by offset and length; the document keeps an index
 * of element records linked by record number, where 0 stands for the document itself and also for
 * no element. Walking needs an order of calls: FindElem moves forward among the siblings of one
 * level, and IntoElem goes down into the element just found. The tests check that malformed text
 * still gives a usable tree, that the records stay correct while the text is edited, and that the
 * index grows without losing records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/VnXmlDocument.h"

namespace
{
std::wstring S(const VnString& s) { return std::wstring(s.c_str(), static_cast<size_t>(s.GetLength())); }

// Names of the elements at the document's walking level, in order.
std::vector<std::wstring> Walk(VnXmlDocument& doc)
{
    // FindElem without a name steps to the next sibling and returns false after the last, so the
    // list begins behind the current element. Call this right after SetDoc or IntoElem to get the
    // whole level.
    std::vector<std::wstring> names;
    while (doc.FindElem())
        names.push_back(S(doc.GetTagName(doc.GetCurrent())));
    return names;
}

using Names = std::vector<std::wstring>;
} // namespace

TEST(XmlScanner, ReturnsEveryNodeTypeWithItsExtent)
{
    const wchar_t* text =
        L"<?xml version=\"1.0\"?>\r\n<!DOCTYPE r [<!ENTITY e \"xy\"><!-- a > b -->]>"
        L"<r a='1>2' b=\"it's\">t &amp; u<![CDATA[<x>]]><e c='6\" wide'/><!--c--></r>";
    struct Node
    {
        int type;
        std::wstring text;
    };
    const std::vector<Node> expected = {
        {kXmlNodeProcessing, L"<?xml version=\"1.0\"?>"},
        {kXmlNodeWhiteSpace, L"\r\n"},
        // The nested declaration and the '>' inside the comment do not end it.
        {kXmlNodeDocType, L"<!DOCTYPE r [<!ENTITY e \"xy\"><!-- a > b -->]>"},
        // Inside a quoted value the other quote character is plain text.
        {kXmlNodeElement, L"<r a='1>2' b=\"it's\">"},
        {kXmlNodeText, L"t &amp; u"},
        {kXmlNodeCData, L"<![CDATA[<x>]]>"},
        {kXmlNodeElement, L"<e c='6\" wide'/>"},
        {kXmlNodeComment, L"<!--c-->"},
        {kXmlNodeEndTag, L"</r>"},
    };
    // The scanner reports offsets into the caller's text, which is why the extents below are cut
    // out of that same buffer.
    VnXmlScanner scanner(text, static_cast<int>(wcslen(text)));
    for (const Node& node : expected)
    {
        ASSERT_EQ(scanner.Next(), node.type) << std::string(node.text.begin(), node.text.end());
        // An extent covers the whole token with its delimiters, such as the brackets of a tag or
        // the complete CDATA wrapper.
        EXPECT_EQ(std::wstring(text + scanner.Start(), static_cast<size_t>(scanner.Length())), node.text);
    }
    EXPECT_EQ(scanner.Next(), kXmlNodeEnd);
    // Asking again after the end must give the end again, so a loop may call Next once too often.
    EXPECT_EQ(scanner.Next(), kXmlNodeEnd);
}

TEST(XmlScanner, DocTypeNestsItsInternalDeclarations)
{
    // Each nested declaration has a '>' of its own, and the comment holds another one as content.
    // The declaration ends only at the '>' behind the closing bracket.
    const wchar_t* text = L"<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED><!-- > -->]><r/>";
    VnXmlScanner scanner(text, static_cast<int>(wcslen(text)));
    ASSERT_EQ(scanner.Next(), kXmlNodeDocType);
    EXPECT_EQ(std::wstring(text + scanner.Start(), static_cast<size_t>(scanner.Length())),
              L"<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED><!-- > -->]>");
    ASSERT_EQ(scanner.Next(), kXmlNodeElement);
    EXPECT_TRUE(scanner.IsEmptyElement());
    // The name extent leaves out the opening '<' and the slash of an empty element.
    EXPECT_EQ(std::wstring(text + scanner.NameStart(), static_cast<size_t>(scanner.NameLength())), L"r");
}

TEST(XmlScanner, ReportsEveryMarkupErrorWithItsOffset)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* problem;
        const wchar_t* next; // what the scanner reads after skipping the bad token
    };
    // Offsets in the messages point at the '<' that opens the token, not at the offending
    // character: "ab<1x>" reports 2. A malformed token is skipped through its '>', or up to the
    // next '<' if that comes first, as in "< a<b>". An unterminated one uses up the rest of the
    // text. An error inside a DOCTYPE abandons the declaration, so its tail "]>" is read next.
    const Case cases[] = {
        {L"ab<1x>rest", L"Incorrect tag name character at offset 2", L"rest"},
        {L"<!x>rest", L"Incorrect ! tag at offset 0", L"rest"},
        {L"<!-x>rest", L"Incorrect comment tag at offset 0", L"rest"},
        {L"<![x>rest", L"Incorrect tag at offset 0", L"rest"},
        {L"< a<b>", L"Incorrect tag name character at offset 0", L"<b>"},
        {L"<!DOCTYPE r [<!X>]>", L"Incorrect ! tag at offset 13", L"]>"},
        {L"x<a b='>", L"Element tag at offset 1 unterminated", nullptr},
        {L"</a", L"Element end tag at offset 0 unterminated", nullptr},
        {L"<![CDATA[x]>", L"CDATA Section at offset 0 unterminated", nullptr},
        {L"<?pi >", L"Processing instruction at offset 0 unterminated", nullptr},
        {L"<!-- x ->", L"Comment at offset 0 unterminated", nullptr},
        {L"<!DOCTYPE r", L"Doctype at offset 0 unterminated", nullptr},
        {L"<!DOCTYPE r [<!ENTITY e 'v'>", L"Doctype at offset 0 unterminated", nullptr},
        {L"<!DOCTYPE r [<!-- x", L"Doctype at offset 0 unterminated", nullptr},
        {L"ab<", L"tag at offset 2 unterminated", nullptr},
        {L"<!-", L"tag at offset 0 unterminated", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        VnXmlScanner scanner(c.text, static_cast<int>(wcslen(c.text)));
        int type = scanner.Next();
        // Steps over the good tokens in front of the bad one, such as the text "ab".
        while (type != kXmlNodeError && type != kXmlNodeEnd)
            type = scanner.Next();
        ASSERT_EQ(type, kXmlNodeError);
        EXPECT_EQ(S(scanner.Problem()), c.problem);
        if (c.next != nullptr)
        {
            // Only the place where scanning resumes matters here, so the node type is ignored and
            // the remaining text is compared.
            scanner.Next();
            EXPECT_EQ(std::wstring(c.text + scanner.Start()), c.next);
        }
        else
            EXPECT_EQ(scanner.Next(), kXmlNodeEnd);
    }
}

TEST(XmlDocument, ParseResultsAndStructure)
{
    struct Case
    {
        const wchar_t* text;
        bool wellFormed;
        const wchar_t* result;
        Names topLevel;
        bool marked; // the document's ill-formed mark
    };
    // Being well-formed and carrying the ill-formed mark are separate results. An empty text, a
    // missing root or two complete roots make SetDoc return false without a mark; the mark appears
    // when tags are broken or do not pair up. Elements read before a problem stay reachable:
    // "<a><b" still has a at the top level, while the unfinished b gets no element.
    const Case cases[] = {
        {L"", false, L"Empty document", {}, false},
        {L"<!-- only a comment -->\r\n  ", false, L"No root element", {}, false},
        {L"</x>", false, L"No root element", {}, true},
        {L"<a/><b/>", false, L"Root element has sibling", {L"a", L"b"}, false},
        {L"<?xml version=\"1.0\"?><r><a/>text<b>x</b></r>\r\n", true, L"", {L"r"}, false},
        {L"<a><b></a>", false, L"End tag 'a' at offset 7 does not match start tag 'b' at offset 3", {L"a"}, true},
        {L"<a><b", false, L"Element tag at offset 3 unterminated", {L"a"}, true},
        {L"<r>x", false, L"Element 'r' at offset 0 not ended", {L"r"}, true},
        // Closing r at the end moves its child a to the top level beside it.
        {L"<r><a>", false, L"Root element has sibling", {L"r", L"a"}, true},
        {L"<r><1></r>", false, L"Incorrect tag name character at offset 3", {L"r"}, true},
        {L"<r></x></r>", false, L"No start tag for end tag 'x' at offset 3", {L"r"}, true},
        {L"<Item>x</ITEM>", false, L"No start tag for end tag 'ITEM' at offset 7", {L"Item"}, true},
        // An end tag matches a start-tag name that continues with '=', '[' or ']'.
        {L"<a=1>x</a>", true, L"", {L"a"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        VnXmlDocument doc;
        EXPECT_EQ(doc.SetDoc(VnString(c.text)), c.wellFormed);
        EXPECT_EQ(S(doc.GetResult()), c.result);
        EXPECT_EQ(Walk(doc), c.topLevel);
        // Record 0 belongs to the document itself, so its flags describe the whole text.
        EXPECT_EQ((doc.Element(0).flags & VnXmlDocument::kDocumentIllFormed) != 0, c.marked);
    }
}

TEST(XmlDocument, NamesIgnoreCaseOnlyWithTheFlag)
{
    VnXmlDocument exact;
    EXPECT_FALSE(exact.SetDoc(VnString(L"<Item>x</ITEM>")));
    EXPECT_FALSE(exact.FindElem(L"item"));

    // The flag covers the pairing of tags, the search by element name and the lookup of
    // attributes; without it, all of these compare exactly.
    VnXmlDocument noCase(VnXmlDocument::kFlagNoCase);
    EXPECT_TRUE(noCase.SetDoc(VnString(L"<Item NAME='k'>x</ITEM>")));
    ASSERT_TRUE(noCase.FindElem(L"item"));
    EXPECT_EQ(S(noCase.GetData(noCase.GetCurrent())), L"x");
    EXPECT_EQ(S(noCase.GetAttrib(noCase.GetCurrent(), L"name")), L"k");
}

TEST(XmlDocument, ImplicitlyClosedElementsHandTheirChildrenToTheirParent)
{
    VnXmlDocument doc;
    // a and b have no end tags; c, d and e end up as r's children after them.
    EXPECT_FALSE(doc.SetDoc(VnString(L"<r><a><c/><b><d/><e>x</e></r>")));
    EXPECT_EQ(S(doc.GetResult()), L"End tag 'r' at offset 26 does not match start tag 'b' at offset 10");
    ASSERT_TRUE(doc.FindElem(L"r"));
    const uint32_t r = doc.GetCurrent();
    // r has its own end tag, so it is not implicitly ended, yet it is marked ill-formed because
    // elements inside it were left open.
    EXPECT_EQ(doc.Element(r).flags & VnXmlDocument::kElementImplicitEnd, 0u);
    EXPECT_NE(doc.Element(r).flags & VnXmlDocument::kElementIllFormed, 0u);
    ASSERT_TRUE(doc.IntoElem());
    EXPECT_EQ(Walk(doc), (Names{L"a", L"c", L"b", L"d", L"e"}));

    // The sibling chain is consistent both ways and everyone's parent is r.
    const uint32_t first = doc.Element(r).firstChild;
    uint32_t previous = 0;
    int count = 0;
    // Follows the links by record number, with 0 ending the chain. The running previous value
    // checks each backward link against the forward one.
    for (uint32_t e = first; e != 0; previous = e, e = doc.Element(e).nextSibling, ++count)
    {
        EXPECT_EQ(doc.Element(e).parent, r);
        // Levels count from 0 at the top, so r's children are at 1. Elements that were nested
        // deeper, such as d inside b, must have had their level lowered when they moved.
        EXPECT_EQ(doc.Element(e).flags & VnXmlDocument::kElementLevelMask, 1u);
        EXPECT_EQ((doc.Element(e).flags & VnXmlDocument::kElementFirstChild) != 0, e == first);
        if (e != first)
        {
            EXPECT_EQ(doc.Element(e).previousSibling, previous);
        }
    }
    EXPECT_EQ(count, 5);
    EXPECT_EQ(doc.Element(first).previousSibling, previous); // the first child knows the last

    doc.SetDoc(VnString(L"<r><a><c/><b><d/><e>x</e></r>"));
    doc.FindElem(L"r");
    doc.IntoElem();
    ASSERT_TRUE(doc.FindElem(L"a"));
    const VnXmlElement& a = doc.Element(doc.GetCurrent());
    EXPECT_NE(a.flags & VnXmlDocument::kElementImplicitEnd, 0u);
    // An implicitly ended element shrinks to its start tag. Its children have moved to its parent,
    // so it has no first child and no data.
    EXPECT_EQ(a.length, a.StartTagLength());
    EXPECT_EQ(a.firstChild, 0u);
    EXPECT_EQ(S(doc.GetData(doc.GetCurrent())), L"");
    // The search goes on from a and finds e as a later sibling, although e was written inside b.
    ASSERT_TRUE(doc.FindElem(L"e"));
    EXPECT_EQ(S(doc.GetData(doc.GetCurrent())), L"x");
}

TEST(XmlDocument, EarlierProblemTextIsKeptAcrossParses)
{
    VnXmlDocument doc;
    doc.SetDoc(VnString(L""));
    // A successful parse does not clear the collected problems, so judge a parse by SetDoc's
    // return value when a document is reused. New problems are added behind a comma.
    EXPECT_TRUE(doc.SetDoc(VnString(L"<a/>")));
    EXPECT_EQ(S(doc.GetResult()), L"Empty document");
    doc.SetDoc(VnString(L"<a><b></a>"));
    EXPECT_EQ(S(doc.GetResult()), L"Empty document, End tag 'a' at offset 7 does not match start tag 'b' at offset 3");
}

TEST(XmlDocument, ContentAndAttributes)
{
    VnXmlDocument doc;
    // Each child of r covers one group of rules: a has the attribute forms, b mixed content, c
    // white space, d no content, e character references and f only a child element.
    ASSERT_TRUE(doc.SetDoc(VnString(
        L"<r>"
        L"<a x=\"1>2\" y='q&quot;' z=plain w>t &lt;&amp;&gt; &#65;</a>"
        L"<b>x &amp; y<!--c--> z<![CDATA[<q>&amp;]]>  <?p?></b>"
        L"<c><!--c-->  </c>"
        L"<d/>"
        L"<e>&#65;&#x42;&#0;&bogus;&#65601;&#x10041;</e>"
        L"<f><g/></f>"
        L"</r>")));
    ASSERT_TRUE(doc.FindElem(L"r"));
    ASSERT_TRUE(doc.IntoElem());
    struct Case
    {
        const wchar_t* element;
        const wchar_t* data;
    };
    // White space alone is kept when the element's end tag follows, as in c, and dropped when
    // other markup follows, as before the processing instruction in b. 65601 is 0x10041, whose low
    // 16 bits are 0x41, the letter A. References that cannot be decoded stay in the data as
    // written.
    const Case cases[] = {
        {L"a", L"t <&> A"},
        // Text nodes decoded, CDATA taken literally, white space before markup
        // and comments or processing instructions left out.
        {L"b", L"x & y z<q>&amp;"},
        {L"c", L"  "},
        {L"d", L""},
        // &#65601; is cut to 16 bits; &#x10041; needs more than seven characters.
        {L"e", L"AB&#0;&bogus;A&#x10041;"},
        {L"f", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<char>(c.element[0]));
        // The search only moves forward, so the cases have to be listed in document order.
        ASSERT_TRUE(doc.FindElem(c.element));
        EXPECT_EQ(S(doc.GetData(doc.GetCurrent())), c.data);
    }

    // Parsing the document's own text again puts the walk back at the start, because a lies behind
    // the current position by now.
    doc.SetDoc(doc.GetDoc());
    doc.FindElem();
    doc.IntoElem();
    ASSERT_TRUE(doc.FindElem(L"a"));
    const uint32_t a = doc.GetCurrent();
    EXPECT_EQ(S(doc.GetAttrib(a, L"x")), L"1>2");
    EXPECT_EQ(S(doc.GetAttrib(a, L"y")), L"q\"");
    EXPECT_EQ(S(doc.GetAttrib(a, L"z")), L"plain");
    // An attribute without a value and a missing one both read as empty text, so GetAttrib cannot
    // tell them apart. The lookup of X also fails, since case counts without the flag.
    EXPECT_EQ(S(doc.GetAttrib(a, L"w")), L"");
    EXPECT_EQ(S(doc.GetAttrib(a, L"v")), L"");
    EXPECT_EQ(S(doc.GetAttrib(a, L"X")), L"");
    // A requested name may go on after one of " =/[]".
    EXPECT_EQ(S(doc.GetAttrib(a, L"x[0]")), L"1>2");
    EXPECT_EQ(S(doc.GetTagName(a)), L"a");
    // Record 0 and a number beyond the index give empty text instead of failing.
    EXPECT_EQ(S(doc.GetTagName(0)), L"");
    EXPECT_EQ(S(doc.GetData(12345)), L"");
}

TEST(XmlDocument, ReplyItemsWithTheOtherQuoteInTheirNamesReadBackWhole)
{
    VnXmlDocument doc;
    // One name holds an apostrophe inside double quotes and one a double quote inside apostrophes.
    // If either ended the value early, the name would be cut and the items behind it could be
    // lost.
    ASSERT_TRUE(doc.SetDoc(VnString(L"<VNIPC version=\"1.0\"><Item Name=\"it's\">x</Item>"
                                    L"<Item Name='6\" wide'>y</Item><Item Name=\"z\">z</Item></VNIPC>")));
    ASSERT_TRUE(doc.FindElem(L"VNIPC"));
    ASSERT_TRUE(doc.IntoElem());
    struct Case
    {
        const wchar_t* name;
        const wchar_t* data;
    };
    const Case cases[] = {{L"it's", L"x"}, {L"6\" wide", L"y"}, {L"z", L"z"}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE(doc.FindElem(L"Item")) << testing::PrintToString(std::wstring(c.name));
        EXPECT_EQ(S(doc.GetAttrib(doc.GetCurrent(), L"Name")), c.name);
        EXPECT_EQ(S(doc.GetData(doc.GetCurrent())), c.data);
    }
    // A fourth search must fail, which proves that the three items were not split into more.
    EXPECT_FALSE(doc.FindElem(L"Item"));
}

TEST(XmlDocument, FindElemMatchesWholeNamesAtTheWalkingLevel)
{
    VnXmlDocument doc;
    ASSERT_TRUE(doc.SetDoc(VnString(L"<r><Items/><Item>1</Item><x><Item>inner</Item></x><Item>2</Item></r>")));
    // A failed search leaves the walk where it was, so r can still be found by the next call.
    EXPECT_FALSE(doc.FindElem(L"Item")); // r is the only top-level element
    ASSERT_TRUE(doc.FindElem(L"r"));
    ASSERT_TRUE(doc.IntoElem());
    EXPECT_EQ(doc.GetCurrent(), 0u); // no child is current yet
    std::vector<std::wstring> items;
    // Items must not match, because the whole name is compared. The Item inside x is not visited,
    // because the walk stays on the level of r's children.
    while (doc.FindElem(L"Item"))
        items.push_back(S(doc.GetData(doc.GetCurrent())));
    EXPECT_EQ(items, (Names{L"1", L"2"}));
    EXPECT_FALSE(doc.FindElem(L"It"));
    // The failed search just above must not disturb the node type left by the last successful one.
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeElement);
}

TEST(XmlDocument, EscapeAndUnescape)
{
    EXPECT_EQ(S(VnXmlDocument::UnescapeText(L"&#65;&#x42;&#0;&bogus;", 22)), L"AB&#0;&bogus;");
    // Decoding is a single pass: &amp;amp; becomes &amp; and is not decoded again. Entity names
    // are case-sensitive, and an entity without its semicolon stays as it is.
    EXPECT_EQ(S(VnXmlDocument::UnescapeText(L"&lt;&LT;&amp;amp;&apos;&quot;&gt", 32)), L"<&LT;&amp;'\"&gt");
    EXPECT_EQ(S(VnXmlDocument::UnescapeText(L"&lt;&gt;", 3)), L"&lt"); // the count bounds the text
    // Quotes are escaped only with the attribute flag, as they are harmless in element text.
    EXPECT_EQ(S(VnXmlDocument::EscapeText(VnString(L"a<b>&\"'\x01\x02"), 0)), L"a&lt;b&gt;&amp;\"'&#x1;?");
    EXPECT_EQ(S(VnXmlDocument::EscapeText(VnString(L"\"'"), VnXmlDocument::kEscapeAttribute)), L"&quot;&apos;");
}

TEST(XmlDocument, WriterBuildsTextThatReadsBack)
{
    VnXmlDocument doc;
    ASSERT_TRUE(doc.AddElem(L"a", VnString()));
    // An element without data is written self-closing and followed by a line break.
    EXPECT_EQ(S(doc.GetDoc()), L"<a/>\r\n");
    ASSERT_TRUE(doc.IntoElem());
    // Adding a child has to open up the self-closing a: it gets a start tag, a line break, its
    // children and an end tag.
    ASSERT_TRUE(doc.AddElem(L"b", VnString(L"1<2")));
    const uint32_t b = doc.GetCurrent();
    ASSERT_TRUE(doc.AddElem(L"c", VnString(L"3")));
    const uint32_t c = doc.GetCurrent();
    // This inserts text in front of c, so c's stored offsets must shift; b and c are record
    // numbers and stay valid through the edits.
    ASSERT_TRUE(doc.SetAttrib(b, L"k", VnString(L"v\"'&")));
    ASSERT_TRUE(doc.SetAttrib(c, L"n", VnString(L"x")));
    // Setting the same attribute again replaces its value with a longer one and must not add a
    // second n.
    ASSERT_TRUE(doc.SetAttrib(c, L"n", VnString(L"longer")));
    EXPECT_EQ(S(doc.GetDoc()),
              L"<a>\r\n<b k=\"v&quot;&apos;&amp;\">1&lt;2</b>\r\n<c n=\"longer\">3</c>\r\n</a>\r\n");

    // The index followed every edit.
    EXPECT_EQ(S(doc.GetData(b)), L"1<2");
    EXPECT_EQ(S(doc.GetData(c)), L"3");
    EXPECT_EQ(S(doc.GetTagName(c)), L"c");
    EXPECT_EQ(S(doc.GetAttrib(b, L"k")), L"v\"'&");
    EXPECT_EQ(doc.Element(c).flags & VnXmlDocument::kElementLevelMask, 1u);

    // And a fresh parse of the text finds the same.
    VnXmlDocument again;
    ASSERT_TRUE(again.SetDoc(doc.GetDoc()));
    ASSERT_TRUE(again.FindElem(L"a"));
    again.IntoElem();
    ASSERT_TRUE(again.FindElem(L"b"));
    EXPECT_EQ(S(again.GetAttrib(again.GetCurrent(), L"k")), L"v\"'&");
    ASSERT_TRUE(again.FindElem(L"c"));
    EXPECT_EQ(S(again.GetAttrib(again.GetCurrent(), L"n")), L"longer");
}

TEST(XmlDocument, SetAttribReplacesOrInsertsInTheStartTag)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* expected;
    };
    // A replaced value is written in double quotes, whatever quoting it had before. A new
    // attribute goes directly behind the last one, or behind the tag name if there is none, and so
    // before any trailing space or slash. A name that had no value gets one.
    const Case cases[] = {
        {L"<a x='1' y=2>t</a>", L"x", L"<a x=\"new\" y=2>t</a>"},
        {L"<a x='1' y=2>t</a>", L"y", L"<a x='1' y=\"new\">t</a>"},
        {L"<a x='1' y=2 >t</a>", L"z", L"<a x='1' y=2 z=\"new\" >t</a>"},
        {L"<a/>", L"z", L"<a z=\"new\"/>"},
        {L"<a >t</a>", L"z", L"<a z=\"new\" >t</a>"},
        {L"<a x>t</a>", L"x", L"<a x=\"new\">t</a>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        VnXmlDocument doc;
        doc.SetDoc(VnString(c.text));
        ASSERT_TRUE(doc.FindElem());
        const uint32_t a = doc.GetCurrent();
        ASSERT_TRUE(doc.SetAttrib(a, c.name, VnString(L"new")));
        EXPECT_EQ(S(doc.GetDoc()), c.expected);
        EXPECT_EQ(S(doc.GetAttrib(a, c.name)), L"new");
        // The element spans the entire text here, so its length must follow every change: in the
        // first row the text grows from 18 to 20 characters.
        EXPECT_EQ(doc.Element(a).length, static_cast<uint32_t>(doc.GetDoc().GetLength()));
    }
}

TEST(XmlDocument, IndexGrowsInSegmentsAndKeepsEveryRecord)
{
    // Eight elements in a short text: the first reservation (8 records) is
    // outgrown once, by half of what is used.
    VnXmlDocument small;
    ASSERT_TRUE(small.SetDoc(VnString(L"<r><a/><a/><a/><a/><a/><a/><a/></r>")));
    // Eight elements plus the document's own record make nine. The ninth does not fit into 8, so
    // capacity grows by half of the 8 in use, to 12.
    EXPECT_EQ(small.GetRecordCount(), 9u);
    EXPECT_EQ(small.GetCapacity(), 12u);

    // More elements than one segment holds.
    const int count = 70000;
    std::wstring text = L"<r>";
    for (int i = 0; i < count; ++i)
        text += L"<e>" + std::to_wstring(i) + L"</e>";
    text += L"</r>";
    VnXmlDocument doc;
    ASSERT_TRUE(doc.SetDoc(VnString(text.c_str())));
    // The two extra records are the document's own and r.
    EXPECT_EQ(doc.GetRecordCount(), static_cast<uint32_t>(count + 2));
    EXPECT_GE(doc.GetCapacity(), doc.GetRecordCount());
    ASSERT_TRUE(doc.FindElem(L"r"));
    doc.IntoElem();
    int seen = 0;
    // Once a value is out of order, the && skips the increment of seen, so the count check fails
    // together with this flag.
    bool inOrder = true;
    while (doc.FindElem(L"e"))
        inOrder = inOrder && S(doc.GetData(doc.GetCurrent())) == std::to_wstring(seen++);
    EXPECT_EQ(seen, count);
    EXPECT_TRUE(inOrder);
    // The records on both sides of the first segment boundary.
    EXPECT_EQ(S(doc.GetData(VnXmlDocument::kSegmentRecords - 1)), std::to_wstring(VnXmlDocument::kSegmentRecords - 3));
    EXPECT_EQ(S(doc.GetData(VnXmlDocument::kSegmentRecords)), std::to_wstring(VnXmlDocument::kSegmentRecords - 2));
}
