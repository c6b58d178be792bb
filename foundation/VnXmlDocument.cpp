/*
 * Indexes an XML text as a tree of records holding offsets into it, and edits text and records
 * together. SetDoc stores the text and runs a parser that takes nodes from the scanner and links
 * element records, repairing wrong nesting as it goes. FindElem and IntoElem move a cursor over
 * the records, GetData and GetAttrib decode straight from the text, and AddElem inserts at the
 * cursor. Records are named by index; 0 is the document itself and also means none. An edit must
 * shift the record offsets too, or they point at the wrong characters.
 */
#include "foundation/VnXmlDocument.h"

#include <cstring>
#include <cwchar>

#include "foundation/VnArray.h"
#include "foundation/VnStringManager.h"

namespace
{
bool IsXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// The terminator is not part of the set, so a zero character is never found; callers for which 0
// ends a name must test it themselves.
bool IsIn(wchar_t c, const wchar_t* set)
{
    for (; *set != 0; ++set)
        if (*set == c)
            return true;
    return false;
}

// What may follow a requested name for it to count as matched.
bool EndsRequestedName(wchar_t c) { return c == 0 || IsIn(c, L" =/[]"); }

bool IsNameStart(wchar_t c)
{
    // The last test takes in the lower-case letters and every character above them, non-ASCII ones
    // included. Digits, '-' and '.' cannot start a name.
    return (c >= L'A' && c <= L'Z') || c == L'_' || c == L':' || c > 0x60;
}

constexpr wchar_t kTagNameEnd[] = L" \t\n\r/>";
// Unlike the scanner's set above, this one also stops at '='. For "<a=b>" the scanner reads the
// name "a=b", while the tag name reported for the element is "a".
constexpr wchar_t kElementNameEnd[] = L" \t\n\r<>=\\/?!";
constexpr wchar_t kAttribNameEnd[] = L"= \t\n\r>/?";

// Both lengths share one 32-bit field: 22 bits for the start tag and 10 bits for the end tag.
constexpr uint32_t kStartTagLengthMax = 0x3FFFFF;
constexpr uint32_t kEndTagLengthMax = 0x3FF;

uint32_t PackTagLengths(uint32_t startTag, uint32_t endTag)
{
    // Saturates instead of letting a long start tag spill into the end tag's bits.
    if (startTag > kStartTagLengthMax)
        startTag = kStartTagLengthMax;
    if (endTag > kEndTagLengthMax)
        endTag = kEndTagLengthMax;
    // A 3-character start tag and a 4-character end tag pack to 3 + 4 * 4194304 = 16777219.
    return startTag | endTag << 22;
}

VnString Piece(const wchar_t* text, int start, int length) { return VnString(text + start, length); }
} // namespace

// ---------------------------------------------------------------- scanner

VnXmlScanner::VnXmlScanner(const wchar_t* text, int end, int offset)
    : m_text(text), m_end(end < 0 ? 0 : end), m_pos(offset < 0 ? 0 : offset)
{
}

// Common exit for every node that has text: m_start was set by Next, and `next` becomes the
// position where the following call resumes.
int VnXmlScanner::Finish(int type, int next)
{
    m_type = type;
    m_pos = next;
    m_length = next - m_start;
    return type;
}

// Reports a bad construct but lets the scan go on. For "<1a>x" the error node covers "<1a>" and
// the next node is the text "x". The search starts one past `offset`, so the scanner moves forward
// even when another '<' follows at once.
int VnXmlScanner::BadMarkup(Fault problem, int offset)
{
    m_problem = problem;
    m_problemOffset = offset;
    // Skip to the next '>' or stop before the next '<'.
    int p = offset + 1;
    for (; p < m_end; ++p)
    {
        if (m_text[p] == L'>')
        {
            // The '>' belongs to the error node, while a '<' is left for the next call because it
            // may open valid markup.
            ++p;
            break;
        }
        if (m_text[p] == L'<')
            break;
    }
    return Finish(kXmlNodeError, p < m_end ? p : m_end);
}

// Swallows the rest of the text, so the following call to Next reports the end. The offset given
// is that of the node's opening '<'.
int VnXmlScanner::Unterminated(Open open)
{
    m_problem = Fault::kUnterminated;
    m_open = open;
    m_problemOffset = m_start;
    return Finish(kXmlNodeError, m_end);
}

// The first '>' at or after `from` whose preceding characters are
// before2 before1 (0 for "no requirement"); -1 when there is none.
int VnXmlScanner::FindTerminated(int from, wchar_t before1, wchar_t before2) const
{
    // The look-back reads up to two characters before `from`, so callers pass a position at least
    // that far behind the '<' of the construct.
    for (int g = from; g < m_end; ++g)
    {
        if (m_text[g] != L'>')
            continue;
        if (before1 != 0 && m_text[g - 1] != before1)
            continue;
        if (before2 != 0 && m_text[g - 2] != before2)
            continue;
        return g;
    }
    return -1;
}

// `limit` is the position of the closing '>', so a name never runs past its tag; an end tag such
// as "</>" gives length 0.
void VnXmlScanner::ReadName(int from, int limit)
{
    int p = from;
    while (p < limit && !IsIn(m_text[p], kTagNameEnd))
        ++p;
    m_nameStart = from;
    m_nameLength = p - from;
}

// Finds the closing '>' outside quotes: in <a b="x>y"> the first '>' is part of the value. Each
// quote kind is ignored inside the other, so an apostrophe within double quotes does not open a
// quoted run.
int VnXmlScanner::ScanStartTag()
{
    bool inDouble = false;
    bool inSingle = false;
    int p = m_start + 1;
    for (; p < m_end; ++p)
    {
        const wchar_t c = m_text[p];
        if (c == L'"' && !inSingle)
            inDouble = !inDouble;
        else if (c == L'\'' && !inDouble)
            inSingle = !inSingle;
        else if (c == L'>' && !inDouble && !inSingle)
            break;
    }
    if (p >= m_end)
        return Unterminated(Open::kStartTag);
    // Only a '/' directly before the '>' makes the element empty. The name is read afterwards
    // because it needs p as its limit.
    m_empty = m_text[p - 1] == L'/';
    ReadName(m_start + 1, p);
    return Finish(kXmlNodeElement, p + 1);
}

