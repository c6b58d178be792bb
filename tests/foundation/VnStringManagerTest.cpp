// The string manager: allocation and its best-fit cache, the creation
// routines, buffers of another module's manager, concurrent sharing, and the
// cross-module string.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LoadedTools.h"
#include "foundation/VnDllString.h"
#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"
#include "foundation/ToolsInterface.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
// Leak detection comes from the base fixture. Tests that make a local manager check its live count
// themselves where returning buffers matters.
class VnStringManagerTest : public StringLeakCheck
{
};

// The folder of the running test program, with its trailing backslash so that a file name can be
// appended directly. The string is built from the returned length. Without a backslash in the
// path, npos plus one wraps to 0 and the result is empty.
std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}
} // namespace

TEST_F(VnStringManagerTest, AccessorReturnsOneMarkedInstanceWithItsNilString)
{
    VnStringGlobals* manager = GetStringManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(GetStringManager(), manager);
    // FromChars steps back from the characters to the header of their buffer. Capacity counts the
    // terminator's slot and length does not, so the nil string has length 0 and capacity 1.
    VnStringData* nil = VnStringData::FromChars(manager->GetNil());
    EXPECT_EQ(nil->manager, manager);
    EXPECT_EQ(nil->length, 0);
    EXPECT_EQ(nil->capacity, 1);
    EXPECT_EQ(nil->refs, vn_string::kPermanentRefs);
    EXPECT_EQ(manager->GetNil()[0], 0);
}

// A manager of its own starts with an empty cache and a live count of zero, so the counts and the
// reuse below are exact.
TEST_F(VnStringManagerTest, AllocateAndTheBestFitCache)
{
    VnStringGlobals m;
    VnStringData* a = m.Allocate(10, true);
    EXPECT_EQ(a->capacity, 11);
    EXPECT_EQ(a->length, 10);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->manager, &m);
    EXPECT_EQ(m.GetLiveBufferCount(), 1);
    // A freed block moves into the cache: it no longer counts as live, but the manager keeps its
    // memory.
    m.Free(a);
    EXPECT_EQ(m.GetCacheCount(), 1);
    EXPECT_EQ(m.GetLiveBufferCount(), 0);
    // Five characters need 6 slots; the cached block has 11 and is handed out whole. Only its
    // length is set to the new request, so capacity must not be used as a measure of the text.
    VnStringData* again = m.Allocate(5, true);
    EXPECT_EQ(again, a) << "taken back from the cache";
    EXPECT_EQ(again->capacity, 11) << "keeps its own capacity";
    EXPECT_EQ(again->length, 5);
    VnStringData* fresh = m.Allocate(5, false);
    EXPECT_NE(fresh, again);
    m.Free(again);
    // At this point the 11-slot block lies in the cache and would fit. The manager still owns its
    // memory, so the heap cannot give out the same address by chance and the pointer comparison is
    // conclusive.
    VnStringData* notCached = m.Allocate(5, false);
    EXPECT_NE(notCached, again) << "useCache false never takes from the cache";
    m.Free(fresh);
    m.Free(notCached);
    // A null block must be accepted.
    m.Free(nullptr);

    struct Case
    {
        // The order matters because the search may stop early, so the same lengths in another
        // order can give another block.
        std::vector<int> cached; // lengths freed in this order (slots in order)
        int request;
        int expectedLength; // the length of the buffer that must be chosen
    };
    // Surplus is the cached room beyond the request. For 14, the blocks 99, 39 and 19 leave 85, 25
    // and 5, so the last wins. For 10, the pair 19 and 11 leaves 9 and 1, but 9 is already below
    // 16 and ends the search. With 40 and 60 the surpluses are 30 and 50, and the first is kept.
    const std::vector<Case> cases = {
        {{99, 39, 19}, 14, 19}, // smallest surplus wins
        {{29, 19}, 10, 19},     // surplus 9 < 16 after the first that fits better
        {{19, 11}, 10, 19},     // surplus 9 < 16: the search stops before the exact fit
        {{40, 60}, 10, 40},
        {{5, 6}, 10, -1},       // nothing fits
    };
    for (const Case& c : cases)
    {
        // A new manager for each case, since blocks cached by an earlier case would join the
        // search.
        VnStringGlobals cache;
        std::vector<VnStringData*> blocks;
        for (int length : c.cached)
            blocks.push_back(cache.Allocate(length, false));
        // Freeing starts only after every block is allocated, so none is reused and the cache
        // holds exactly the listed lengths in the listed order.
        for (VnStringData* b : blocks)
            cache.Free(b);
        // The capacity identifies the chosen block because the lengths within a case differ. When
        // nothing fits, a new block has exactly the requested length plus one: 11 slots for 10,
        // which neither cached block of 6 or 7 slots has.
        VnStringData* chosen = cache.Allocate(c.request, true);
        if (c.expectedLength < 0)
            EXPECT_EQ(chosen->capacity, c.request + 1);
        else
            EXPECT_EQ(chosen->capacity, c.expectedLength + 1) << c.request;
        cache.Free(chosen);
    }
}

