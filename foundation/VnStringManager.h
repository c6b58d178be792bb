#pragma once
// String storage: the buffer header in front of every VnString's characters,
// the manager interface that hands buffers out and takes them back, and the
// per-module manager with its buffer cache and character tables.
#include <windows.h>

#include <cstdint>

struct IVnStringManager;

// Header in front of the characters of every string buffer. One heap block
// holds the header and then `capacity` 16-bit slots (terminator included).
// The length sits 12 bytes in front of the characters on both targets
// (VnString::GetLength reads it there): on x86_64 the 8-byte manager pointer
// is followed by the three 32-bit fields with no tail padding, so the header
// is packed to 4 bytes there.
#pragma pack(push, 4)
struct VnStringData
{
    IVnStringManager* manager; // the manager that allocated the buffer and must free it
    int32_t length;            // characters, terminator not counted
    int32_t capacity;          // slots allocated, terminator slot included
    volatile LONG refs;        // sharing state; changed only by interlocked operations

    wchar_t* Chars() { return reinterpret_cast<wchar_t*>(this + 1); }
    const wchar_t* Chars() const { return reinterpret_cast<const wchar_t*>(this + 1); }
    static VnStringData* FromChars(const wchar_t* chars)
    {
        return reinterpret_cast<VnStringData*>(const_cast<wchar_t*>(chars)) - 1;
    }
};

#pragma pack(pop)

static_assert(sizeof(VnStringData) == sizeof(void*) + 12, "the manager, then three 32-bit fields");

namespace vn_string
{
// refs of a buffer handed out for direct writing: never shared, freed at once.
inline constexpr LONG kLockedRefs = -1;
// refs of the nil string: never counted, never freed.
inline constexpr LONG kPermanentRefs = 0x7FFFFC17;
// Buffers of at most this capacity (in slots) may rest in the manager's cache.
inline constexpr int32_t kMaxCachedCapacity = 1031;
inline constexpr int kCacheSlots = 16;
// Marker word of the per-module accessor once the manager exists.
inline constexpr uint32_t kManagerMarker = 0xB23A8C33u;

// Character-class flags of the manager's class table.
inline constexpr uint32_t kClassDigit = 0x01;
inline constexpr uint32_t kClassAlpha = 0x02;
inline constexpr uint32_t kClassSpace = 0x04;
inline constexpr uint32_t kClassUpper = 0x08;
inline constexpr uint32_t kClassLower = 0x10;
inline constexpr uint32_t kClassPunct = 0x20;
inline constexpr uint32_t kClassPrint = 0x40;
} // namespace vn_string

// Slots 2 to 6 return the characters of a buffer, slot 0 its header. Every
// buffer returned carries refs 1 (the nil string: its permanent value).
struct IVnStringManager
{
    virtual VnStringData* Allocate(int length, bool useCache) = 0;
    virtual void Free(VnStringData* data) = 0;
    virtual wchar_t* NewEmpty() = 0;
    virtual wchar_t* NewZeroed(int length) = 0;
    virtual wchar_t* FromLatin1(const char* text) = 0;
    virtual wchar_t* Create(const wchar_t* text, int count, int allocLength, bool allowEmptyBuffer,
                            bool countIsExact, bool useCache) = 0;
    virtual wchar_t* GetNil() = 0;

protected:
    ~IVnStringManager() = default;
};

// The one manager implementation. Each module has one instance, reached with
// GetStringManager(); tests may build further instances to stand for the
// manager of another module.
class VnStringGlobals final : public IVnStringManager
{
public:
    VnStringGlobals();
    // Only test instances are ever destroyed; the module's instance lives
    // until the process ends. Every buffer must have been freed before.
    ~VnStringGlobals();
    VnStringGlobals(const VnStringGlobals&) = delete;
    VnStringGlobals& operator=(const VnStringGlobals&) = delete;

    VnStringData* Allocate(int length, bool useCache) override;
    void Free(VnStringData* data) override;
    wchar_t* NewEmpty() override;
    wchar_t* NewZeroed(int length) override;
    wchar_t* FromLatin1(const char* text) override;
    wchar_t* Create(const wchar_t* text, int count, int allocLength, bool allowEmptyBuffer,
                    bool countIsExact, bool useCache) override;
    wchar_t* GetNil() override { return m_nil; }

    // Rebuilds both character tables. With `userLocale` they, the case of
    // characters above 255 and the decimal separator follow the user's
    // default locale through the system's locale calls; without, the runtime
    // library's current locale. The runtime library's locale is never
    // changed: it belongs to the whole process (a host and every module that
    // shares its runtime). Called at start-up before other threads use strings.
    void RebuildTables(bool userLocale);
    // Whether the last RebuildTables followed the user's default locale.
    bool FollowsUserLocale() const { return m_userLocale; }

    wchar_t Lower(wchar_t c) const;
    wchar_t Upper(wchar_t c) const;
    uint32_t ClassOf(wchar_t c) const { return static_cast<unsigned>(c) < 256 ? m_classTable[c] : 0; }
    bool IsSpace(wchar_t c) const;
    bool IsDigit(wchar_t c) const;
    const wchar_t* LowerTable() const { return m_lowerTable; }
    const uint32_t* ClassTable() const { return m_classTable; }

    // Buffers handed out and not yet given back (cached buffers are not
    // counted). Leak checks of the test suites compare it before and after.
    long GetLiveBufferCount() const { return m_liveBuffers; }
    int GetCacheCount() const { return m_cacheCount; }

private:
    void FreeBlock(VnStringData* data);

    CRITICAL_SECTION m_lock; // guards the cache only
    wchar_t* m_nil;
    VnStringData* m_cache[vn_string::kCacheSlots];
    int m_cacheCount;
    wchar_t m_lowerTable[256];
    uint32_t m_classTable[256];
    volatile LONG m_liveBuffers;
    bool m_userLocale;
    // The nil string's block: header, terminator.
    struct alignas(sizeof(void*))
    {
        VnStringData header;
        wchar_t chars[2];
    } m_nilBlock;
};

// This module's manager. Created on the first request, which happens during
// static initialisation, and never destroyed.
VnStringGlobals* GetStringManager();

// Lower case and character classes by the rule of every comparison, trimming
// and parsing routine: the manager's tables below 256, the runtime library's
// wide-character functions above.
wchar_t VnCharLower(wchar_t c);
bool VnCharIsSpace(wchar_t c);
bool VnCharIsDigit(wchar_t c);