// A document type declaration ends at the first '>' at its own level;
// declarations and comments of its internal subset are nested levels.
int VnXmlScanner::ScanDocType()
{
    // Depth 1 is the declaration itself. In "<!DOCTYPE r [<!ELEMENT r ANY>]>" the inner "<!E"
    // raises it to 2, the first '>' lowers it to 1 and the last one to 0, which ends the node.
    int depth = 1;
    int p = m_start + 2;
    while (p < m_end)
    {
        const wchar_t c = m_text[p];
        if (c == L'>')
        {
            if (--depth == 0)
                return Finish(kXmlNodeDocType, p + 1);
            ++p;
            continue;
        }
        if (c == L'<' && At(p + 1) == L'!')
        {
            if (p + 2 >= m_end)
                return Unterminated(Open::kDocType);
            const wchar_t k = m_text[p + 2];
            if (k == L'-')
            {
                if (p + 3 >= m_end)
                    return Unterminated(Open::kDocType);
                if (m_text[p + 3] != L'-')
                    return BadMarkup(Fault::kComment, p);
                // A comment is skipped whole instead of counted as a level, since a '>' inside it
                // would otherwise lower the depth too early.
                const int g = FindTerminated(p + 4, L'-', L'-');
                if (g < 0)
                    return Unterminated(Open::kDocType);
                p = g + 1;
                continue;
            }
            if (k == L'E' || k == L'A' || k == L'N' || k == L'D' || k == L'[')
            {
                ++depth;
                // Steps over "<!" and the kind letter, none of which can close a level.
                p += 3;
                continue;
            }
            return BadMarkup(Fault::kBang, p);
        }
        ++p;
    }
    return Unterminated(Open::kDocType);
}

// Classifies the node at m_pos by its first characters and leaves m_pos behind it. The per-node
// fields are reset first, so a name or problem never carries over from the previous node.
int VnXmlScanner::Next()
{
    m_problem = Fault::kNone;
    m_empty = false;
    m_nameStart = 0;
    m_nameLength = 0;
    m_start = m_pos;
    // The position stays put at the end, so further calls keep returning the end node.
    if (m_pos >= m_end)
    {
        m_length = 0;
        m_type = kXmlNodeEnd;
        return m_type;
    }
    if (m_text[m_pos] != L'<')
    {
        // A run counts as white space until one other character turns it into text; the run ends
        // before the next '<' or at the end of the text.
        int type = kXmlNodeWhiteSpace;
        int p = m_pos;
        for (; p < m_end && m_text[p] != L'<'; ++p)
            if (!IsXmlSpace(m_text[p]))
                type = kXmlNodeText;
        return Finish(type, p);
    }
    // Markup whose kind the text ends before revealing is an unterminated "tag".
    if (m_pos + 1 >= m_end)
        return Unterminated(Open::kTag);
    // The character after '<' picks the kind. Each further look ahead is preceded by a bounds
    // check, because m_end may lie inside a longer text, as when GetData scans one element's
    // content.
    const wchar_t n = m_text[m_pos + 1];
    if (IsNameStart(n))
        return ScanStartTag();
    if (n == L'/')
    {
        // No look-back condition here: an end tag closes at the first '>', quoted or not.
        const int g = FindTerminated(m_pos + 2, 0, 0);
        if (g < 0)
            return Unterminated(Open::kEndTag);
        ReadName(m_pos + 2, g);
        return Finish(kXmlNodeEndTag, g + 1);
    }
    if (n == L'?')
    {
        const int g = FindTerminated(m_pos + 2, L'?', 0);
        if (g < 0)
            return Unterminated(Open::kProcessing);
        return Finish(kXmlNodeProcessing, g + 1);
    }
    if (n != L'!')
        return BadMarkup(Fault::kNameCharacter, m_pos);
    if (m_pos + 2 >= m_end)
        return Unterminated(Open::kTag);
    const wchar_t k = m_text[m_pos + 2];
    if (k == L'-')
    {
        if (m_pos + 3 >= m_end)
            return Unterminated(Open::kTag);
        if (m_text[m_pos + 3] != L'-')
            return BadMarkup(Fault::kComment, m_pos);
        // The search starts behind the opening "<!--", and the '>' must follow two dashes, so a
        // lone '>' inside the comment does not end it.
        const int g = FindTerminated(m_pos + 4, L'-', L'-');
        if (g < 0)
            return Unterminated(Open::kComment);
        return Finish(kXmlNodeComment, g + 1);
    }
    if (k == L'[')
    {
        if (m_pos + 3 >= m_end)
            return Unterminated(Open::kTag);
        // One letter after "<![" decides; the rest of the keyword is not compared, which is why
        // GetData guards its fixed opener length.
        if (m_text[m_pos + 3] != L'C')
            return BadMarkup(Fault::kTag, m_pos);
        const int g = FindTerminated(m_pos + 4, L']', L']');
        if (g < 0)
            return Unterminated(Open::kCData);
        return Finish(kXmlNodeCData, g + 1);
    }
    if (k == L'D')
        return ScanDocType();
    return BadMarkup(Fault::kBang, m_pos);
}

// Builds the message for the last error node, for instance "Comment at offset 12 unterminated" or
// "Incorrect tag at offset 12". It is an empty string when the last node had no problem.
VnString VnXmlScanner::Problem() const
{
    // Stays null only for the two cases that return inside the switch, so the final formatting
    // always has a text.
    const wchar_t* what = nullptr;
    switch (m_problem)
    {
    case Fault::kNone:
        return VnString();
    case Fault::kNameCharacter: what = L"tag name character"; break;
    case Fault::kBang: what = L"! tag"; break;
    case Fault::kComment: what = L"comment tag"; break;
    case Fault::kTag: what = L"tag"; break;
    case Fault::kUnterminated:
    {
        const wchar_t* open = L"tag";
        switch (m_open)
        {
        case Open::kTag: open = L"tag"; break;
        case Open::kStartTag: open = L"Element tag"; break;
        case Open::kEndTag: open = L"Element end tag"; break;
        case Open::kCData: open = L"CDATA Section"; break;
        case Open::kProcessing: open = L"Processing instruction"; break;
        case Open::kComment: open = L"Comment"; break;
        case Open::kDocType: open = L"Doctype"; break;
        }
        return VnString::Formatted(L"%s at offset %d unterminated", FormatArg::Wide(open),
                                   FormatArg::Int(m_problemOffset));
    }
    }
    return VnString::Formatted(L"Incorrect %s at offset %d", FormatArg::Wide(what),
                               FormatArg::Int(m_problemOffset));
}

// ---------------------------------------------------------------- records

VnXmlDocument::VnXmlDocument(uint32_t flags) : m_flags(flags)
{
    Reserve(8);
    // Index 0 is taken by the document record and never handed out, which frees the value 0 to
    // mean none in every link.
    m_used = 1;
    std::memset(&Rec(0), 0, sizeof(VnXmlElement));
}

