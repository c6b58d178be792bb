#pragma once
// A lenient XML reader and writer. The document keeps its text and an index
// of its elements; it never refuses a text, records the first problem it
// meets, and reports well-formedness separately. It reads bytes that come
// from another process, so every walk over the text or the index is bounded
// and iterative: no input can make it recurse, read outside the text or take
// quadratic time in the nesting depth.
#include <cstdint>

#include "foundation/VnString.h"

// Node types of the token scanner.
enum VnXmlNodeType : int
{
    kXmlNodeEndTag = 0,
    kXmlNodeElement = 1, // start tag or empty-element tag
    kXmlNodeText = 2,
    kXmlNodeWhiteSpace = 4,
    kXmlNodeCData = 8,
    kXmlNodeProcessing = 16,
    kXmlNodeComment = 32,
    kXmlNodeDocType = 64,
    kXmlNodeError = -1, // a markup error; the token is skipped
    kXmlNodeEnd = -2,
};

// Reads one node at a time from text[offset, end). Characters at or past
// `end` are never read.
class VnXmlScanner
{
public:
    VnXmlScanner(const wchar_t* text, int end, int offset = 0);

    // Scans the next node and moves past it; returns its type.
    int Next();

    int Type() const { return m_type; }
    int Start() const { return m_start; }
    int Length() const { return m_length; }
    int Offset() const { return m_pos; }
    // Start tags: the tag ends with "/>".
    bool IsEmptyElement() const { return m_empty; }
    // Start and end tags: the tag name (up to white space, '/' or '>').
    int NameStart() const { return m_nameStart; }
    int NameLength() const { return m_nameLength; }
    // For an error node: the problem as text, made only when asked for.
    VnString Problem() const;

private:
    enum class Fault : uint8_t
    {
        kNone,
        kNameCharacter,
        kBang,
        kComment,
        kTag,
        kUnterminated,
    };
    // What was open when the text ended (the unterminated message).
    enum class Open : uint8_t
    {
        kTag,
        kStartTag,
        kEndTag,
        kCData,
        kProcessing,
        kComment,
        kDocType,
    };

    wchar_t At(int index) const { return index < m_end ? m_text[index] : 0; }
    int FindTerminated(int from, wchar_t before1, wchar_t before2) const;
    int Finish(int type, int next);
    int BadMarkup(Fault problem, int offset);
    int Unterminated(Open open);
    void ReadName(int from, int limit);
    int ScanStartTag();
    int ScanDocType();

    const wchar_t* m_text;
    int m_end;
    int m_pos;
    int m_type = kXmlNodeEnd;
    int m_start = 0;
    int m_length = 0;
    int m_nameStart = 0;
    int m_nameLength = 0;
    bool m_empty = false;
    Fault m_problem = Fault::kNone;
    Open m_open = Open::kTag;
    int m_problemOffset = 0;
};

// One indexed element, 32 bytes. Index 0 is the document itself: its first
// child is the root element and its length is the text length.
struct VnXmlElement
{
    uint32_t start;           // offset of '<'
    uint32_t length;          // '<' to the end of the end tag (or of the start tag)
    uint32_t tagLengths;      // start-tag length in the low 22 bits, end-tag length in the top 10
    uint32_t flags;           // nesting level in the low 16 bits, plus the kElement* flags
    uint32_t parent;
    uint32_t firstChild;      // 0: none
    uint32_t nextSibling;     // 0: the last
    uint32_t previousSibling; // for a first child: the parent's last child

    uint32_t StartTagLength() const { return tagLengths & 0x3FFFFF; }
    uint32_t EndTagLength() const { return tagLengths >> 22; }
};
static_assert(sizeof(VnXmlElement) == 32, "element records are eight 32-bit fields");

class VnXmlDocument
{
public:
    enum : uint32_t
    {
        kFlagNoCase = 8, // element and attribute names match without regard to case
    };
    enum : uint32_t
    {
        kElementLevelMask = 0xFFFF,
        kElementFirstChild = 0x80000,
        kElementImplicitEnd = 0x100000,
        kElementIllFormed = 0x200000,
        kDocumentIllFormed = 0x800000, // on record 0
    };
    static constexpr uint32_t kSegmentRecords = 65536;

    explicit VnXmlDocument(uint32_t flags = 0);
    ~VnXmlDocument();
    VnXmlDocument(const VnXmlDocument&) = delete;
    VnXmlDocument& operator=(const VnXmlDocument&) = delete;

    // Stores and parses the text, resets the walking position to the top
    // level; true when the text is well formed with exactly one root.
    bool SetDoc(const VnString& text);
    const VnString& GetDoc() const { return m_text; }
    VnString GetResult() const { return m_result; }

    // Walking: the next element at the walking level with that name (null or
    // empty: any) becomes current.
    bool FindElem(const wchar_t* name = nullptr);
    // The current element becomes the parent; walking continues among its children.
    bool IntoElem();
    uint32_t GetCurrent() const { return m_current; }
    uint32_t GetParent() const { return m_parent; }
    int GetNodeType() const { return m_nodeType; }

    VnString GetTagName(uint32_t element) const;
    VnString GetAttrib(uint32_t element, const wchar_t* name) const;
    VnString GetData(uint32_t element) const;

    // Writing: adds <name>data</name> after the current element at the
    // walking level (or as the parent's first content) and makes it current.
    bool AddElem(const wchar_t* name, const VnString& data);
    bool SetAttrib(uint32_t element, const wchar_t* name, const VnString& value);

    // Escapes for content (0x32) or, with flag 0x100, for attribute values (0x3E).
    static VnString EscapeText(const VnString& text, uint32_t flags);
    enum : uint32_t
    {
        kEscapeAttribute = 0x100,
    };
    // Decodes the five entities and character references in text[0, count).
    static VnString UnescapeText(const wchar_t* text, int count);

    // The index, for readers that walk it themselves.
    uint32_t GetRoot() const { return Rec(0).firstChild; }
    uint32_t GetRecordCount() const { return m_used; }
    uint32_t GetCapacity() const { return m_capacity; }
    const VnXmlElement& Element(uint32_t index) const { return Rec(index); }
    bool IsWellFormed() const { return m_wellFormed; }

private:
    struct OpenEntry;
    class Parser;
    struct Attribute;

    VnXmlElement& Rec(uint32_t index) { return m_segments[index >> 16][index & 0xFFFF]; }
    const VnXmlElement& Rec(uint32_t index) const { return m_segments[index >> 16][index & 0xFFFF]; }
    bool IsElement(uint32_t index) const { return index != 0 && index < m_used; }
    void Reserve(uint32_t records);
    uint32_t TakeRecord();
    void FreeRecords();
    bool NamesMatch(const wchar_t* token, int tokenLength, const wchar_t* requested, int requestedLength) const;
    void TagNameRange(uint32_t element, int& start, int& length) const;
    bool FindAttribute(uint32_t element, const wchar_t* name, Attribute& found, int& lastEnd) const;
    void Replace(int position, int removeCount, const VnString& insertion);
    void ShiftAfterEdit(int position, int delta);

    uint32_t m_flags;
    VnString m_text;
    VnString m_result;
    bool m_wellFormed = false;
    uint32_t m_parent = 0;
    uint32_t m_current = 0;
    uint32_t m_child = 0;
    int m_nodeType = 0;
    VnXmlElement** m_segments = nullptr;
    uint32_t m_segmentCount = 0;
    uint32_t m_segmentTableSize = 0;
    uint32_t m_used = 0;
    uint32_t m_freeList = 0;
    uint32_t m_capacity = 0;
};
