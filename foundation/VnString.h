#pragma once
// VnString: the system's one text type. One pointer to zero-terminated UTF-16
// characters with a hidden header in front (manager, length, capacity, refs;
// see VnStringManager.h). Copies share the buffer until one of them is
// written; the empty string points at the manager's nil string and never
// allocates. Passed by value everywhere.
#include <cstdint>
#include <type_traits>

#include "foundation/FormatArg.h"

struct IVnStringManager;
struct VnStringData;
struct _GUID;
class VnBuffer;

// A half-open character range [start, end) for DeleteRanges.
struct VnStringRange
{
    int start;
    int end;
};

// One hit of the multi-pattern Replace.
struct VnStringReplaceHit
{
    int32_t pattern;
    int32_t position;
};

class VnString
{
public:
    // Integer formatting flags (SetInt's routine, SetDouble, Format).
    enum IntFlags : int
    {
        kIntLowerDigits = 0x01, // hexadecimal letters a..f
        kIntPlusSign = 0x02,    // '+' before a positive value
        kIntHexPrefix = 0x04,   // "0x" before a radix-16 number
        kIntOrdinal = 0x10,     // English ordinal suffix: 1st, 2nd, 3rd, 4th
        kIntSpacePad = 0x20,    // minimum digits padded with spaces, not zeros
    };
    // SetDouble flags.
    enum DoubleFlags : int
    {
        kDoublePointSeparator = 0x01, // always '.', not the locale's separator
        kDoublePlusSign = 0x02,       // '+' before a value >= 0
        kDoubleOmitZeroInteger = 0x04 // 0.5 is written ".5"
    };
    // EscapeXML flags.
    enum XmlFlags : int
    {
        kXmlApostrophe = 0x04,
        kXmlQuote = 0x08,
        kXmlControl = 0x10,           // control characters as "&#x..;"
        kXmlControlAsQuestion = 0x20, // escaped control characters as '?'
    };

    VnString();
    VnString(const VnString& other);
    VnString(VnString&& other) noexcept;
    VnString(const wchar_t* text);
    VnString(const wchar_t* text, int count); // at most `count` characters, stops at a 0
    ~VnString();

    VnString& operator=(const VnString& other);
    VnString& operator=(VnString&& other);
    VnString& operator=(const wchar_t* text);

    // UTF-8 text; byteCount -1 reads up to the terminator.
    static VnString FromUtf8(const char* bytes, int byteCount = -1);
    // Takes over one reference of a buffer made by any manager (for example
    // another module's); the buffer goes back to that manager.
    static VnString Adopt(wchar_t* characters);

    // ---- access
    const wchar_t* c_str() const { return m_chars; }
    operator const wchar_t*() const { return m_chars; }
    // The length field sits 12 bytes in front of the characters (checked
    // against the header's layout where the header is defined).
    int GetLength() const { return reinterpret_cast<const int32_t*>(m_chars)[-3]; }
    bool IsEmpty() const { return GetLength() == 0; }
    // Any integer type: a plain int overload would be ambiguous with the
    // built-in subscript of the pointer conversion for unsigned indexes.
    template <class I>
        requires(std::is_integral_v<I>)
    wchar_t operator[](I index) const
    {
        return m_chars[index];
    }
    VnStringData* GetData() const;
    IVnStringManager* GetManager() const;

    // ---- storage
    // A writable pointer with room for `length` characters (-1: the current
    // room); the buffer stays locked until ReleaseBuffer.
    wchar_t* GetBuffer(int length, bool exact = false, bool keepContent = true);
    // Sets the length (-1: up to the first 0), writes the terminator, unlocks.
    void ReleaseBuffer(int length = -1);
    void Empty();
    void SetAt(int index, wchar_t ch);

    // ---- copy
    void Assign(const VnString& other);
    // At most `count` characters of `text` (-1: up to its terminator).
    void Set(const wchar_t* text, int count = -1);