VnXmlDocument::~VnXmlDocument() { FreeRecords(); }

// The segments are raw memory and no element destructor runs, so a record must not own anything.
// All counters are cleared with the pointers, which leaves an empty index that Reserve can fill
// again.
void VnXmlDocument::FreeRecords()
{
    for (uint32_t s = 0; s < m_segmentCount; ++s)
        ::operator delete(m_segments[s]);
    ::operator delete(m_segments);
    m_segments = nullptr;
    m_segmentCount = 0;
    m_segmentTableSize = 0;
    m_capacity = 0;
}

// Grows the index to hold `records`: only the segment table and the last,
// partly used segment are ever reallocated.
void VnXmlDocument::Reserve(uint32_t records)
{
    while (m_capacity < records)
    {
        // Non-zero when the last segment was allocated smaller than a full one. It has to be
        // filled up first, since only the last segment may be partial if an index is to map to
        // segment and slot by division.
        const uint32_t inLast = m_capacity % kSegmentRecords;
        if (m_segmentCount > 0 && inLast != 0)
        {
            const uint32_t base = (m_segmentCount - 1) * kSegmentRecords;
            uint32_t want = records - base;
            if (want > kSegmentRecords)
                want = kSegmentRecords;
            // The records are moved bytewise, so references into the last segment dangle
            // afterwards. Take a reference only after the call that may grow the index.
            auto* grown = static_cast<VnXmlElement*>(::operator new(sizeof(VnXmlElement) * want));
            std::memcpy(grown, m_segments[m_segmentCount - 1], sizeof(VnXmlElement) * inLast);
            ::operator delete(m_segments[m_segmentCount - 1]);
            m_segments[m_segmentCount - 1] = grown;
            m_capacity = base + want;
            continue;
        }
        if (m_segmentCount == m_segmentTableSize)
        {
            // The table doubles from 4 entries, so the pointers are copied rarely; the segments
            // themselves stay in place.
            const uint32_t size = m_segmentTableSize == 0 ? 4 : m_segmentTableSize * 2;
            auto** table = static_cast<VnXmlElement**>(::operator new(sizeof(VnXmlElement*) * size));
            if (m_segmentCount > 0)
                std::memcpy(table, m_segments, sizeof(VnXmlElement*) * m_segmentCount);
            ::operator delete(m_segments);
            m_segments = table;
            m_segmentTableSize = size;
        }
        uint32_t want = records - m_capacity;
        // At most one segment is added per round; a larger request is met by further rounds of the
        // loop.
        if (want > kSegmentRecords)
            want = kSegmentRecords;
        m_segments[m_segmentCount++] = static_cast<VnXmlElement*>(::operator new(sizeof(VnXmlElement) * want));
        m_capacity += want;
    }
}

// Returns the index of a zeroed record, so its links start out as none. The call may reallocate
// the last segment, which invalidates references obtained earlier.
uint32_t VnXmlDocument::TakeRecord()
{
    uint32_t index;
    // Free records are chained through nextSibling, with 0 as the end of the chain.
    if (m_freeList != 0)
    {
        index = m_freeList;
        m_freeList = Rec(index).nextSibling;
    }
    else
    {
        if (m_used == m_capacity)
        {
            // Grows by half: 100 used records ask for 150. With a single used record the half is
            // 0, so the fallback asks for one more.
            uint32_t grown = m_used + m_used / 2;
            Reserve(grown > m_used ? grown : m_used + 1);
        }
        index = m_used++;
    }
    // Needed for both sources: new memory is uninitialised and a reused record still holds its old
    // links.
    std::memset(&Rec(index), 0, sizeof(VnXmlElement));
    return index;
}

// ---------------------------------------------------------------- names

// `token` matches `requested` when requested holds the token's characters
// (case rule of the document) and its next character ends a name.
bool VnXmlDocument::NamesMatch(const wchar_t* token, int tokenLength, const wchar_t* requested,
                               int requestedLength) const
{
    // The match is one-sided. Token "item" matches the requests "item" and "item[2]" but not
    // "items", and a request shorter than the token never matches.
    if (requestedLength < tokenLength)
        return false;
    const bool noCase = (m_flags & kFlagNoCase) != 0;
    for (int i = 0; i < tokenLength; ++i)
    {
        const wchar_t a = token[i];
        const wchar_t b = requested[i];
        if (a != b && (!noCase || VnCharLower(a) != VnCharLower(b)))
            return false;
    }
    // Reading requested[tokenLength] stays inside the name because the lengths differ here and the
    // shorter case has already returned.
    return tokenLength == requestedLength || EndsRequestedName(requested[tokenLength]);
}

// Reads the name from the text on each call; records keep only offsets. The start tag length
// bounds both loops, so they never run into the content.
void VnXmlDocument::TagNameRange(uint32_t element, int& start, int& length) const
{
    const VnXmlElement& e = Rec(element);
    const wchar_t* text = m_text.c_str();
    const int limit = static_cast<int>(e.start + e.StartTagLength());
    int p = static_cast<int>(e.start) + 1;
    while (p < limit && IsXmlSpace(text[p]))
        ++p;
    start = p;
    while (p < limit && !IsIn(text[p], kElementNameEnd))
        ++p;
    length = p - start;
}

VnString VnXmlDocument::GetTagName(uint32_t element) const
{
    if (!IsElement(element))
        return VnString();
    int start, length;
    TagNameRange(element, start, length);
    return Piece(m_text.c_str(), start, length);
}

// ---------------------------------------------------------------- parse

struct VnXmlDocument::OpenEntry
{
    // Index of the element's record. An index survives growth of the record table, where a pointer
    // would not.
    uint32_t element;
    // The name is kept as a range of the parsed text, not as a copy.
    int32_t nameStart;
    int32_t nameLength;
    // Stored so that popping the entry needs no second hash of the name.
    uint32_t bucket;
    uint32_t olderInBucket; // stack index + 1 of the next older entry of the bucket, 0: none
};

// The stack of open elements. End tags find their start tag through buckets
// keyed by the name up to its first '=', '[' or ']' (every name an end tag
// can match shares that stem), so a mismatched end tag costs no walk of the
// whole stack however deep it is.
class VnXmlDocument::Parser
{
public:
    // The bucket count is a power of two, so a mask can replace the modulo. A text of 16000
    // characters gives 16000 / 16 = 1000 and thus 1024 buckets; the limits are 64 and 65536.
    Parser(VnXmlDocument& doc, const wchar_t* text, int length)
        : m_doc(doc), m_text(text), m_length(length)
    {
        uint32_t buckets = 64;
        while (buckets < 65536 && buckets < static_cast<uint32_t>(length / 16))
            buckets *= 2;
        m_mask = buckets - 1;
        for (uint32_t i = 0; i < buckets; ++i)
            m_heads.Add(0);
    }

