/*
 * Hands out and takes back reference-counted wide-string buffers, and answers case and
 * character-class questions. The creating functions get a block from Allocate, which tries a small
 * locked cache before the heap; Free puts a block back into that cache while there is room. Empty
 * results normally share one permanent nil string inside the manager instead of using a block.
 * Characters below 256 are looked up in tables filled by RebuildTables, and higher ones go to the
 * system or the runtime, as m_userLocale selects. GetStringManager builds the module's single
 * instance on first use, and the VnChar functions forward to it.
 */
#include "foundation/VnStringManager.h"

#include "foundation/VnString.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

// A character pointer is turned back into its header by stepping back one header size, so these
// offsets are fixed. With 8-byte pointers they are 0, 8, 12 and 16, and the characters begin at
// byte 20.
static_assert(offsetof(VnStringData, manager) == 0);
static_assert(offsetof(VnStringData, length) == sizeof(void*));
static_assert(offsetof(VnStringData, capacity) == sizeof(void*) + 4);
static_assert(offsetof(VnStringData, refs) == sizeof(void*) + 8);
// VnString::GetLength reads the length 12 bytes in front of the characters.
static_assert(sizeof(VnStringData) - offsetof(VnStringData, length) == 12);

namespace
{
// 0x408 is 1032 and the test is a strict less-than, so requests up to 1031 slots qualify. That
// equals kMaxCachedCapacity, which Free tests with <=; change the two together.
constexpr int kMaxCacheRequest = 0x408; // capacities below this may come from the cache
constexpr int kGoodFitSurplus = 16;
} // namespace

VnStringGlobals::VnStringGlobals()
    : m_nil(nullptr), m_cache{}, m_cacheCount(0), m_liveBuffers(0), m_userLocale(false)
{
    InitializeCriticalSection(&m_lock);
    m_nilBlock.header.manager = this;
    m_nilBlock.header.length = 0;
    m_nilBlock.header.capacity = 1;
    m_nilBlock.header.refs = vn_string::kPermanentRefs;
    m_nilBlock.chars[0] = 0;
    m_nilBlock.chars[1] = 0;
    m_nil = m_nilBlock.header.Chars();
    // Runs while the module's marker is still unset, so nothing reached from here may call
    // GetStringManager: it would start constructing the same storage again.
    RebuildTables(false);
}

VnStringGlobals::~VnStringGlobals()
{
    // Only resting blocks are known here. A buffer still in use is not tracked, and freeing it
    // later would enter a deleted lock.
    for (VnStringData*& slot : m_cache)
    {
        if (slot != nullptr)
            FreeBlock(slot);
        slot = nullptr;
    }
    m_cacheCount = 0;
    DeleteCriticalSection(&m_lock);
}

void VnStringGlobals::FreeBlock(VnStringData* data)
{
    ::operator delete(static_cast<void*>(data));
}

// Returns a block with refs 1 whose characters are uninitialised; the caller must write the text
// and the terminator.
VnStringData* VnStringGlobals::Allocate(int length, bool useCache)
{
    if (length < 0)
        length = 0;
    // Header plus capacity slots must stay addressable in 32 bits.
    if (length > 0x3FFFFFF0)
        throw std::bad_alloc();
    const int capacity = length + 1;
    VnStringData* data = nullptr;
    if (useCache && capacity < kMaxCacheRequest)
    {
        EnterCriticalSection(&m_lock);
        int best = -1;
        int bestSurplus = 0x7FFFFFFF;
        for (int i = 0; i < vn_string::kCacheSlots; ++i)
        {
            VnStringData* slot = m_cache[i];
            if (slot == nullptr || slot->capacity < capacity)
                continue;
            // The smallest surplus wins, but a surplus under 16 slots ends the search early. For
            // length 10 (capacity 11), a cached block of 100 slots has surplus 89 and is only
            // remembered; a later one of 20 slots has surplus 9 and is taken at once.
            const int surplus = slot->capacity - capacity;
            if (surplus < bestSurplus)
            {
                best = i;
                bestSurplus = surplus;
                if (bestSurplus < kGoodFitSurplus)
                    break;
            }
        }
        if (best >= 0)
        {
            data = m_cache[best];
            m_cache[best] = nullptr;
            --m_cacheCount;
        }
        LeaveCriticalSection(&m_lock);
    }
    if (data == nullptr)
    {
        // If this throws, the live count has not been raised yet, so it stays correct.
        data = static_cast<VnStringData*>(
            ::operator new(static_cast<size_t>(capacity) * 2 + sizeof(VnStringData)));
        // Set for new blocks only. A recycled block keeps its true size, which may exceed the
        // request and which Free relies on.
        data->capacity = capacity;
    }
    data->length = length;
    InterlockedExchange(&data->refs, 1);
    data->manager = this;
    InterlockedIncrement(&m_liveBuffers);
    return data;
}