TEST_F(VnStringManagerTest, CacheLimits)
{
    VnStringGlobals m;
    VnStringData* large = m.Allocate(1031, false); // capacity 1032
    VnStringData* largest = m.Allocate(1030, false); // capacity 1031: still cached
    // Its 1031 characters and the terminator make 1032 slots, one more than the cache accepts, so
    // the count stays at zero.
    m.Free(large);
    EXPECT_EQ(m.GetCacheCount(), 0);
    m.Free(largest);
    EXPECT_EQ(m.GetCacheCount(), 1);
    // A request of capacity 1032 or more never looks in the cache.
    VnStringData* big = m.Allocate(1031, true);
    EXPECT_NE(big, largest);
    // A request for 1029 needs 1030 slots, below the limit, and the cached block of 1031 serves it
    // with one slot to spare.
    VnStringData* fits = m.Allocate(1029, true);
    EXPECT_EQ(fits, largest);
    m.Free(big);
    m.Free(fits);

    // Seventeen blocks are live together before the first is freed, so the cache is filled from
    // empty. The live count must fall to zero for the block the cache refuses as well.
    VnStringGlobals full;
    std::vector<VnStringData*> blocks;
    for (int i = 0; i < 17; ++i)
        blocks.push_back(full.Allocate(i, false));
    for (VnStringData* b : blocks)
        full.Free(b);
    EXPECT_EQ(full.GetCacheCount(), 16) << "the seventeenth goes to the heap";
    EXPECT_EQ(full.GetLiveBufferCount(), 0);
}

TEST_F(VnStringManagerTest, CreationRoutines)
{
    VnStringGlobals m;
    struct Case
    {
        const wchar_t* text;
        // Minus one measures the text up to its terminator. Without exact, a given count is only
        // an upper limit: 5 characters of "ab\0cd" still stop at the zero and give 2.
        int count;
        // Minus one sizes the buffer for the text. A smaller value cuts the text, so 2 turns "abc"
        // into "ab"; a larger one only adds room, so 10 keeps length 3 with capacity 11.
        int allocLength;
        // Decides what a requested length of zero yields: the shared nil string, or with this flag
        // a separate buffer of one slot.
        bool allowEmpty;
        // Takes the count literally, embedded zeros included, so "ab\0cd" with count 5 keeps
        // length 5.
        bool exact;
        bool nil;
        int length;
        int capacity;
    };
    const wchar_t withZero[] = L"ab\0cd";
    // The row with null text and count 5 shows that a count without text yields no characters,
    // while the room asked for, 4 plus the terminator, is still allocated.
    const Case cases[] = {
        {L"abc", -1, -1, false, false, false, 3, 4},
        {withZero, 5, -1, false, false, false, 2, 3},
        {withZero, 5, -1, false, true, false, 5, 6},
        {L"abc", -1, 2, false, false, false, 2, 3},
        {L"abc", -1, 10, false, false, false, 3, 11},
        {L"abc", 2, -1, false, false, false, 2, 3},
        {nullptr, 5, 4, true, true, false, 0, 5},
        {L"abc", -1, 0, false, false, true, 0, 1},
        {L"abc", -1, 0, true, false, false, 0, 1},
        {L"", -1, -1, false, false, true, 0, 1},
        {nullptr, -1, -1, false, false, true, 0, 1},
    };
    for (const Case& c : cases)
    {
        wchar_t* chars = m.Create(c.text, c.count, c.allocLength, c.allowEmpty, c.exact, false);
        VnStringData* d = VnStringData::FromChars(chars);
        EXPECT_EQ(chars == m.GetNil(), c.nil) << c.count << " " << c.allocLength;
        EXPECT_EQ(d->length, c.length) << c.count << " " << c.allocLength;
        EXPECT_EQ(d->capacity, c.capacity) << c.count << " " << c.allocLength;
        // The terminator belongs at the length, which may lie well before the end of the capacity.
        EXPECT_EQ(chars[d->length], 0);
        if (c.text != nullptr && d->length > 0)
        {
            // A memory comparison, because a string comparison would end at the embedded zero and
            // check only 2 of the 5 characters.
            EXPECT_EQ(std::wmemcmp(chars, c.text, static_cast<size_t>(d->length)), 0);
        }
        // The nil string belongs to the manager and was not allocated for this case, so it is not
        // freed.
        if (!c.nil)
            m.Free(d);
    }

    wchar_t* zeroed = m.NewZeroed(3);
    EXPECT_EQ(VnStringData::FromChars(zeroed)->length, 3);
    // The loop runs through index 3 to cover the terminator behind the three zeroed characters.
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(zeroed[i], 0);
    m.Free(VnStringData::FromChars(zeroed));
    EXPECT_EQ(m.NewZeroed(0), m.GetNil());

    // Each byte must widen to the character of the same value; sign extension would turn 0xE9 into
    // 0xFFE9. The literal is split because the letter a is a hexadecimal digit and would otherwise
    // become part of the escape.
    wchar_t* latin = m.FromLatin1("\xE9" "a\xFF");
    EXPECT_STREQ(latin, L"\xE9" L"a\xFF");
    EXPECT_EQ(VnStringData::FromChars(latin)->length, 3);
    m.Free(VnStringData::FromChars(latin));
    EXPECT_EQ(m.FromLatin1(nullptr), m.GetNil());
    EXPECT_EQ(m.FromLatin1(""), m.GetNil());

    // Unlike the nil string, this is a counted buffer of the caller's own, empty but with one
    // reference, and has to be freed.
    wchar_t* empty = m.NewEmpty();
    EXPECT_NE(empty, m.GetNil());
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(VnStringData::FromChars(empty)->refs, 1);
    m.Free(VnStringData::FromChars(empty));
    EXPECT_EQ(m.GetLiveBufferCount(), 0);
}