    // One pass over all nodes. Text, comments and other valid non-element nodes create no record;
    // they remain reachable only as parts of the text between tags.
    void Run()
    {
        VnXmlScanner scanner(m_text, m_length, 0);
        for (;;)
        {
            switch (scanner.Next())
            {
            case kXmlNodeElement: StartTag(scanner); break;
            case kXmlNodeEndTag: EndTag(scanner); break;
            case kXmlNodeError:
                // Bad markup does not stop the parse: the surrounding element is marked and
                // scanning goes on behind it.
                IllFormedContent();
                if (!m_haveMessage)
                    Candidate(scanner.Problem());
                break;
            case kXmlNodeEnd:
                if (m_depth > 0)
                {
                    // Elements still open at the end of the text. The message names the innermost
                    // one, and then all of them are closed down to the document level.
                    const OpenEntry& inner = m_stack[m_depth - 1];
                    if (!m_haveMessage)
                        Candidate(VnString::Formatted(
                            L"Element '%s' at offset %d not ended",
                            FormatArg::String(Piece(m_text, inner.nameStart, inner.nameLength)),
                            FormatArg::Int(m_doc.Rec(inner.element).start)));
                    CloseImplicitly(0);
                    PopTo(0);
                }
                return;
            default:
                break;
            }
        }
    }

    bool HaveMessage() const { return m_haveMessage; }
    const VnString& Message() const { return m_message; }
    bool IllFormed() const { return m_illFormed; }

private:
    // Hashes the name only up to its first '=', '[' or ']', so "a" and "a[1]" share a bucket. Case
    // is folded under the same flag as in NamesMatch; if the two differed, a matching start tag
    // could sit in a bucket that is never searched.
    uint32_t StemBucket(const wchar_t* name, int length) const
    {
        const bool noCase = (m_doc.m_flags & kFlagNoCase) != 0;
        uint32_t h = 0;
        for (int i = 0; i < length; ++i)
        {
            wchar_t c = name[i];
            if (c == L'=' || c == L'[' || c == L']')
                break;
            if (noCase)
                c = VnCharLower(c);
            h = h * 31 + c;
        }
        return h & m_mask;
    }

    // Callers test m_haveMessage before building the text, so the first problem of the parse is
    // the one kept.
    void Candidate(const VnString& message)
    {
        m_message = message;
        m_haveMessage = true;
    }

    void IllFormedContent()
    {
        m_illFormed = true;
        // With no open element there is no record to mark, and the parser's own flag carries the
        // fact to SetDoc.
        if (m_depth > 0)
            m_doc.Rec(m_stack[m_depth - 1].element).flags |= kElementIllFormed;
    }

    // The first child's previousSibling points at the last child, so appending needs no walk.
    // Adding C to A, B follows A's back link to B, links B to C and sets A's back link to C. Code
    // walking backwards must stop at kElementFirstChild, not at 0.
    void LinkLastChild(uint32_t parent, uint32_t element)
    {
        VnXmlElement& p = m_doc.Rec(parent);
        VnXmlElement& e = m_doc.Rec(element);
        e.parent = parent;
        if (p.firstChild == 0)
        {
            p.firstChild = element;
            e.previousSibling = element;
            e.flags |= kElementFirstChild;
            return;
        }
        VnXmlElement& first = m_doc.Rec(p.firstChild);
        const uint32_t last = first.previousSibling;
        m_doc.Rec(last).nextSibling = element;
        e.previousSibling = last;
        first.previousSibling = element;
    }

    void StartTag(const VnXmlScanner& scanner)
    {
        // Taken before any reference below, because it may move records.
        const uint32_t element = m_doc.TakeRecord();
        const int depth = m_depth;
        const uint32_t parent = depth > 0 ? m_stack[depth - 1].element : 0;
        VnXmlElement& e = m_doc.Rec(element);
        e.start = static_cast<uint32_t>(scanner.Start());
        e.length = static_cast<uint32_t>(scanner.Length());
        e.tagLengths = PackTagLengths(e.length, 0);
        // Keeps length equal to the stored start tag length for an element without an end tag;
        // AddElem recognises such a parent by that equality.
        if (e.length > kStartTagLengthMax)
            e.length = kStartTagLengthMax;
        // Set before linking, since LinkLastChild adds the first-child flag and a later assignment
        // would erase it. The root has level 0.
        e.flags = static_cast<uint32_t>(depth) & kElementLevelMask;
        LinkLastChild(parent, element);
        // An empty element cannot have content, so it never goes on the stack.
        if (scanner.IsEmptyElement())
            return;
        OpenEntry entry;
        entry.element = element;
        entry.nameStart = scanner.NameStart();
        entry.nameLength = scanner.NameLength();
        entry.bucket = StemBucket(m_text + entry.nameStart, entry.nameLength);
        entry.olderInBucket = m_heads[entry.bucket];
        // Slots above m_depth are left over from earlier pops and are overwritten before the array
        // grows.
        if (m_depth < m_stack.GetCount())
            m_stack[m_depth] = entry;
        else
            m_stack.Add(entry);
        ++m_depth;
        // After the increment m_depth is the new entry's stack index plus one, the form the bucket
        // chains use.
        m_heads[entry.bucket] = static_cast<uint32_t>(m_depth);
    }

    // The innermost open element whose name the end tag's name matches; -1 when none.
    int FindOpen(const wchar_t* name, int length) const
    {
        for (uint32_t k = m_heads[StemBucket(name, length)]; k != 0; k = m_stack[k - 1].olderInBucket)
        {
            const OpenEntry& entry = m_stack[k - 1];
            if (m_doc.NamesMatch(name, length, m_text + entry.nameStart, entry.nameLength))
                return static_cast<int>(k - 1);
        }
        return -1;
    }