// The caller must already have dropped the last reference, as refs is not checked here. The nil
// header must never be passed: its capacity of 1 would let it into the cache, to be handed out
// later as a writable buffer.
void VnStringGlobals::Free(VnStringData* data)
{
    if (data == nullptr)
        return;
    InterlockedDecrement(&m_liveBuffers);
    bool cached = false;
    EnterCriticalSection(&m_lock);
    if (data->capacity <= vn_string::kMaxCachedCapacity && m_cacheCount < vn_string::kCacheSlots)
    {
        for (VnStringData*& slot : m_cache)
            if (slot == nullptr)
            {
                slot = data;
                ++m_cacheCount;
                cached = true;
                break;
            }
    }
    LeaveCriticalSection(&m_lock);
    if (!cached)
        FreeBlock(data);
}

wchar_t* VnStringGlobals::NewEmpty()
{
    // Unlike nil, this is a separate buffer with refs 1, which its owner may write to.
    VnStringData* data = Allocate(0, true);
    data->Chars()[0] = 0;
    return data->Chars();
}

wchar_t* VnStringGlobals::NewZeroed(int length)
{
    if (length <= 0)
        return m_nil;
    VnStringData* data = Allocate(length, true);
    // Clears length + 1 slots, not the whole of a larger recycled block. The header still reports
    // the full length although the characters are zero.
    std::memset(data->Chars(), 0, (static_cast<size_t>(length) + 1) * sizeof(wchar_t));
    return data->Chars();
}

wchar_t* VnStringGlobals::FromLatin1(const char* text)
{
    if (text == nullptr || text[0] == 0)
        return m_nil;
    const int length = static_cast<int>(std::strlen(text));
    VnStringData* data = Allocate(length, true);
    wchar_t* chars = data->Chars();
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (int i = 0; i < length; ++i)
        chars[i] = static_cast<unsigned char>(text[i]);
    chars[length] = 0;
    return chars;
}

wchar_t* VnStringGlobals::Create(const wchar_t* text, int count, int allocLength, bool allowEmptyBuffer,
                                 bool countIsExact, bool useCache)
{
    int sourceLength = 0;
    if (text != nullptr)
    {
        if (count == -1)
            sourceLength = static_cast<int>(std::wcslen(text));
        else if (count <= 0)
            sourceLength = 0;
        else if (countIsExact)
            sourceLength = count;
        else
        {
            // The count is tested before the character is read, so a source without a terminator
            // is not read past count.
            while (sourceLength < count && text[sourceLength] != 0)
                ++sourceLength;
        }
    }
    if (allocLength == -1)
        allocLength = sourceLength;
    if (allocLength < 0)
        allocLength = 0;
    // The decision rests on the allocation length, not the text: empty text with allocLength 10
    // still gets a buffer.
    if (allocLength == 0 && !allowEmptyBuffer)
        return m_nil;
    VnStringData* data = Allocate(allocLength, useCache);
    // Text longer than the buffer is cut. "hello" with count -1 and allocLength 2 gives "he"; with
    // allocLength 10 it is copied whole and leaves spare slots.
    const int copied = sourceLength < allocLength ? sourceLength : allocLength;
    wchar_t* chars = data->Chars();
    if (copied > 0)
        std::memmove(chars, text, static_cast<size_t>(copied) * sizeof(wchar_t));
    chars[copied] = 0;
    // Allocate stored allocLength as the length; replace it with the number of characters really
    // present.
    data->length = copied;
    return chars;
}