    // ---- build
    void Append(const VnString& other);
    void Append(const wchar_t* text);
    void Append(const wchar_t* text, int count);
    void AppendChar(wchar_t ch);
    void Prepend(const VnString& other);
    static VnString Concat(const VnString& a, const VnString& b);
    static VnString Concat(const VnString& a, const wchar_t* text);
    VnString& operator+=(const VnString& other)
    {
        Append(other);
        return *this;
    }
    VnString& operator+=(const wchar_t* text)
    {
        Append(text);
        return *this;
    }
    VnString& operator+=(wchar_t ch)
    {
        AppendChar(ch);
        return *this;
    }

    // ---- cut
    void Crop(int fromStart, int fromEnd);
    void Trim();
    VnString Mid(int start) const;
    VnString Mid(int start, int count) const;
    VnString Left(int n) const;
    VnString Right(int n) const;
    VnString AfterLastOf(const wchar_t* chars) const;
    VnString AfterLastOf(wchar_t ch) const;
    // Removes ascending half-open ranges (overlaps merged); returns `count`.
    int DeleteRanges(const VnStringRange* ranges, int count);

    // ---- search (exact)
    int Find(const wchar_t* pattern, int start = 0) const; // index or -1
    int FindChar(wchar_t ch, int start = 0) const;
    int ReverseFindChar(wchar_t ch) const;

    // ---- replace
    int ReplaceChar(wchar_t from, wchar_t to);
    // Multi-pattern replace: at each position the earliest match wins, on a
    // tie the lower pattern index; matches never overlap. Each hit becomes
    // before + (the match when keepMatch, else replacements[i]) + after.
    int Replace(const wchar_t* const* finds, const wchar_t* const* replacements, int n,
                bool caseSensitive = true, bool keepMatch = false, const wchar_t* before = nullptr,
                const wchar_t* after = nullptr);
    int Replace(const wchar_t* find, const wchar_t* replacement, bool caseSensitive = true);

    // ---- case
    void MakeUpper();
    void MakeLower();

    // ---- compare
    // Difference of the first differing lower-cased characters; 0 = equal.
    static int CompareNoCase(const wchar_t* a, const wchar_t* b);
    static int CompareNoCaseN(const wchar_t* a, const wchar_t* b, int n);
    static bool Differs(const wchar_t* a, const wchar_t* b);
    static bool Equals(const wchar_t* a, const wchar_t* b);
    int CompareNoCase(const wchar_t* other) const { return CompareNoCase(m_chars, other); }
    bool Equals(const wchar_t* other) const { return Equals(m_chars, other); }
    bool EqualsNoCase(const wchar_t* other) const { return CompareNoCase(m_chars, other) == 0; }
    bool EndsWithBackslash() const;

    // ---- file: the text as UTF-8 without byte-order mark; missing folders are created.
    bool WriteTextFile(const wchar_t* path) const;

    // ---- numbers
    void SetInt(int64_t value);
    void SetInt(int64_t value, int radix, int minDigits);
    void SetDouble(double value, int decimals = -1, bool keepTrailingZeros = false,
                   int minIntDigits = 0, int flags = 0);
    int ToInt() const { return ToInt(m_chars); }
    int64_t ToInt64() const { return ToInt64(m_chars); }
    int ToHex() const { return ToHex(m_chars); }
    int64_t ToHex64() const { return ToHex64(m_chars); }
    int64_t ToHexPrefixed() const { return ToHexPrefixed(m_chars); }
    double ToDouble(int* consumed = nullptr) const { return ToDouble(m_chars, consumed); }
    static int ToInt(const wchar_t* text);
    static int64_t ToInt64(const wchar_t* text);
    static int ToHex(const wchar_t* text);
    static int64_t ToHex64(const wchar_t* text);
    static int64_t ToHexPrefixed(const wchar_t* text);
    static double ToDouble(const wchar_t* text, int* consumed);
    static wchar_t GetDecimalSeparator();
    // Forgets the separator found by the first call, so that the next call
    // measures the current locale again (for code that switches the locale).
    static void ResetDecimalSeparator();
    // The integer formatting routine: writes into `out` (room for `room`
    // characters, terminator included; at least 8 needed), returns the number
    // of characters written (terminator not counted).
    static int FormatInteger(int64_t value, int radix, int minDigits, int flags, wchar_t* out, int room);