    void EndTag(const VnXmlScanner& scanner)
    {
        const wchar_t* name = m_text + scanner.NameStart();
        const int match = FindOpen(name, scanner.NameLength());
        if (match < 0)
        {
            // An end tag without a partner is passed over: the stack stays as it is, and the tag
            // remains in the text as part of the surrounding content.
            IllFormedContent();
            if (!m_haveMessage)
                Candidate(VnString::Formatted(L"No start tag for end tag '%s' at offset %d",
                                              FormatArg::String(VnString(name, scanner.NameLength())),
                                              FormatArg::Int(scanner.Start())));
            return;
        }
        const int top = m_depth - 1;
        // A match below the top means inner elements were left open. The innermost of them is the
        // one named in the message.
        if (match < top && !m_haveMessage)
        {
            const OpenEntry& inner = m_stack[top];
            Candidate(VnString::Formatted(
                L"End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                FormatArg::String(VnString(name, scanner.NameLength())), FormatArg::Int(scanner.Start() + 1),
                FormatArg::String(Piece(m_text, inner.nameStart, inner.nameLength)),
                FormatArg::Int(m_doc.Rec(inner.element).start)));
        }
        // Has to precede PopTo, because it works on the entries up to m_depth.
        CloseImplicitly(match + 1);
        VnXmlElement& e = m_doc.Rec(m_stack[match].element);
        // For "<a>x</a>" at offset 0 the end tag starts at 4 and is 4 long, so the element's
        // length becomes 8.
        e.length = static_cast<uint32_t>(scanner.Start() + scanner.Length()) - e.start;
        e.tagLengths = PackTagLengths(e.StartTagLength(), static_cast<uint32_t>(scanner.Length()));
        PopTo(match);
    }

    // Closes the open elements at stack positions from..top, innermost first:
    // each loses its content and its children follow it as siblings. Done in
    // one pass, the end result of closing them one by one: under the final
    // parent F come E(from), its children, E(from+1), its children, and so
    // on, so every element is moved at most once in a whole parse.
    void CloseImplicitly(int from)
    {
        // In "<a><b><d/><c></a>" the end tag matches position 0, so from is 1 and top is 2.
        // Afterwards a has the children b, d and c, all at level 1, and b and c cover only their
        // start tags.
        const int top = m_depth - 1;
        if (from > top)
            return;
        m_illFormed = true;
        const uint32_t finalParent = from > 0 ? m_stack[from - 1].element : 0;
        m_doc.Rec(finalParent).flags |= kElementIllFormed;
        const uint32_t first = m_stack[from].element;
        // The element at `from` keeps its place and level; everything lifted out becomes its
        // sibling and so takes the same level.
        const uint32_t movedLevel = m_doc.Rec(first).flags & kElementLevelMask;
        // The last record of the rebuilt list. The element at `from` was the newest child of the
        // final parent, so nothing follows it yet.
        uint32_t tail = first;
        // Also clears the first-child flag, because a lifted element always has a predecessor in
        // its new list.
        auto append = [&](uint32_t element) {
            VnXmlElement& e = m_doc.Rec(element);
            m_doc.Rec(tail).nextSibling = element;
            e.previousSibling = tail;
            e.parent = finalParent;
            e.flags = (e.flags & ~(kElementFirstChild | kElementLevelMask)) | movedLevel;
            tail = element;
        };
        for (int j = from; j <= top; ++j)
        {
            const uint32_t element = m_stack[j].element;
            const uint32_t inner = j < top ? m_stack[j + 1].element : 0;
            VnXmlElement& e = m_doc.Rec(element);
            e.flags |= kElementImplicitEnd;
            if (j < top)
                e.flags |= kElementIllFormed; // its inner element was closed implicitly too
            // Shrinks the element to its start tag, which marks it as having no content and no end
            // tag.
            e.length = e.StartTagLength();
            uint32_t child = e.firstChild;
            e.firstChild = 0;
            while (child != 0)
            {
                const uint32_t next = m_doc.Rec(child).nextSibling;
                // The next open element is held back until its siblings are placed, and is then
                // emptied in the following round.
                if (child != inner)
                    append(child);
                child = next;
            }
            if (inner != 0)
                append(inner);
        }
        m_doc.Rec(tail).nextSibling = 0;
        // Restores the back link from the first child to the last one, which LinkLastChild relies
        // on for the next append.
        m_doc.Rec(m_doc.Rec(finalParent).firstChild).previousSibling = tail;
    }

    // Pops the entries at positions keep..top; each is the newest of its bucket.
    void PopTo(int keep)
    {
        // Goes from newest to oldest, so each bucket head falls back to the entry it covered.
        // Another order would leave a head pointing at a popped slot.
        for (int k = m_depth - 1; k >= keep; --k)
            m_heads[m_stack[k].bucket] = m_stack[k].olderInBucket;
        m_depth = keep; // the slots stay for reuse: a pop costs nothing
    }

    VnXmlDocument& m_doc;
    // Borrowed from the document's text, which must stay unchanged while the parser lives.
    const wchar_t* m_text;
    int m_length;
    VnNumberArray<OpenEntry> m_stack; // slots [0, m_depth) are the open elements
    int m_depth = 0;
    // Per bucket, the stack index plus one of its newest open entry, or 0 when it has none.
    VnNumberArray<uint32_t> m_heads;
    uint32_t m_mask = 0;
    VnString m_message;
    bool m_haveMessage = false;
    bool m_illFormed = false;
};

// Replaces text and index and resets the cursor. Returns true only for a text without parse
// problems and with exactly one top-level element; otherwise whatever elements were recognised can
// still be walked.
bool VnXmlDocument::SetDoc(const VnString& text)
{
    // An earlier result is not lost: a new message is appended to it after ", ", and with no new
    // message the earlier one stands alone.
    const VnString previous = m_result;
    m_text = text;
    m_result.Empty();
    const int length = m_text.GetLength();
    // Resets the index without releasing memory. The free list must be cleared too, since its
    // entries would otherwise be handed out twice.
    m_used = 1;
    m_freeList = 0;
    // A starting guess of one element per 64 characters plus 8, so 6400 characters reserve 108
    // records; TakeRecord grows beyond that when needed.
    Reserve(static_cast<uint32_t>(length / 64 + 8));
    std::memset(&Rec(0), 0, sizeof(VnXmlElement));
    Rec(0).length = static_cast<uint32_t>(length);

    VnString message;
    bool illFormed = false;
    if (length == 0)
        message = L"Empty document";
    else
    {
        Parser parser(*this, m_text.c_str(), length);
        parser.Run();
        illFormed = parser.IllFormed();
        if (parser.HaveMessage())
            message = parser.Message();
        // The structural findings replace the parser's message. In "<a><b>" both elements end up
        // at the top level, so the result reads "Root element has sibling" and not that b was not
        // ended.
        const uint32_t root = Rec(0).firstChild;
        if (root == 0)
            message = L"No root element";
        else if (Rec(root).nextSibling != 0)
            message = L"Root element has sibling";
    }
    if (illFormed)
        Rec(0).flags |= kDocumentIllFormed;

    m_parent = 0;
    m_current = 0;
    m_child = 0;
    m_nodeType = 0;

    if (!previous.IsEmpty())
    {
        m_result = previous;
        if (!message.IsEmpty())
        {
            m_result.Append(L", ");
            m_result.Append(message);
        }
    }
    else
        m_result = message;

    const uint32_t root = Rec(0).firstChild;
    // Two complete top-level elements parse without error and do not set the ill-formed flag, so
    // the sibling test is needed here as well.
    m_wellFormed = length > 0 && !illFormed && root != 0 && Rec(root).nextSibling == 0;
    return m_wellFormed;
}