// A second manager stands for the manager of another module.
TEST_F(VnStringManagerTest, BuffersOfAnotherManagerAreNeverSharedAndGoBackToIt)
{
    // Declared outside the inner block so that it outlives the strings that return their buffers
    // to it, and can be asked for its count afterwards.
    VnStringGlobals other;
    {
        // Adopt takes over the single reference that Create hands out without adding one, as the
        // count of 1 below confirms.
        VnString foreign = VnString::Adopt(other.Create(L"from the other module", -1, -1, false, false, true));
        EXPECT_EQ(foreign.GetManager(), &other);
        EXPECT_EQ(other.GetLiveBufferCount(), 1);

        VnString local(foreign);
        EXPECT_NE(local.c_str(), foreign.c_str()) << "deep copy into this module";
        EXPECT_EQ(local.GetManager(), GetStringManager());
        EXPECT_STREQ(local.c_str(), L"from the other module");
        EXPECT_EQ(foreign.GetData()->refs, 1);

        VnString assigned;
        // The receiving string decides: this one starts on this module's nil string, so the text
        // is copied into a buffer of this module's manager.
        assigned = foreign;
        EXPECT_NE(assigned.c_str(), foreign.c_str());
        EXPECT_EQ(assigned.GetManager(), GetStringManager());

        // A string that itself holds the other manager's buffer shares with it.
        VnString sameModule = VnString::Adopt(other.Create(L"x", -1, -1, false, false, true));
        sameModule = foreign;
        EXPECT_EQ(sameModule.c_str(), foreign.c_str());
        EXPECT_EQ(foreign.GetData()->refs, 2);

        // Writing keeps the buffer with its manager.
        foreign.Append(L"!");
        EXPECT_EQ(foreign.GetManager(), &other);
        EXPECT_STREQ(foreign.c_str(), L"from the other module!");
        EXPECT_STREQ(sameModule.c_str(), L"from the other module");
        local = sameModule;
        EXPECT_EQ(local.GetManager(), GetStringManager());
    }
    EXPECT_EQ(other.GetLiveBufferCount(), 0) << "every buffer went back to the other manager";
}

