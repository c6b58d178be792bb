/*
 * Implements the core of a copy-on-write string: construction, storage, assignment, building,
 * cutting, searching, replacing, case and comparison. Copies share a counted buffer when both
 * sides use the same manager, and a writing method first obtains a buffer of its own. Most edits
 * go through one pair of steps: MakePrivate or Reserve returns a writable pointer and marks the
 * buffer locked, then Unlock stores the new length, the terminator and a count of 1. Larger
 * rebuilds fill a fresh buffer and hand it to TakeNew. Each buffer goes back to the manager named
 * in its header.
 */
#include "foundation/VnString.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "foundation/LoadedTools.h"
#include "foundation/VnArray.h"
#include "foundation/VnStringManager.h"
#include "foundation/ToolsInterface.h"

namespace
{
using vn_string::kLockedRefs;
using vn_string::kPermanentRefs;

inline VnStringData* HeaderOf(const wchar_t* chars)
{
    return VnStringData::FromChars(chars);
}

// Handed out without raising a count, so code that overwrites a pointer to it has no reference to
// give back.
inline wchar_t* ModuleNil()
{
    return GetStringManager()->GetNil();
}

void ReleaseChars(wchar_t* chars)
{
    VnStringData* data = HeaderOf(chars);
    const LONG refs = data->refs;
    if (refs == kPermanentRefs)
        return;
    // The locked mark is not a count: a locked buffer has a single owner, so it is freed without a
    // decrement.
    if (refs == kLockedRefs)
    {
        data->manager->Free(data);
        return;
    }
    // InterlockedDecrement returns the new count, so adding 1 gives the old one. An old count of 1
    // frees the buffer; an old count of 2 leaves it to the other holder. Deciding on the returned
    // value rather than on the earlier read keeps two threads from both believing they were last.
    if (InterlockedDecrement(&data->refs) + 1 <= 1)
        data->manager->Free(data);
}

// The sharing rule: the source buffer is shared when it is non-empty, not
// locked and made by `manager`; an empty source gives the nil string; any
// other source is copied into a new buffer of `manager`.
wchar_t* ShareOrCopy(const wchar_t* source, IVnStringManager* manager)
{
    VnStringData* data = HeaderOf(source);
    if (data->length == 0)
        return manager->GetNil();
    // A locked buffer may be written through a raw pointer at any moment, so sharing it would let
    // those writes show up in the copy.
    if (data->refs != kLockedRefs && data->manager == manager)
    {
        // The permanent mark is a fixed value that ReleaseChars leaves alone, so it must not be
        // counted up here either.
        if (data->refs != kPermanentRefs)
            InterlockedIncrement(&data->refs);
        return const_cast<wchar_t*>(source);
    }
    return manager->Create(source, data->length, -1, false, true, true);
}

int CheckedSum(int a, int b)
{
    // Comparing against the limit minus a avoids overflowing the sum. With a = 0x3FFFFFF0 and b =
    // 1 the test is 1 > 0, so it throws before adding.
    if (b > 0x3FFFFFF0 - a)
        throw std::bad_alloc();
    return a + b;
}

// An exact search bounded by the text's length.
int FindExact(const wchar_t* text, int length, int from, const wchar_t* pattern, int patternLength)
{
    if (patternLength <= 0 || from < 0)
        return -1;
    const wchar_t first = pattern[0];
    // The bound keeps the whole pattern inside the text, so a start beyond the end runs no
    // iteration and gives -1. A one-character pattern compares zero further characters, which
    // counts as equal.
    for (int i = from; i + patternLength <= length; ++i)
        if (text[i] == first && std::wmemcmp(text + i + 1, pattern + 1, static_cast<size_t>(patternLength - 1)) == 0)
            return i;
    return -1;
}
} // namespace