// ---------------------------------------------------------------- walking

bool VnXmlDocument::FindElem(const wchar_t* name)
{
    // The search continues behind the current element, or starts at the parent's first child when
    // there is no current one. Repeated calls therefore visit the matching siblings in order.
    uint32_t element = m_current != 0 ? Rec(m_current).nextSibling : Rec(m_parent).firstChild;
    const int nameLength = name != nullptr ? static_cast<int>(std::wcslen(name)) : 0;
    for (; element != 0; element = Rec(element).nextSibling)
    {
        // A null or empty name accepts the next element whatever it is called.
        if (nameLength == 0)
            break;
        int start, length;
        TagNameRange(element, start, length);
        if (NamesMatch(m_text.c_str() + start, length, name, nameLength))
            break;
    }
    // A failed search leaves the cursor untouched, so another name can be tried from the same
    // place.
    if (element == 0)
        return false;
    m_current = element;
    m_parent = Rec(element).parent;
    m_child = 0;
    m_nodeType = kXmlNodeElement;
    return true;
}

// Makes the current element the parent. Without a selected child the new position is before the
// first child, where FindElem and AddElem then begin. Fails when there is no current element.
bool VnXmlDocument::IntoElem()
{
    if (m_current == 0)
        return false;
    m_parent = m_current;
    m_current = m_child;
    m_child = 0;
    m_nodeType = m_current != 0 ? kXmlNodeElement : 0;
    return true;
}

// ---------------------------------------------------------------- content

VnString VnXmlDocument::GetData(uint32_t element) const
{
    if (!IsElement(element))
        return VnString();
    const VnXmlElement& e = Rec(element);
    // Only an element without child elements has data; one with children yields an empty string,
    // even if it also contains text.
    if (e.firstChild != 0)
        return VnString();
    const int textLength = m_text.GetLength();
    const int contentStart = static_cast<int>(e.start + e.StartTagLength());
    // For "<a>x</a>" at offset 0 the content runs from 3 to 8 - 4 = 4. An empty or implicitly
    // closed element has nothing between its tags and returns below.
    int contentEnd = static_cast<int>(e.start + e.length) - static_cast<int>(e.EndTagLength());
    if (contentEnd > textLength)
        contentEnd = textLength;
    if (contentEnd <= contentStart)
        return VnString();
    const wchar_t* text = m_text.c_str();
    // Without a '<' the content is one text run and can be decoded directly, which spares the
    // scanner.
    bool markup = false;
    for (int p = contentStart; p < contentEnd && !markup; ++p)
        markup = text[p] == L'<';
    if (!markup)
        return UnescapeText(text + contentStart, contentEnd - contentStart);

    VnString out;
    // The scanner gets the whole text with the content's bounds, so its offsets remain document
    // offsets and it never sees the end tag.
    VnXmlScanner scanner(text, contentEnd, contentStart);
    for (int type = scanner.Next(); type != kXmlNodeEnd; type = scanner.Next())
    {
        // White space between pieces of markup is dropped unless it is the last piece: "<a>
        // <!--n-->x</a>" gives "x", while "<a>x<!--n--> </a>" gives "x" and a space. Comments and
        // processing instructions add nothing.
        if (type == kXmlNodeText || (type == kXmlNodeWhiteSpace && scanner.Offset() >= contentEnd))
            out.Append(UnescapeText(text + scanner.Start(), scanner.Length()));
        else if (type == kXmlNodeCData)
        {
            // Between "<![CDATA[" and "]]>"; a section opened by a shorter
            // "<![C..." keeps what lies between its opener and "]]>".
            int from = scanner.Start() + 9;
            const int to = scanner.Start() + scanner.Length() - 3;
            // Keeps the count from going negative when the section is shorter than the full opener
            // and closer together.
            if (from > to)
                from = to;
            // Copied without unescaping, since an '&' inside a CDATA section is an ordinary
            // character.
            out.Append(text + from, to - from);
        }
    }
    return out;
}

// Replaces the five named entities and numeric references in a single pass. Unchanged characters
// are copied in runs, and an '&' that starts no known reference stays as it is.
VnString VnXmlDocument::UnescapeText(const wchar_t* text, int count)
{
    VnString out;
    if (text == nullptr || count <= 0)
        return out;
    struct Entity
    {
        const wchar_t* name;
        int length;
        wchar_t ch;
    };
    static const Entity kEntities[] = {
        {L"lt;", 3, L'<'}, {L"amp;", 4, L'&'}, {L"gt;", 3, L'>'}, {L"apos;", 5, L'\''}, {L"quot;", 5, L'"'},
    };
    int run = 0; // start of the characters not yet copied
    for (int i = 0; i < count; ++i)
    {
        if (text[i] != L'&')
            continue;
        wchar_t decoded = 0;
        int consumed = 0;
        // The length test comes first because the text goes on past `count`; an entity cut off by
        // the end must not be completed with characters behind it.
        for (const Entity& entity : kEntities)
            if (count - i - 1 >= entity.length && std::wcsncmp(text + i + 1, entity.name, entity.length) == 0)
            {
                decoded = entity.ch;
                consumed = entity.length + 1;
                break;
            }
        if (consumed == 0 && i + 1 < count && text[i + 1] == L'#')
        {
            const bool hex = i + 2 < count && text[i + 2] == L'x';
            // Skips "&#" or "&#x". Only a lower-case x announces hexadecimal, though the digits
            // themselves may be in either case.
            int p = i + (hex ? 3 : 2);
            uint32_t value = 0;
            // The ';' must come within the seven characters after '&'.
            const int limit = i + 8 < count ? i + 8 : count;
            for (; p < limit; ++p)
            {
                const wchar_t c = text[p];
                int digit = -1;
                if (c >= L'0' && c <= L'9')
                    digit = c - L'0';
                else if (hex && c >= L'a' && c <= L'f')
                    digit = c - L'a' + 10;
                else if (hex && c >= L'A' && c <= L'F')
                    digit = c - L'A' + 10;
                if (digit < 0)
                    break;
                // Cannot overflow: the limit admits at most six decimal or five hexadecimal
                // digits.
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            }
            const wchar_t unit = static_cast<wchar_t>(value & 0xFFFF);
            // A zero result means no digits or a reference to character 0; both are left in the
            // text undecoded.
            if (p < limit && text[p] == L';' && unit != 0)
            {
                decoded = unit;
                // For "&#65;" p stops at offset 4, so 5 characters are replaced by 'A'.
                consumed = p - i + 1;
            }
        }
        if (consumed == 0)
            continue;
        out.Append(text + run, i - run);
        out.AppendChar(decoded);
        // The loop's own increment adds the last step. Decoded characters are not looked at again,
        // so "&amp;lt;" becomes "&lt;" and not "<".
        i += consumed - 1;
        run = i + 1;
    }
    out.Append(text + run, count - run);
    return out;
}