namespace
{
// One character through the user's default locale's case mapping; the
// character itself when the system cannot map it.
wchar_t MapUserCase(wchar_t c, DWORD mapping)
{
    wchar_t out = c;
    return LCMapStringW(LOCALE_USER_DEFAULT, mapping, &c, 1, &out, 1) == 1 ? out : c;
}

// The system's character type bits of one character (the same for every locale).
WORD SystemType(wchar_t c)
{
    WORD type = 0;
    return GetStringTypeW(CT_CTYPE1, &c, 1, &type) ? type : 0;
}

// The class bits of the tables from the system's type bits.
uint32_t ClassFromSystemType(WORD type)
{
    uint32_t flags = 0;
    if (type & C1_DIGIT)
        flags |= vn_string::kClassDigit;
    if (type & C1_ALPHA)
        flags |= vn_string::kClassAlpha;
    if (type & C1_SPACE)
        flags |= vn_string::kClassSpace;
    if (type & C1_UPPER)
        flags |= vn_string::kClassUpper;
    if (type & C1_LOWER)
        flags |= vn_string::kClassLower;
    if (type & C1_PUNCT)
        flags |= vn_string::kClassPunct;
    // Printable: defined and no control character (the space is printable).
    if ((type & C1_DEFINED) && !(type & C1_CNTRL))
        flags |= vn_string::kClassPrint;
    return flags;
}

// The class bits of the tables from the runtime library's current locale.
uint32_t ClassFromRuntime(wint_t w)
{
    uint32_t flags = 0;
    if (std::iswdigit(w))
        flags |= vn_string::kClassDigit;
    if (std::iswalpha(w))
        flags |= vn_string::kClassAlpha;
    if (std::iswspace(w))
        flags |= vn_string::kClassSpace;
    if (std::iswupper(w))
        flags |= vn_string::kClassUpper;
    if (std::iswlower(w))
        flags |= vn_string::kClassLower;
    if (std::iswpunct(w))
        flags |= vn_string::kClassPunct;
    if (std::iswprint(w))
        flags |= vn_string::kClassPrint;
    return flags;
}

constexpr int kNoBreakSpace = 160;
} // namespace

void VnStringGlobals::RebuildTables(bool userLocale)
{
    // Set first, so that the lookups above 255 follow the same rule as the tables built below.
    m_userLocale = userLocale;
    for (int c = 0; c < 256; ++c)
    {
        const wchar_t w = static_cast<wchar_t>(c);
        m_lowerTable[c] = userLocale ? MapUserCase(w, LCMAP_LOWERCASE) : static_cast<wchar_t>(std::towlower(w));
        uint32_t flags = userLocale ? ClassFromSystemType(SystemType(w)) : ClassFromRuntime(w);
        // Forces the no-break space to count as printable, whatever the chosen source reports.
        if (c == kNoBreakSpace)
            flags |= vn_string::kClassPrint;
        m_classTable[c] = flags;
    }
    // The separator is measured again by the same rule.
    VnString::ResetDecimalSeparator();
}

wchar_t VnStringGlobals::Lower(wchar_t c) const
{
    if (static_cast<unsigned>(c) < 256)
        return m_lowerTable[c];
    return m_userLocale ? MapUserCase(c, LCMAP_LOWERCASE) : static_cast<wchar_t>(std::towlower(c));
}

wchar_t VnStringGlobals::Upper(wchar_t c) const
{
    // There is no upper-case table, so even characters below 256 cost a call.
    return m_userLocale ? MapUserCase(c, LCMAP_UPPERCASE) : static_cast<wchar_t>(std::towupper(c));
}

bool VnStringGlobals::IsSpace(wchar_t c) const
{
    if (static_cast<unsigned>(c) < 256)
        return (m_classTable[c] & vn_string::kClassSpace) != 0;
    return m_userLocale ? (SystemType(c) & C1_SPACE) != 0 : std::iswspace(c) != 0;
}

bool VnStringGlobals::IsDigit(wchar_t c) const
{
    if (static_cast<unsigned>(c) < 256)
        return (m_classTable[c] & vn_string::kClassDigit) != 0;
    return m_userLocale ? (SystemType(c) & C1_DIGIT) != 0 : std::iswdigit(c) != 0;
}

// The module's manager lives in static storage that is zero before any code
// runs (constant initialisation), so the marker test is valid even when the
// first request comes from another translation unit's static constructor:
// whoever asks first builds the manager in place. The placement object is
// never destroyed, so strings held by statics stay valid during shutdown.
namespace
{
alignas(VnStringGlobals) unsigned char g_managerStorage[sizeof(VnStringGlobals)];
VnStringGlobals* g_manager = nullptr;
uint32_t g_managerMarker = 0;

// Makes the first request during static initialisation, early (priority 101
// runs before every default-priority constructor), while only one thread runs.
struct ManagerBootstrap
{
    ManagerBootstrap() { GetStringManager(); }
};
__attribute__((init_priority(101))) ManagerBootstrap g_managerBootstrap;
} // namespace

VnStringGlobals* GetStringManager()
{
    if (g_managerMarker == vn_string::kManagerMarker)
        return g_manager;
    g_manager = ::new (static_cast<void*>(g_managerStorage)) VnStringGlobals();
    // Set last, so a matching marker implies that g_manager points to a finished object.
    g_managerMarker = vn_string::kManagerMarker;
    return g_manager;
}

wchar_t VnCharLower(wchar_t c)
{
    return GetStringManager()->Lower(c);
}

bool VnCharIsSpace(wchar_t c)
{
    return GetStringManager()->IsSpace(c);
}

bool VnCharIsDigit(wchar_t c)
{
    return GetStringManager()->IsDigit(c);
}