int VnString::TextLength(const wchar_t* text, int count)
{
    if (text == nullptr || count == 0)
        return 0;
    int n = 0;
    if (count < 0)
        return static_cast<int>(std::wcslen(text));
    // The count is tested before the character is read, so a text without a terminator is not read
    // past `count` characters.
    while (n < count && text[n] != 0)
        ++n;
    return n;
}

// ---------------------------------------------------------------- construction

VnString::VnString() : m_chars(ModuleNil()) {}

VnString::VnString(const VnString& other) : m_chars(ShareOrCopy(other.m_chars, GetStringManager())) {}

VnString::VnString(VnString&& other) noexcept : m_chars(other.m_chars)
{
    // The source must keep a valid buffer, because its destructor will still release whatever it
    // points to.
    other.m_chars = ModuleNil();
}

VnString::VnString(const wchar_t* text)
    : m_chars(GetStringManager()->Create(text, -1, -1, false, false, true))
{
}

// A count of -1 means up to the terminator; other negative counts give the empty string.
VnString::VnString(const wchar_t* text, int count)
    : m_chars(count < 0 && count != -1 ? ModuleNil() : GetStringManager()->Create(text, count, -1, false, false, true))
{
}

VnString::~VnString()
{
    ReleaseChars(m_chars);
}

VnString& VnString::operator=(const VnString& other)
{
    Assign(other);
    return *this;
}

VnString& VnString::operator=(VnString&& other)
{
    if (this == &other)
        return *this;
    VnStringData* target = Data();
    VnStringData* source = HeaderOf(other.m_chars);
    // The buffer can be taken over only when this string is not locked, both buffers come from the
    // same manager and there is text to take. Otherwise Assign applies the copying rules, and
    // `other` keeps its text.
    if (target->refs == kLockedRefs || source->manager != target->manager || source->length == 0)
    {
        Assign(other);
        return *this;
    }
    // This is also right when both strings share one buffer: with a count of 2, the release lowers
    // it to 1, and this string then takes over the reference `other` held.
    ReleaseChars(m_chars);
    m_chars = other.m_chars;
    other.m_chars = ModuleNil();
    return *this;
}

VnString& VnString::operator=(const wchar_t* text)
{
    Set(text, -1);
    return *this;
}

VnString VnString::FromUtf8(const char* bytes, int byteCount)
{
    VnString result;
    if (byteCount < 0)
        result.SetFromUTF8(bytes);
    else
        result.SetFromUTF8(bytes, byteCount);
    return result;
}

VnString VnString::Adopt(wchar_t* characters)
{
    VnString result;
    // The nil string held so far was not counted, so it is overwritten without a release. The
    // caller's reference moves in uncounted too, so the caller must not release it again.
    if (characters != nullptr)
        result.m_chars = characters;
    return result;
}

VnStringData* VnString::GetData() const
{
    return HeaderOf(m_chars);
}

IVnStringManager* VnString::GetManager() const
{
    return HeaderOf(m_chars)->manager;
}

VnStringData* VnString::Data() const
{
    return HeaderOf(m_chars);
}

void VnString::Release()
{
    ReleaseChars(m_chars);
    m_chars = ModuleNil();
}

// Takes over the one reference of `chars`. Since callers build the new buffer before calling this,
// their source text may lie in the old buffer, which is released last.
void VnString::TakeNew(wchar_t* chars)
{
    wchar_t* old = m_chars;
    m_chars = chars;
    ReleaseChars(old);
}

// ---------------------------------------------------------------- storage