// Attribute values and element content get different masks. AddElem passes the content mask
// itself, so a change here has to be made there too.
VnString VnXmlDocument::EscapeText(const VnString& text, uint32_t flags)
{
    VnString out = text;
    out.EscapeXML((flags & kEscapeAttribute) != 0 ? 0x3E : 0x32);
    return out;
}

// ---------------------------------------------------------------- attributes

struct VnXmlDocument::Attribute
{
    // All positions are offsets into the document text, with ends one past the last character. For
    // <a b="x"> at 0: name 3 to 4, value 6 to 7, tokenEnd 8.
    int nameStart = 0;
    int nameEnd = 0;
    bool hasValue = false;
    bool quoted = false;
    int valueStart = 0; // the value's first character
    int valueEnd = 0;   // after its last character
    int tokenEnd = 0;   // after the closing quote, if any
};

// Walks the attributes of one start tag. `lastEnd` receives the end of the
// last attribute (or of the tag name), where a new attribute is inserted.
bool VnXmlDocument::FindAttribute(uint32_t element, const wchar_t* name, Attribute& found, int& lastEnd) const
{
    const VnXmlElement& e = Rec(element);
    const wchar_t* text = m_text.c_str();
    const int limit = static_cast<int>(e.start + e.StartTagLength());
    const int nameLength = name != nullptr ? static_cast<int>(std::wcslen(name)) : 0;
    int p = static_cast<int>(e.start) + 1;
    while (p < limit && IsXmlSpace(text[p]))
        ++p;
    while (p < limit && !IsIn(text[p], kTagNameEnd))
        ++p;
    // Already valid when the tag has no attributes, so a first one is inserted right after the
    // name.
    lastEnd = p;
    for (;;)
    {
        while (p < limit && IsXmlSpace(text[p]))
            ++p;
        if (p >= limit || text[p] == L'/' || text[p] == L'>' || text[p] == L'?')
            return false;
        Attribute a;
        a.nameStart = p;
        while (p < limit && !IsIn(text[p], kAttribNameEnd))
            ++p;
        a.nameEnd = p;
        a.tokenEnd = p;
        // A separate look-ahead position: if no '=' follows, the spaces do not belong to the
        // attribute and p must still be at the end of its name.
        int q = p;
        while (q < limit && IsXmlSpace(text[q]))
            ++q;
        if (q < limit && text[q] == L'=')
        {
            ++q;
            while (q < limit && IsXmlSpace(text[q]))
                ++q;
            a.hasValue = true;
            if (q < limit && (text[q] == L'"' || text[q] == L'\''))
            {
                const wchar_t quote = text[q];
                a.quoted = true;
                a.valueStart = q + 1;
                int r = q + 1;
                while (r < limit && text[r] != quote)
                    ++r;
                a.valueEnd = r;
                // A value whose closing quote is not found ends at the tag's limit.
                a.tokenEnd = r < limit ? r + 1 : r;
            }
            else
            {
                a.valueStart = q;
                int r = q;
                while (r < limit && !IsXmlSpace(text[r]) && text[r] != L'>')
                    ++r;
                a.valueEnd = r;
                a.tokenEnd = r;
            }
        }
        if (a.tokenEnd == a.nameStart) // a lone '=' where a name belongs: step over it
            a.tokenEnd = a.nameStart + 1;
        lastEnd = a.tokenEnd;
        p = a.tokenEnd;
        // Tested only after lastEnd has moved, so a miss leaves it behind the final attribute. An
        // attribute without a name is stepped over and never matches.
        if (a.nameEnd > a.nameStart && NamesMatch(text + a.nameStart, a.nameEnd - a.nameStart, name, nameLength))
        {
            found = a;
            return true;
        }
    }
}

// A missing attribute, one without a value and one with an empty value all give an empty string,
// so callers cannot tell them apart.
VnString VnXmlDocument::GetAttrib(uint32_t element, const wchar_t* name) const
{
    if (!IsElement(element) || name == nullptr || *name == 0)
        return VnString();
    Attribute a;
    int lastEnd;
    if (!FindAttribute(element, name, a, lastEnd) || !a.hasValue)
        return VnString();
    return UnescapeText(m_text.c_str() + a.valueStart, a.valueEnd - a.valueStart);
}

// ---------------------------------------------------------------- writing

void VnXmlDocument::Replace(int position, int removeCount, const VnString& insertion)
{
    // Builds a new string, so pointers from m_text.c_str() taken before the call must not be used
    // after it. Only record 0 is updated here; the caller has to follow with ShiftAfterEdit for
    // the others.
    VnString edited = m_text.Left(position);
    edited.Append(insertion);
    edited.Append(m_text.c_str() + position + removeCount);
    m_text = edited;
    Rec(0).length = static_cast<uint32_t>(m_text.GetLength());
}

// Elements at or after `position` move; elements that contain it grow.
void VnXmlDocument::ShiftAfterEdit(int position, int delta)
{
    const uint32_t pos = static_cast<uint32_t>(position);
    // Starts at 1 because Replace has already set the document's length. Every record is visited,
    // so the cost of an edit grows with the size of the document.
    for (uint32_t i = 1; i < m_used; ++i)
    {
        VnXmlElement& e = Rec(i);
        if (e.start >= pos)
            e.start += static_cast<uint32_t>(delta);
        else if (e.start + e.length > pos)
            e.length += static_cast<uint32_t>(delta);
    }
}