TEST_F(VnStringManagerTest, NilStringIsNeverCounted)
{
    VnString empty;
    // If copies of the nil string were counted, creating a thousand would raise the permanent mark
    // and clearing them would lower it; both are checked.
    std::vector<VnString> copies(1000, empty);
    EXPECT_EQ(empty.GetData()->refs, vn_string::kPermanentRefs);
    copies.clear();
    EXPECT_EQ(empty.GetData()->refs, vn_string::kPermanentRefs);
    VnString locked(L"x");
    // Minus one asks for no extra room, only for the locked state. The string then goes out of
    // scope without a ReleaseBuffer call.
    locked.GetBuffer(-1);
    // Destroying a locked string frees its buffer at once (the leak check sees it).
}

// Strings shared between threads are copied, written and released concurrently.
TEST_F(VnStringManagerTest, ConcurrentCopiesAndReleasesKeepCountsAndTexts)
{
    constexpr int kShared = 8;
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    std::vector<VnString> shared;
    std::vector<std::wstring> expected;
    for (int i = 0; i < kShared; ++i)
    {
        VnString s;
        s.Format(L"shared text number %d with some length", i);
        // The vector's copy shares the buffer until the local string is destroyed, which leaves
        // one reference for each shared text. The expected texts are independent copies that no
        // counting error can reach.
        shared.push_back(s);
        expected.push_back(s.c_str());
    }
    // Each thread writes only its own element, so the counters need no lock; they are read after
    // the join.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A fixed seed for each thread gives different but repeatable sequences. The index is
            // taken from the upper bits because the low bits of such a generator repeat after a
            // few steps.
            unsigned seed = 12345u + static_cast<unsigned>(t);
            VnString keep[4];
            for (int round = 0; round < kRounds; ++round)
            {
                seed = seed * 1103515245u + 12345u;
                const int which = static_cast<int>((seed >> 16) % kShared);
                VnString copy(shared[which]);
                // The last four copies stay alive, so releases of older rounds mix with new
                // references from other threads.
                keep[round % 4] = copy;
                if (round % 7 == 0)
                {
                    copy.AppendChar(L'!'); // private copy: the shared text is untouched
                    if (copy.GetLength() != shared[which].GetLength() + 1)
                        ++mismatches[t];
                }
                else if (std::wcscmp(copy.c_str(), expected[which].c_str()) != 0)
                    ++mismatches[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // With the threads joined and their copies gone, only the vector's reference may remain. A
    // lost increment or decrement would show here as a count other than 1.
    for (int i = 0; i < kShared; ++i)
    {
        EXPECT_EQ(shared[i].GetData()->refs, 1) << i;
        EXPECT_STREQ(shared[i].c_str(), expected[i].c_str());
    }
}

TEST_F(VnStringManagerTest, CrossModuleStringWritesThroughItsInterface)
{
    VnString target(L"start");
    // The wrapper works on the target through its address, so every change made through the
    // interface appears in the target itself.
    VnDllString dll(&target);
    IVnDllString* iface = &dll;
    EXPECT_EQ(iface->GetText(), target.c_str());

    // Gives the target room for at least 100 characters, so the capacity check after Set can tell
    // a new buffer from the old one.
    target.GetBuffer(100);
    target.ReleaseBuffer();
    iface->Set(L"abcdef", 3);
    EXPECT_STREQ(target.c_str(), L"abc");
    EXPECT_EQ(target.GetData()->refs, 1);
    EXPECT_LT(target.GetData()->capacity, 101) << "a buffer sized for the text, not the roomy old one";
    // A count of minus one measures the text, and a count of zero empties the target whatever text
    // is passed.
    iface->Set(L"measured", -1);
    EXPECT_STREQ(target.c_str(), L"measured");
    iface->Set(L"ignored", 0);
    EXPECT_TRUE(target.IsEmpty());
    iface->Set(L"x", 1);
    iface->Empty();
    EXPECT_TRUE(target.IsEmpty());

    wchar_t* p = iface->GetBuffer(20, false);
    std::wcscpy(p, L"written by module");
    // Minus one finds the length from the terminator the caller wrote. The later release with 7
    // cuts the same text after "written" instead.
    iface->ReleaseBuffer(-1);
    EXPECT_STREQ(target.c_str(), L"written by module");
    EXPECT_EQ(target.GetLength(), 17);
    p = iface->GetBuffer(40, true);
    EXPECT_STREQ(p, L"written by module");
    iface->ReleaseBuffer(7);
    EXPECT_STREQ(target.c_str(), L"written");
}

namespace
{
// A text service that answers with a fixed position, whatever it is asked.
struct FixedAnswerTextService final : IVnTextService
{
    int answer = 0;
    int lastMode = -1;
    int calls = 0;
    int Find(const wchar_t*, const wchar_t*, int mode) override
    {
        lastMode = mode;
        ++calls;
        return answer;
    }
};

// Offers a text service and nothing else, so the replacement has to manage with that one service.
struct TextOnlyTools final : IVnTools
{
    IVnTextService* text = nullptr;
    void Attach(unsigned char, HINSTANCE) override {}
    void Detach(unsigned char, HINSTANCE) override {}
    void NotifyUnloading(HINSTANCE) override {}
    void FinishInitialization(int) override {}
    void FoldersChanged() override {}
    IVnProductInfo* GetProductInfo(bool) override { return nullptr; }
    IVnLogger* GetLogger() override { return nullptr; }
    IVnNamedLocks* GetNamedLocks() override { return nullptr; }
    IVnTextService* GetTextService() override { return text; }
    IVnFileService* GetFileService() override { return nullptr; }
    IVnSettingsStore* GetSettingsStore(const wchar_t*) override { return nullptr; }
    IVnThreadRegistry* GetThreadRegistry() override { return nullptr; }
    IVnMessageDispatcher* GetMessageDispatcher() override { return nullptr; }
};

// Publishes the tools for one scope and withdraws them at its end, also when a test returns early,
// so no later code meets a pointer to a destroyed or unloaded object.
struct PublishedTools
{
    explicit PublishedTools(IVnTools* tools) { VnSetLoadedTools(tools); }
    ~PublishedTools() { VnSetLoadedTools(nullptr); }
};
} // namespace

TEST_F(VnStringManagerTest, CaseInsensitiveReplaceUsesTheToolsModulesTextService)
{
    // The full path makes sure the library next to the tests is loaded, whatever the search order
    // would find.
    HMODULE module = LoadLibraryW((ProgramFolder() + L"VnTools.dll").c_str());
    ASSERT_NE(module, nullptr) << "the tools-module stand-in is built next to the tests";
    auto entry = reinterpret_cast<GetVnToolsDllProc>(
        reinterpret_cast<void*>(GetProcAddress(module, tools_interface::kEntryPointName)));
    ASSERT_NE(entry, nullptr);
    IVnTools* tools = entry(tools_interface::kInterfaceVersion);
    ASSERT_NE(tools, nullptr);
    {
        // The inner block ends before FreeLibrary, so the interface is withdrawn while its module
        // is still loaded.
        PublishedTools published(tools);
        VnString s(L"Alpha ALPHA alpha");
        EXPECT_EQ(s.Replace(L"alpha", L"beta", false), 3);
        EXPECT_STREQ(s.c_str(), L"beta beta beta");
        VnString exact(L"Alpha ALPHA alpha");
        EXPECT_EQ(exact.Replace(L"alpha", L"beta", true), 1);
        EXPECT_STREQ(exact.c_str(), L"Alpha ALPHA beta");
    }
    FreeLibrary(module);
}

TEST_F(VnStringManagerTest, TextServiceAnswersOutsideTheTextAreNoMatch)
{
    FixedAnswerTextService service;
    TextOnlyTools tools;
    tools.text = &service;
    PublishedTools published(&tools);
    struct Case
    {
        int answer;
        const wchar_t* expected;
    };
    // 1: "BC" found at 1; 2: a match would pass the end; -5, 1000: outside.
    const Case cases[] = {{1, L"a-"}, {-5, L"abc"}, {2, L"abc"}, {1000, L"abc"}};
    for (const Case& c : cases)
    {
        service.answer = c.answer;
        VnString s(L"abc");
        s.Replace(L"BC", L"-", false);
        EXPECT_STREQ(s.c_str(), c.expected) << c.answer;
        // Shows that the service was really asked, so an unchanged text means its answer was
        // rejected.
        EXPECT_EQ(service.lastMode, tools_interface::kFindMode);
    }
    // The loop above has raised the counter, so it is reset before checking that a case-sensitive
    // replacement makes no call.
    service.calls = 0;
    VnString s(L"abc");
    s.Replace(L"b", L"x", true);
    EXPECT_EQ(service.calls, 0) << "a case-sensitive search is always exact";
    EXPECT_STREQ(s.c_str(), L"axc");
}