wchar_t* VnString::GetBuffer(int length, bool exact, bool keepContent)
{
    VnStringData* data = Data();
    const LONG refs = data->refs;
    if (refs < 2)
    {
        // Capacity includes the terminator, hence the strict comparison: a capacity of 11 holds a
        // length of 10 but not 11.
        if (length == -1 || length < data->capacity)
        {
            data->refs = kLockedRefs;
            return m_chars;
        }
        int raised = length;
        if (!exact)
        {
            // Rounds up so that repeated growth allocates less often. Up to 0x100000 the result is
            // the next power of two strictly above the request: 10 becomes 16, and 16 becomes 32.
            // Above that it is the next multiple of 0x100000, so 0x180000 becomes 0x200000.
            if (raised <= 0)
                raised = 1;
            else if (raised <= 0x100000)
            {
                int power = 1;
                while (power <= raised)
                    power <<= 1;
                raised = power;
            }
            else if (raised % 0x100000 != 0)
            {
                // Above this value the rounding step would reach 0x40000000, so the request is
                // refused first.
                if (raised > 0x3FF00000)
                    throw std::bad_alloc();
                raised = (raised / 0x100000 + 1) * 0x100000;
            }
        }
        // A locked buffer may hold a shorter text than its length field says.
        wchar_t* fresh = data->manager->Create(keepContent ? m_chars : nullptr, data->length, raised, true,
                                               refs != kLockedRefs, true);
        HeaderOf(fresh)->refs = kLockedRefs;
        TakeNew(fresh);
        return m_chars;
    }
    // The buffer has other holders, or is permanent, so this string moves to its own copy and
    // gives up just its one reference. The requested length is passed on without the rounding used
    // above.
    IVnStringManager* manager = data->manager;
    wchar_t* fresh = manager->Create(keepContent ? m_chars : nullptr, data->length, length, true, true, true);
    HeaderOf(fresh)->refs = kLockedRefs;
    TakeNew(fresh);
    return m_chars;
}

void VnString::ReleaseBuffer(int length)
{
    VnStringData* data = Data();
    if (data->refs != kLockedRefs && data->refs != 1)
        return; // shared or permanent: nobody may have written into it
    // One place is kept back for the terminator. The scan stops there even if the caller overwrote
    // every character, and a given length is cut to it: with a capacity of 11, a length of 50
    // becomes 10.
    const int room = data->capacity - 1;
    if (length < 0)
    {
        length = 0;
        while (length < room && m_chars[length] != 0)
            ++length;
    }
    if (length > room)
        length = room;
    data->length = length;
    m_chars[length] = 0;
    data->refs = 1;
}

wchar_t* VnString::MakePrivate()
{
    VnStringData* data = Data();
    // With a single owner the text is edited in place; otherwise a copy of exactly the current
    // length is made. There may be no spare room after this, so it suits edits that keep or
    // shorten the text; growing edits use Reserve.
    if (data->refs < 2)
    {
        data->refs = kLockedRefs;
        return m_chars;
    }
    IVnStringManager* manager = data->manager;
    wchar_t* fresh = manager->Create(m_chars, data->length, data->length, true, true, true);
    HeaderOf(fresh)->refs = kLockedRefs;
    TakeNew(fresh);
    return m_chars;
}

// Closes what MakePrivate or Reserve opened. The length is not checked against the capacity, so
// the caller must have obtained room for it plus the terminator. A lock taken earlier through
// GetBuffer ends here too.
void VnString::Unlock(int length)
{
    VnStringData* data = Data();
    data->length = length;
    m_chars[length] = 0;
    if (data->refs == kLockedRefs)
        data->refs = 1;
}

wchar_t* VnString::Reserve(int length)
{
    return GetBuffer(length, false, true);
}

void VnString::Empty()
{
    VnStringData* data = Data();
    if (data->refs == kPermanentRefs)
        return;
    // A buffer with one owner is kept along with its capacity, so refilling the string needs no
    // allocation. A lock stays in force. A shared buffer is left to its other holders by Release
    // below.
    if (data->refs == 1 || data->refs == kLockedRefs)
    {
        data->length = 0;
        m_chars[0] = 0;
        return;
    }
    Release();
}

void VnString::SetAt(int index, wchar_t ch)
{
    const int length = GetLength();
    // An index equal to the length is refused as well, which keeps the terminator from being
    // overwritten.
    if (index < 0 || index >= length)
        return;
    wchar_t* p = MakePrivate();
    p[index] = ch;
    Unlock(length);
}