bool VnXmlDocument::SetAttrib(uint32_t element, const wchar_t* name, const VnString& value)
{
    if (!IsElement(element) || name == nullptr || *name == 0)
        return false;
    const VnString escaped = EscapeText(value, kEscapeAttribute);
    VnString quoted(L"\"");
    quoted.Append(escaped);
    quoted.AppendChar(L'"');

    Attribute a;
    int lastEnd;
    int position, removed;
    VnString insertion;
    if (FindAttribute(element, name, a, lastEnd))
    {
        if (a.hasValue)
        {
            // Includes the old quotes in the replaced range, as the new value brings its own.
            // Changing b to yz in <a b="x"> at 0 gives position 5, 3 characters removed and 4
            // inserted, so delta is 1.
            position = a.quoted ? a.valueStart - 1 : a.valueStart;
            removed = a.tokenEnd - position;
            insertion = quoted;
        }
        else
        {
            // An attribute without a value keeps its name and gains '=' and the quoted value.
            position = a.nameEnd;
            removed = 0;
            insertion = L"=";
            insertion.Append(quoted);
        }
    }
    else
    {
        // Behind the last attribute and before any closing '/', so an empty element stays empty.
        position = lastEnd;
        removed = 0;
        insertion = L" ";
        insertion.Append(name);
        insertion.AppendChar(L'=');
        insertion.Append(quoted);
    }
    const int delta = insertion.GetLength() - removed;
    Replace(position, removed, insertion);
    ShiftAfterEdit(position, delta);
    VnXmlElement& e = Rec(element);
    // ShiftAfterEdit has adjusted the total length but not the packed tag lengths; without this
    // the content would seem to start too early.
    e.tagLengths = PackTagLengths(e.StartTagLength() + static_cast<uint32_t>(delta), e.EndTagLength());
    return true;
}

// Inserts a new element behind the current one, or first in the parent, and makes it current, so
// repeated calls add siblings in call order.
bool VnXmlDocument::AddElem(const wchar_t* name, const VnString& data)
{
    if (name == nullptr || *name == 0)
        return false;
    const uint32_t parent = m_parent;

    // A parent without an end tag first gets one, so it can hold the child.
    if (parent != 0)
    {
        VnXmlElement& p = Rec(parent);
        // Equal lengths mean the parent consists of its start tag alone, either written as empty
        // or closed implicitly.
        if (p.length == p.StartTagLength())
        {
            const VnString parentName = GetTagName(parent);
            const int tagEnd = static_cast<int>(p.start + p.StartTagLength());
            const bool selfClosed = p.StartTagLength() >= 2 && m_text[tagEnd - 2] == L'/';
            VnString endTag(L"</");
            endTag.Append(parentName);
            endTag.AppendChar(L'>');
            // "<a/>" becomes "<a>", a line end and "</a>": 2 characters go and 7 come, and the
            // total length is 3 + 2 + 4 = 9.
            VnString insertion(selfClosed ? L">\r\n" : L"\r\n");
            insertion.Append(endTag);
            const int position = selfClosed ? tagEnd - 2 : tagEnd;
            const int removed = selfClosed ? 2 : 0;
            Replace(position, removed, insertion);
            // Uses the old tag end, not the edit position, so the parent itself is not grown here;
            // its length is set explicitly below. Ancestors grow and later elements move.
            ShiftAfterEdit(tagEnd, insertion.GetLength() - removed);
            VnXmlElement& q = Rec(parent);
            const uint32_t startTag = q.StartTagLength() - (selfClosed ? 1 : 0);
            q.length = startTag + 2 + static_cast<uint32_t>(endTag.GetLength());
            q.tagLengths = PackTagLengths(startTag, static_cast<uint32_t>(endTag.GetLength()));
            q.flags &= ~kElementImplicitEnd;
        }
    }

    // After the current element, else as the parent's first content; a line
    // end that follows the anchor stays with it.
    int position;
    if (m_current != 0)
        position = static_cast<int>(Rec(m_current).start + Rec(m_current).length);
    else if (parent != 0)
        position = static_cast<int>(Rec(parent).start + Rec(parent).StartTagLength());
    else
        position = 0;
    if (position + 1 < m_text.GetLength() && m_text[position] == L'\r' && m_text[position + 1] == L'\n')
        position += 2;

    VnString element(L"<");
    element.Append(name);
    uint32_t startTagLength, endTagLength = 0;
    if (data.IsEmpty())
    {
        element.Append(L"/>");
        startTagLength = static_cast<uint32_t>(element.GetLength());
    }
    else
    {
        element.AppendChar(L'>');
        startTagLength = static_cast<uint32_t>(element.GetLength());
        VnString escaped = data;
        escaped.EscapeXML(0x32);
        element.Append(escaped);
        const int before = element.GetLength();
        element.Append(L"</");
        element.Append(name);
        element.AppendChar(L'>');
        endTagLength = static_cast<uint32_t>(element.GetLength() - before);
    }
    // The line end added next is separate text and does not count towards the element.
    const uint32_t elementLength = static_cast<uint32_t>(element.GetLength());
    VnString insertion = element;
    insertion.Append(L"\r\n");
    Replace(position, 0, insertion);
    ShiftAfterEdit(position, insertion.GetLength());

    // Taken only after the shift: a record already starting at this position would be moved by its
    // own insertion.
    const uint32_t index = TakeRecord();
    VnXmlElement& e = Rec(index);
    e.start = static_cast<uint32_t>(position);
    e.length = elementLength;
    e.tagLengths = PackTagLengths(startTagLength, endTagLength);
    // A top-level element has level 0 and any other one more than its parent, cut to the bits of
    // the level field.
    e.flags = parent != 0 ? ((Rec(parent).flags & kElementLevelMask) + 1) & kElementLevelMask : 0;
    e.parent = parent;
    if (m_current != 0)
    {
        VnXmlElement& c = Rec(m_current);
        e.nextSibling = c.nextSibling;
        e.previousSibling = m_current;
        // If the current element was the last child, the first child's back link must now name the
        // new element.
        if (c.nextSibling != 0)
            Rec(c.nextSibling).previousSibling = index;
        else
            Rec(Rec(parent).firstChild).previousSibling = index;
        Rec(m_current).nextSibling = index;
    }
    else
    {
        VnXmlElement& p = Rec(parent);
        if (p.firstChild != 0)
        {
            VnXmlElement& first = Rec(p.firstChild);
            e.nextSibling = p.firstChild;
            // The new first child takes over the back link to the last child. With the single
            // child A, whose back link names itself, the new element points back to A and A points
            // back to the new element.
            e.previousSibling = first.previousSibling;
            first.previousSibling = index;
            first.flags &= ~kElementFirstChild;
        }
        else
            e.previousSibling = index;
        e.flags |= kElementFirstChild;
        Rec(parent).firstChild = index;
    }
    m_current = index;
    m_child = 0;
    m_nodeType = kXmlNodeElement;
    return true;
}