    // ---- encodings
    void SetFromANSI(const char* bytes);
    void SetFromUTF8(const char* bytes);
    void SetFromUTF8(const char* bytes, int byteCount);
    void SetFromWide(const wchar_t* text, bool honourByteOrderMark);
    void SetFromWide(const wchar_t* text, int count, bool honourByteOrderMark);
    // Bytes of the UTF-8 form of `count` code units (-1: up to the
    // terminator), the terminating 0 byte included.
    static int UTF8Length(const wchar_t* text, int count = -1);
    // Writes the UTF-8 form and a 0 byte into `out` (room for `outSize`
    // bytes); never writes past it. Returns the bytes written, terminator included.
    static int ToUTF8(const wchar_t* text, char* out, int count, int outSize);
    // The UTF-8 form in `out`: Size() bytes of text, followed by a 0 byte.
    void ToUTF8(VnBuffer& out) const;

    // ---- escaping
    void EscapeXML(int flags);
    void DecodeURL();

    // ---- tokens: "(" length ":" text ")"
    void AppendToken(const wchar_t* text);
    void AppendToken(const wchar_t* text, int count);
    void AppendToken(int value);
    bool ReadToken(int& position, VnString& out) const;
    int ReadTokenInt(int& position, int defaultValue) const;

    // ---- names: "Report" -> "Report (1)", "Report (7)" -> "Report (8)"
    void NextNumberedName();

    // ---- format
    void Format(const wchar_t* pattern, FormatArg a1 = {}, FormatArg a2 = {}, FormatArg a3 = {},
                FormatArg a4 = {});
    // Any number of records (the logger's form).
    void FormatList(const wchar_t* pattern, const FormatArg* args, int count);
    static VnString Formatted(const wchar_t* pattern, FormatArg a1 = {}, FormatArg a2 = {},
                              FormatArg a3 = {}, FormatArg a4 = {});
    void SetPointer(const void* p);
    void GuidToText(const _GUID& guid);

private:
    // Characters of `text` up to its terminator (count < 0) or at most
    // `count` of them, stopping at a 0; a null text has none.
    static int TextLength(const wchar_t* text, int count);
    VnStringData* Data() const;
    void Release();
    // The copy-on-write step: a private buffer locked for writing.
    wchar_t* MakePrivate();
    // The ReleaseBuffer step after a writing operation.
    void Unlock(int length);
    // Room for at least `length` characters, locked, content kept.
    wchar_t* Reserve(int length);
    void TakeNew(wchar_t* chars); // releases the current buffer, takes `chars`
    // A locked private buffer with room for `room` characters holding exactly
    // the first `keep` characters of the current text (0 characters included).
    wchar_t* GrowExact(int keep, int room);

    wchar_t* m_chars;
};

static_assert(sizeof(VnString) == sizeof(void*), "a VnString is exactly one pointer");

inline bool operator==(const VnString& a, const VnString& b) { return VnString::Equals(a.c_str(), b.c_str()); }
inline bool operator==(const VnString& a, const wchar_t* b) { return VnString::Equals(a.c_str(), b); }
inline VnString operator+(const VnString& a, const VnString& b) { return VnString::Concat(a, b); }
inline VnString operator+(const VnString& a, const wchar_t* b) { return VnString::Concat(a, b); }
inline VnString operator+(const wchar_t* a, const VnString& b)
{
    VnString r(a);
    r.Append(b);
    return r;
}