// ---------------------------------------------------------------- copy

void VnString::Assign(const VnString& other)
{
    if (this == &other || m_chars == other.m_chars)
        return;
    VnStringData* source = HeaderOf(other.m_chars);
    if (source->length == 0)
    {
        Empty();
        return;
    }
    // The target's manager is used, not the source's, so a non-empty assignment keeps this string
    // with the manager it had; a source made by another manager is copied.
    VnStringData* target = Data();
    IVnStringManager* manager = target->manager;
    if (target->refs == kLockedRefs)
    {
        // A locked string stays locked: it gets a new private buffer.
        wchar_t* fresh = manager->Create(other.m_chars, source->length, -1, false, true, true);
        HeaderOf(fresh)->refs = kLockedRefs;
        TakeNew(fresh);
        return;
    }
    TakeNew(ShareOrCopy(other.m_chars, manager));
}

void VnString::Set(const wchar_t* text, int count)
{
    const int n = TextLength(text, count);
    if (n == 0)
    {
        Empty();
        return;
    }
    VnStringData* data = Data();
    if ((data->refs == 1 || data->refs == kLockedRefs) && n < data->capacity)
    {
        // The text may be part of this same buffer, for example c_str() + 3, so the move must
        // allow overlap. In the allocating path below, the old buffer lives until the copy is
        // finished.
        std::wmemmove(m_chars, text, static_cast<size_t>(n));
        Unlock(n);
        return;
    }
    IVnStringManager* manager = data->manager;
    TakeNew(manager->Create(text, n, n, false, true, true));
}

// ---------------------------------------------------------------- build

void VnString::Append(const VnString& other)
{
    const int n = other.GetLength();
    if (n == 0)
        return;
    // A permanent buffer cannot be extended in place, and for the usual empty string the result
    // equals `other`, so its buffer can be shared instead of copied.
    if (Data()->refs == kPermanentRefs)
    {
        Assign(other);
        return;
    }
    Append(other.m_chars, n);
}

void VnString::Append(const wchar_t* text)
{
    Append(text, -1);
}

void VnString::Append(const wchar_t* text, int count)
{
    const int n = TextLength(text, count);
    if (n == 0)
        return;
    const int length = GetLength();
    const int total = CheckedSum(length, n);
    // The text may lie in this string's own buffer, which may move.
    const VnStringData* data = Data();
    const bool inside = text >= m_chars && text < m_chars + data->capacity;
    // Taken before Reserve can replace the buffer. For "abc" with its own text from index 1
    // appended, the offset is 1 and the total 5; the source is found again at p + 1, giving
    // "abcbc".
    const ptrdiff_t offset = text - m_chars;
    wchar_t* p = Reserve(total);
    const wchar_t* source = inside ? p + offset : text;
    std::wmemmove(p + length, source, static_cast<size_t>(n));
    Unlock(total);
}

void VnString::AppendChar(wchar_t ch)
{
    // The common case, a private buffer with room: written in place.
    VnStringData* data = Data();
    const int length = data->length;
    // Both the character and the terminator must fit. With a capacity of 8, a length of 6 writes
    // indexes 6 and 7; a length of 7 fails the test, and Reserve(8) rounds the room up to 16.
    if ((data->refs == 1 || data->refs == kLockedRefs) && length + 1 < data->capacity)
    {
        m_chars[length] = ch;
        m_chars[length + 1] = 0;
        data->length = length + 1;
        data->refs = 1;
        return;
    }
    wchar_t* p = Reserve(CheckedSum(length, 1));
    p[length] = ch;
    Unlock(length + 1);
}

void VnString::Prepend(const VnString& other)
{
    const int n = other.GetLength();
    if (n == 0)
        return;
    const int length = GetLength();
    if (length == 0 && Data()->refs != kLockedRefs)
    {
        Assign(other);
        return;
    }
    // A different string that merely shares this buffer needs no such care: the count is then at
    // least 2, so Reserve moves this string to a copy and leaves the other's characters untouched.
    const bool self = (&other == this);
    const int total = CheckedSum(length, n);
    wchar_t* p = Reserve(total);
    std::wmemmove(p + n, p, static_cast<size_t>(length));
    // Prepending a string to itself: its text now starts at p + n.
    const wchar_t* source = self ? p + n : other.m_chars;
    std::wmemmove(p, source, static_cast<size_t>(n));
    Unlock(total);
}

VnString VnString::Concat(const VnString& a, const VnString& b)
{
    // The result first shares the buffer of `a`; appending then gives it its own, so `a` stays
    // unchanged. When `b` is empty, no text is copied beyond what the sharing rule requires.
    VnString result(a);
    result.Append(b);
    return result;
}

VnString VnString::Concat(const VnString& a, const wchar_t* text)
{
    VnString result(a);
    if (text != nullptr && text[0] != 0)
        result.Append(text);
    return result;
}

// ---------------------------------------------------------------- cut

void VnString::Crop(int fromStart, int fromEnd)
{
    if (fromStart <= 0 && fromEnd <= 0)
        return;
    if (fromStart < 0)
        fromStart = 0;
    if (fromEnd < 0)
        fromEnd = 0;
    const int length = GetLength();
    // Added in 64 bits so that two large arguments cannot overflow and pass as a small cut.
    if (static_cast<int64_t>(fromStart) + fromEnd >= length)
    {
        Empty();
        return;
    }
    const int remaining = length - fromStart - fromEnd;
    wchar_t* p = MakePrivate();
    std::wmemmove(p, p + fromStart, static_cast<size_t>(remaining));
    Unlock(remaining);
}

// Counts the spaces at both ends and cuts them in one move: for "  ab " the back count is 1 and
// the front count 2, leaving 2 characters. In a text of spaces alone the back count covers
// everything, the front loop does not run, and Crop empties the string. With nothing to trim, Crop
// returns before a private copy is made.
void VnString::Trim()
{
    const int length = GetLength();
    int back = 0;
    while (back < length && VnCharIsSpace(m_chars[length - 1 - back]))
        ++back;
    int front = 0;
    while (front < length - back && VnCharIsSpace(m_chars[front]))
        ++front;
    Crop(front, back);
}

VnString VnString::Mid(int start) const
{
    const int length = GetLength();
    if (start <= 0)
        return *this;
    if (start >= length)
        return VnString();
    // Create returns a buffer with a reference of its own, which Adopt passes to the result
    // without counting it again.
    return Adopt(GetStringManager()->Create(m_chars + start, length - start, -1, false, true, true));
}

VnString VnString::Mid(int start, int count) const
{
    const int length = GetLength();
    if (start < 0)
        start = 0;
    if (count < 1 || start >= length)
        return VnString();
    // Subtracting avoids the overflow that start + count could have. For "abcdef", Mid(4, 10)
    // reduces the count to 2 and gives "ef".
    if (count > length - start)
        count = length - start;
    if (start == 0 && count == length)
        return *this;
    return Adopt(GetStringManager()->Create(m_chars + start, count, -1, false, true, true));
}

VnString VnString::Left(int n) const
{
    if (n < 1)
        return VnString();
    if (n >= GetLength())
        return *this;
    return Adopt(GetStringManager()->Create(m_chars, n, -1, false, true, true));
}

VnString VnString::Right(int n) const
{
    const int length = GetLength();
    if (n < 1)
        return VnString();
    if (n >= length)
        return *this;
    return Adopt(GetStringManager()->Create(m_chars + length - n, n, -1, false, true, true));
}

VnString VnString::AfterLastOf(const wchar_t* chars) const
{
    if (chars == nullptr || chars[0] == 0)
        return *this;
    // A 0 inside the text is skipped because wcschr would match it with the terminator of `chars`.
    // Without a match the whole string is returned; a match on the last character gives an empty
    // one.
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_chars[i] != 0 && std::wcschr(chars, m_chars[i]) != nullptr)
            return Mid(i + 1);
    return *this;
}

VnString VnString::AfterLastOf(wchar_t ch) const
{
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_chars[i] == ch)
            return Mid(i + 1);
    return *this;
}

int VnString::DeleteRanges(const VnStringRange* ranges, int count)
{
    const int length = GetLength();
    if (ranges == nullptr || count <= 0 || length == 0)
        return count;
    // Compacts the text in one pass: `read` is the end of the last removed range and `write` the
    // end of the kept text. For "abcdefgh" with [1,3) and [2,5), the first keeps "a" and sets read
    // to 3; the second is trimmed to [3,5) and sets read to 5. The tail "fgh" follows, giving
    // "afgh" with length 1 + 8 - 5 = 4.
    wchar_t* p = MakePrivate();
    int write = 0;
    int read = 0;
    for (int i = 0; i < count; ++i)
    {
        int start = ranges[i].start < 0 ? 0 : (ranges[i].start > length ? length : ranges[i].start);
        const int end = ranges[i].end < 0 ? 0 : (ranges[i].end > length ? length : ranges[i].end);
        if (start < read)
            start = read; // overlaps the previous range: merged
        // Besides empty ranges, this drops a range that lies wholly before `read`, so ranges given
        // out of order are not all removed: after [5,6), a range [1,2) has no effect.
        if (end <= start)
            continue;
        std::wmemmove(p + write, p + read, static_cast<size_t>(start - read));
        write += start - read;
        read = end;
    }
    std::wmemmove(p + write, p + read, static_cast<size_t>(length - read));
    Unlock(write + length - read);
    return count;
}

// ---------------------------------------------------------------- search

int VnString::Find(const wchar_t* pattern, int start) const
{
    // A null or empty pattern has length 0, for which FindExact reports no match.
    const int n = TextLength(pattern, -1);
    if (start < 0)
        start = 0;
    return FindExact(m_chars, GetLength(), start, pattern, n);
}

int VnString::FindChar(wchar_t ch, int start) const
{
    const int length = GetLength();
    for (int i = start < 0 ? 0 : start; i < length; ++i)
        if (m_chars[i] == ch)
            return i;
    return -1;
}

int VnString::ReverseFindChar(wchar_t ch) const
{
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_chars[i] == ch)
            return i;
    return -1;
}

// ---------------------------------------------------------------- replace

int VnString::ReplaceChar(wchar_t from, wchar_t to)
{
    const int length = GetLength();
    if (length == 0 || from == to)
        return 0;
    int replaced = 0;
    wchar_t* p = m_chars;
    for (int i = 0; i < length; ++i)
    {
        if (p[i] != from)
            continue;
        // The copy is put off until the first hit, so a string without `from` stays shared.
        // Switching pointers in mid-loop is harmless because the copy holds the same characters at
        // the same indexes.
        if (replaced == 0)
            p = MakePrivate();
        p[i] = to;
        ++replaced;
    }
    if (replaced > 0)
        Unlock(length);
    return replaced;
}

int VnString::Replace(const wchar_t* const* finds, const wchar_t* const* replacements, int n,
                      bool caseSensitive, bool keepMatch, const wchar_t* before, const wchar_t* after)
{
    if (n < 1 || finds == nullptr)
        return 0;
    // One null or empty pattern cancels the whole call. An empty match would not move the position
    // forward, and the search loop would not end.
    for (int i = 0; i < n; ++i)
        if (finds[i] == nullptr || finds[i][0] == 0)
            return 0;
    const int length = GetLength();
    if (length == 0)
        return 0;

    // Without loaded tools or a text service this stays null, and a search that ignores case falls
    // back to an exact one.
    IVnTextService* textService = nullptr;
    if (!caseSensitive)
        if (IVnTools* tools = VnLoadedTools())
            textService = tools->GetTextService();

    VnNumberArray<int> patternLength;
    VnNumberArray<int> nextHit; // cached next occurrence per pattern; -2: not searched yet
    for (int i = 0; i < n; ++i)
    {
        patternLength.Add(static_cast<int>(std::wcslen(finds[i])));
        nextHit.Add(-2);
    }
    auto search = [&](int pattern, int from) -> int {
        const int plen = patternLength[pattern];
        if (textService == nullptr)
            return FindExact(m_chars, length, from, finds[pattern], plen);
        if (from + plen > length)
            return -1;
        // The search starts at m_chars + from, so the index is relative to `from` and is converted
        // back below.
        const int index = textService->Find(m_chars + from, finds[pattern], tools_interface::kFindMode);
        // The module's answer is checked: a position outside the text is no match.
        if (index < 0 || index > length - from - plen)
            return -1;
        return from + index;
    };

    VnNumberArray<VnStringReplaceHit> hits;
    int64_t newLength = length;
    const int beforeLength = TextLength(before, -1);
    const int afterLength = TextLength(after, -1);
    int position = 0;
    while (position < length)
    {
        int bestPattern = -1;
        int bestPosition = 0;
        for (int i = 0; i < n; ++i)
        {
            // A pattern not found from an earlier position cannot occur later either, so it is not
            // searched again.
            if (nextHit[i] == -1)
                continue;
            // A cached hit is reused while it lies at or after the position; -2 forces the first
            // search. In "abcabc" with "bc" and "ab", the first hit is "ab" at 0 and the position
            // becomes 2. The cached "bc" at 1 now overlaps that match, so it is searched again and
            // found at 4.
            if (nextHit[i] < position)
                nextHit[i] = search(i, position);
            if (nextHit[i] >= 0 && (bestPattern < 0 || nextHit[i] < bestPosition))
            {
                bestPattern = i;
                bestPosition = nextHit[i];
            }
        }
        if (bestPattern < 0)
            break;
        hits.Add(VnStringReplaceHit{bestPattern, bestPosition});
        const int matched = patternLength[bestPattern];
        int inserted = matched;
        if (!keepMatch)
            inserted = (replacements != nullptr) ? TextLength(replacements[bestPattern], -1) : 0;
        // Summed in 64 bits and checked against the limit before narrowing. Replacing "ab" by "x"
        // in "abcabc" changes 6 by -1 twice, giving 4 for "xcxc".
        newLength += beforeLength + inserted + afterLength - matched;
        position = bestPosition + matched;
    }
    if (hits.IsEmpty())
        return 0;
    if (newLength > 0x3FFFFFF0)
        throw std::bad_alloc();

    VnStringData* data = Data();
    IVnStringManager* manager = data->manager;
    const int total = static_cast<int>(newLength);
    // The result is built beside the old text, which stays intact until TakeNew. Patterns,
    // replacements and the surrounding texts may therefore point into this string.
    wchar_t* fresh = manager->Create(nullptr, 0, total, true, true, true);
    wchar_t* out = fresh;
    int read = 0;
    for (const VnStringReplaceHit& hit : hits)
    {
        std::wmemcpy(out, m_chars + read, static_cast<size_t>(hit.position - read));
        out += hit.position - read;
        const int matched = patternLength[hit.pattern];
        if (beforeLength > 0)
        {
            std::wmemcpy(out, before, static_cast<size_t>(beforeLength));
            out += beforeLength;
        }
        if (keepMatch)
        {
            std::wmemcpy(out, m_chars + hit.position, static_cast<size_t>(matched));
            out += matched;
        }
        else if (replacements != nullptr && replacements[hit.pattern] != nullptr)
        {
            const int r = TextLength(replacements[hit.pattern], -1);
            std::wmemcpy(out, replacements[hit.pattern], static_cast<size_t>(r));
            out += r;
        }
        if (afterLength > 0)
        {
            std::wmemcpy(out, after, static_cast<size_t>(afterLength));
            out += afterLength;
        }
        read = hit.position + matched;
    }
    std::wmemcpy(out, m_chars + read, static_cast<size_t>(length - read));
    out += length - read;
    *out = 0;
    // Create was given no text, so the length has to be set by hand; it must equal the number of
    // characters written above.
    HeaderOf(fresh)->length = total;
    TakeNew(fresh);
    return hits.GetCount();
}

int VnString::Replace(const wchar_t* find, const wchar_t* replacement, bool caseSensitive)
{
    // A null `replacement` counts as empty text, so the matches are deleted.
    return Replace(&find, &replacement, 1, caseSensitive);
}

// ---------------------------------------------------------------- case

void VnString::MakeUpper()
{
    const int length = GetLength();
    if (length == 0)
        return;
    const VnStringGlobals* manager = GetStringManager();
    wchar_t* p = MakePrivate();
    // Each character maps to one character, so the length is unchanged and the edit fits in place.
    for (int i = 0; i < length; ++i)
        p[i] = manager->Upper(p[i]);
    Unlock(length);
}

void VnString::MakeLower()
{
    const int length = GetLength();
    if (length == 0)
        return;
    const VnStringGlobals* manager = GetStringManager();
    wchar_t* p = MakePrivate();
    for (int i = 0; i < length; ++i)
        p[i] = manager->Lower(p[i]);
    Unlock(length);
}

// ---------------------------------------------------------------- compare

int VnString::CompareNoCase(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr)
        a = L"";
    if (b == nullptr)
        b = L"";
    const VnStringGlobals* manager = GetStringManager();
    for (;; ++a, ++b)
    {
        // If one text ends first, its terminator is compared with a character of the other and the
        // difference ends the loop, so neither is read past its end. "Abd" against "abc" gives 'd'
        // - 'c' = 1.
        const int ca = manager->Lower(*a);
        const int cb = manager->Lower(*b);
        if (ca != cb)
            return ca - cb;
        if (*a == 0)
            return 0;
    }
}

int VnString::CompareNoCaseN(const wchar_t* a, const wchar_t* b, int n)
{
    if (n < 1)
        return 0;
    if (a == nullptr)
        a = L"";
    if (b == nullptr)
        b = L"";
    const VnStringGlobals* manager = GetStringManager();
    // The terminator check below ends the loop early when both texts are shorter than `n`.
    for (int i = 0; i < n; ++i)
    {
        const int ca = manager->Lower(a[i]);
        const int cb = manager->Lower(b[i]);
        if (ca != cb)
            return ca - cb;
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

bool VnString::Differs(const wchar_t* a, const wchar_t* b)
{
    return !Equals(a, b);
}

bool VnString::Equals(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr)
        a = L"";
    if (b == nullptr)
        b = L"";
    // Strings sharing a buffer are settled by the pointer test. Otherwise the comparison stops at
    // the first 0, not at the stored length.
    return a == b || std::wcscmp(a, b) == 0;
}

bool VnString::EndsWithBackslash() const
{
    const int length = GetLength();
    return length > 0 && VnCharLower(m_chars[length - 1]) == VnCharLower(L'\\');
}

wchar_t* VnString::GrowExact(int keep, int room)
{
    VnStringData* data = Data();
    // The room is taken as given, without the rounding of GetBuffer. The buffer comes back locked,
    // so the caller still has to set the final length and unlock it.
    if (data->refs < 2 && room < data->capacity)
    {
        data->refs = kLockedRefs;
        return m_chars;
    }
    IVnStringManager* manager = data->manager;
    wchar_t* fresh = manager->Create(m_chars, keep, room, true, true, true);
    HeaderOf(fresh)->refs = kLockedRefs;
    TakeNew(fresh);
    return m_chars;
}
