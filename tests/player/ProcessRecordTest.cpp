// The per-process record: its name and bytes, how a fresh process fills it
// in, and how a second module of the process leaves it alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DiscoveryTestSupport.h"
#include "foundation/VnFolders.h"
#include "player/ProcessRecord.h"

using namespace player_test;

namespace
{
// The name carries the process id in decimal, so process 1234 looks for "Vantor Process v32
// (1234)". It is spelled out here rather than taken from the holder, so a change to the real name
// fails the tests.
std::wstring RecordName()
{
    return L"Vantor Process v32 (" + std::to_wstring(GetCurrentProcessId()) + L")";
}

// The second module: the peer DLL loaded for one test.
class PeerModule
{
public:
    // A failed load returns early and leaves every function pointer null. Nothing is reported
    // here, so a test has to assert Loaded() before it calls through any of them.
    explicit PeerModule(const std::wstring& path)
    {
        module_ = LoadLibraryW(path.c_str());
        if (!module_)
            return;
        initialisedHere = Get<int(__cdecl*)()>("PeerInitialisedHere");
        recordView = Get<const void*(__cdecl*)()>("PeerRecordView");
        setInstallFolder = Get<void(__cdecl*)(const wchar_t*, int, int)>("PeerSetInstallFolder");
        locateInstallFolder = Get<void(__cdecl*)()>("PeerLocateInstallFolder");
        readInstallFolder = Get<int(__cdecl*)(wchar_t*, int)>("PeerReadInstallFolder");
    }
    // Does nothing after Unload(), which clears the handle, so one load is matched by one
    // FreeLibrary.
    ~PeerModule()
    {
        if (module_)
            FreeLibrary(module_);
    }
    PeerModule(const PeerModule&) = delete;
    PeerModule& operator=(const PeerModule&) = delete;

    // An export that GetProcAddress cannot find leaves its pointer null, so a DLL that loads but
    // lacks one of the five functions also counts as not loaded.
    bool Loaded() const
    {
        return module_ && initialisedHere && recordView && setInstallFolder &&
               locateInstallFolder && readInstallFolder;
    }
    // The peer copies its text into the caller's buffer and returns the length, negative when it
    // does not fit. The string is built from that length, so a terminator is not relied on.
    std::wstring InstallFolder() const
    {
        wchar_t text[ProcessRecord::kTextUnits];
        const int length = readInstallFolder(text, ProcessRecord::kTextUnits);
        return length < 0 ? L"(too long)" : std::wstring(text, static_cast<size_t>(length));
    }
    // Lets a test drop the DLL early and look at the record afterwards. The function pointers keep
    // their old values but must not be called any more; Loaded() is false from here on because it
    // tests the handle first.
    void Unload()
    {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

    // Signatures and calling convention have to match the DLL's exports exactly, because the
    // lookup by name checks neither. Flags travel as int, with 0 for false.
    int(__cdecl* initialisedHere)() = nullptr;
    const void*(__cdecl* recordView)() = nullptr;
    void(__cdecl* setInstallFolder)(const wchar_t*, int, int) = nullptr;
    void(__cdecl* locateInstallFolder)() = nullptr;
    int(__cdecl* readInstallFolder)(wchar_t*, int) = nullptr;

private:
    template <class F>
    F Get(const char* name)
    {
        // The step through void* keeps compilers that check casts between function pointer types
        // from warning about this one.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    HMODULE module_ = nullptr;
};

// Compares the whole block, reserved fields included, so a stray write anywhere in the record
// shows up and not just one in the fields a test reads.
bool SameBytes(const ProcessRecord& a, const ProcessRecord& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

TEST(ProcessRecord, IsTheBlockNamedAfterVersionAndProcess)
{
    ProcessRecordHolder& holder = GetProcessRecord();
    ASSERT_NE(holder.Record(), nullptr);
    EXPECT_EQ(&holder, &GetProcessRecord()) << "one holder per module";
    EXPECT_EQ(holder.Record()->initialised, 1);
    EXPECT_EQ(holder.Record()->completion, ProcessRecord::kCompletionValue);

    // Opens the block by name, independently of the holder. OpenFileMapping never creates one, so
    // a null handle means that no block of that name exists in this process's session.
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, RecordName().c_str());
    ASSERT_NE(mapping, nullptr) << "no block named \"Vantor Process v32 (<pid>)\"";
    auto* raw = static_cast<ProcessRecord*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(raw, nullptr);
    // The region size is a whole number of pages and therefore usually larger than the record,
    // which is why the check below is "at least" and not "equal".
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(raw, &region, sizeof region), 0u);
    EXPECT_GE(region.RegionSize, ProcessRecord::kSize);
    EXPECT_TRUE(SameBytes(*raw, *holder.Record()));

    // Taken before the first write, since the record belongs to the whole test process and later
    // tests read it too.
    RecordSnapshot keep;
    raw->reservedC64 = 0x1234;
    EXPECT_EQ(holder.Record()->reservedC64, 0x1234u) << "the holder maps the same bytes";
    raw->reservedC64 = 0;
    UnmapViewOfFile(raw);
    CloseHandle(mapping);
}

// Runs a separate probe program, because this process's own record was filled in once and cannot
// show a fresh start again. The probe writes its fields to a report file as text, which is
// compared here.
TEST(ProcessRecord, FreshProcessFillsInEveryField)
{
    ScopedInstallations installations;
    ASSERT_TRUE(installations.Ok());
    // The probe sits in the bin folder, so an installation registered at that folder's parent
    // contains it. That is the installation the record is expected to name.
    const std::wstring home = ParentFolder(BinFolder());
    installations.Add(L"Probe Home", home);

    ScratchFolder scratch(L"probe");
    const std::wstring report = scratch.Path() + L"record.txt";
    const std::wstring probe = HelperPath(L"test_record_probe.exe");
    // The report path is quoted because the temporary folder may contain spaces. A probe that
    // fails to start or runs past 20 seconds gives -1, which fails here before a missing report is
    // read.
    ASSERT_EQ(RunAndWait(probe, L"\"" + report + L"\"", 20000), 0);
    auto fields = ReadKeyValues(report);

    // Looking up a key that the report lacks yields an empty string, so a missing line fails its
    // comparison instead of stopping the test.
    EXPECT_EQ(fields["initialisedHere"], L"1");
    EXPECT_EQ(fields["initialised"], L"1");
    EXPECT_EQ(Lowered(fields["executable"]), Lowered(probe));
    EXPECT_EQ(fields["install"], home);
    EXPECT_EQ(fields["installCopy"], home);
    EXPECT_EQ(fields["module"], home);
    EXPECT_EQ(fields["appData"], W(GetAppDataFolder()));
    // Needed beside the comparison above: if the report lacked the line and the folder function
    // returned nothing, two empty strings would compare equal.
    EXPECT_FALSE(fields["appData"].empty());
    EXPECT_EQ(fields["portable"], L"0");
    EXPECT_EQ(fields["mainThreadIsThis"], L"1");
    EXPECT_EQ(fields["fixedValue"], L"2147483649");
    EXPECT_EQ(fields["unset1"], L"-1");
    EXPECT_EQ(fields["unset2"], L"-1");
    EXPECT_EQ(fields["completion"], L"99");
    EXPECT_EQ(fields["mainWindow"], L"0");
    EXPECT_EQ(fields["reservedZero"], L"1");
}

TEST(ProcessRecord, FillingInWritesTheInstallPathLine)
{
    ScopedInstallations installations;
    ASSERT_TRUE(installations.Ok());
    const std::wstring home = ParentFolder(BinFolder());
    ScratchFolder scratch(L"probe line");
    const std::wstring report = scratch.Path() + L"record.txt";

    struct Case
    {
        const char* what;
        bool listed;
        std::wstring folder;
    };
    const Case cases[] = {
        {"an installation holds the executable", true, home},
        {"no installation: the line is still written", false, L""},
    };
    for (const Case& c : cases)
    {
        // Clears what the previous case registered; otherwise the case without an installation
        // would still find the first one's folder.
        installations.Reset();
        if (c.listed)
            installations.Add(L"Probe Home", home);
        std::vector<std::wstring> output;
        DWORD pid = 0;
        ASSERT_EQ(RunCollectingDebugOutput(HelperPath(L"test_record_probe.exe"), L"\"" + report + L"\"",
                                           20000, output, pid),
                  0)
            << c.what;
        // The line names the probe's process id, not this one's. For process 1234 without an
        // installation it is "Vantor install path (process: 1234): " followed directly by the line
        // end.
        const std::wstring expected =
            L"Vantor install path (process: " + std::to_wstring(pid) + L"): " + c.folder + L"\r\n";
        // Other debugger output of the probe is ignored by prefix; the count then catches both a
        // missing line and one written twice.
        int seen = 0;
        for (const std::wstring& line : output)
            if (line.rfind(L"Vantor install path", 0) == 0)
            {
                ++seen;
                EXPECT_EQ(line, expected) << c.what;
            }
        EXPECT_EQ(seen, 1) << c.what;
    }
}

TEST(ProcessRecord, PortableMarkerBesideTheExecutableWins)
{
    ScratchFolder scratch(L"portable");
    // The player folder lies inside the folder that gets registered, so the executable has two
    // possible homes with different paths. The result therefore shows which of the two was chosen.
    const std::wstring playerFolder = scratch.MakeFolder(L"Portable Player");
    const std::wstring probe = playerFolder + L"probe.exe";
    // A copy is used so that the marker can be placed beside it without affecting the helper that
    // the other tests run.
    ASSERT_TRUE(CopyFileTo(HelperPath(L"test_record_probe.exe"), probe));
    // An installation in the registry that also holds the executable.
    ScopedInstallations installations;
    ASSERT_TRUE(installations.Ok());
    installations.Add(L"Listed", scratch.Path());

    struct Case
    {
        const char* what;
        bool marker;
        std::wstring install;
        std::wstring portable;
        std::wstring appData;
    };
    const Case cases[] = {
        {"without the marker the listed installation", false, scratch.Path(), L"0",
         W(GetAppDataFolder())},
        {"with the marker the executable's folder", true, playerFolder, L"1",
         playerFolder + L"Application Data\\"},
    };
    for (const Case& c : cases)
    {
        const std::wstring marker = playerFolder + L"Portable.dat";
        // The marker is written with no content, so its presence alone has to switch the mode.
        if (c.marker)
            ASSERT_TRUE(WriteFileBytes(marker, ""));
        else
            DeleteFileW(marker.c_str());
        const std::wstring report = scratch.Path() + L"record.txt";
        // Both cases use one report path. Deleting the old report keeps a probe that wrote nothing
        // from being judged by the previous case's values.
        DeleteFileW(report.c_str());
        ASSERT_EQ(RunAndWait(probe, L"\"" + report + L"\"", 20000), 0) << c.what;
        auto fields = ReadKeyValues(report);
        EXPECT_EQ(Lowered(fields["install"]), Lowered(c.install)) << c.what;
        EXPECT_EQ(fields["install"], fields["module"]) << c.what;
        EXPECT_EQ(fields["portable"], c.portable) << c.what;
        EXPECT_EQ(Lowered(fields["appData"]), Lowered(c.appData)) << c.what;
    }
}

TEST(ProcessRecord, StoredFoldersEndInOneBackslashAndHoldAtMost259Characters)
{
    RecordSnapshot keep;
    ProcessRecordHolder& holder = GetProcessRecord();
    ASSERT_NE(holder.Record(), nullptr);
    // The calls below pass true for "only if initialised here". Had another module filled the
    // record in, they would change nothing and each case would fail for a misleading reason.
    ASSERT_TRUE(holder.InitialisedHere());
    // 3 + 297 = 300 characters. With the backslash added it is 301, and the cut to 259 leaves
    // "C:\" and 256 times x. The cut comes last, so this one stored folder does not end in a
    // backslash.
    const std::wstring long300 = L"C:\\" + std::wstring(297, L'x');

    struct Case
    {
        std::wstring given;
        std::wstring stored;
    };
    const Case cases[] = {
        {L"C:\\Player", L"C:\\Player\\"},
        {L"C:\\Player\\", L"C:\\Player\\"},
        {L"C:\\Player\\\\", L"C:\\Player\\"},
        {L"C:\\Player\\\\\\\\", L"C:\\Player\\"},
        {L"", L""},
        {long300, (long300 + L"\\").substr(0, 259)},
    };
    for (const Case& c : cases)
    {
        SetInstallFolder(VnString(c.given.c_str()), true, true);
        EXPECT_EQ(W(holder.GetInstallFolder()), c.stored) << "install folder for " << c.given.size();
        EXPECT_EQ(W(holder.GetModuleFolder()), c.stored);
        EXPECT_EQ(std::wstring(holder.Record()->installFolderCopy), c.stored);
        // The unit after the longest allowed text has to stay zero, or the 300 character case
        // would leave the field unterminated.
        EXPECT_EQ(holder.Record()->installFolder[ProcessRecord::kMaxTextLength], 0);

        SetAppDataFolder(VnString(c.given.c_str()));
        EXPECT_EQ(W(holder.GetAppDataFolder()), c.stored);
    }

    // Without copies only the install folder changes.
    SetInstallFolder(VnString(L"C:\\First"), true, false);
    // With the copy flag off, the copy and the module folder must keep the value of the call
    // before. Two different folders are used so that a wrongly updated copy is visible.
    SetInstallFolder(VnString(L"D:\\Second"), false, false);
    EXPECT_EQ(W(holder.GetInstallFolder()), L"D:\\Second\\");
    EXPECT_EQ(std::wstring(holder.Record()->installFolderCopy), L"C:\\First\\");
    EXPECT_EQ(W(holder.GetModuleFolder()), L"C:\\First\\");
}

TEST(ProcessRecord, ToolsModuleIsToldWhenTheFoldersChange)
{
    RecordSnapshot keep;
    TestTools tools;
    SetInstallFolder(VnString(L"C:\\Told"), true, false);
    EXPECT_EQ(tools.foldersChanged, 1);
    SetAppDataFolder(VnString(L"C:\\Data"));
    EXPECT_EQ(tools.foldersChanged, 1) << "only the install folder is announced";
}

TEST(ProcessRecord, HolderWithoutViewReadsEmptyAndWritesNothing)
{
    // Published before the holder exists, so the zero count at the end means that the setters
    // announced nothing, not that nobody was there to be told.
    TestTools tools;
    ProcessRecordHolder holder{VnString()};
    EXPECT_EQ(holder.Record(), nullptr);
    EXPECT_FALSE(holder.InitialisedHere());
    holder.SetInstallFolder(VnString(L"C:\\Nowhere"), true, false);
    holder.SetAppDataFolder(VnString(L"C:\\Nowhere"));
    holder.InitAppDataFolder();
    EXPECT_TRUE(holder.GetInstallFolder().IsEmpty());
    EXPECT_TRUE(holder.GetModuleFolder().IsEmpty());
    EXPECT_TRUE(holder.GetAppDataFolder().IsEmpty());
    EXPECT_TRUE(holder.GetExecutablePath().IsEmpty());
    EXPECT_EQ(holder.GetMainWindow(), nullptr);
    EXPECT_FALSE(holder.IsPortable());
    EXPECT_EQ(tools.foldersChanged, 0);
}

// Plants a block under a name of the test's own, in a given state, and asks a holder for its
// verdict. A rejected block must stay untouched while the module works on its own record.
TEST(ProcessRecord, OnlyABlankOrCompleteBlockIsUsable)
{
    struct Case
    {
        const char* what;
        DWORD size;
        uint8_t initialised;
        uint32_t fixedValue;
        LONG completion;
        bool usable;
    };
    const Case cases[] = {
        {"blank", ProcessRecord::kSize, 0, 0, 0, true},
        {"filled in completely", ProcessRecord::kSize, 1, ProcessRecord::kFixedValue,
         ProcessRecord::kCompletionValue, true},
        {"marked, without its completion value", ProcessRecord::kSize, 1, ProcessRecord::kFixedValue, 0, false},
        {"marked, without its fixed value", ProcessRecord::kSize, 1, 0, ProcessRecord::kCompletionValue, false},
        {"marked, with a completion value neither 0 nor the finished one", ProcessRecord::kSize, 1,
         ProcessRecord::kFixedValue, 5, false},
        {"16 bytes marked as filled in", 16, 1, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The same name serves each case, which works only because the holder, the view and the
        // handle are all gone before the next one. While any of them lived, CreateFileMapping
        // would hand back the old block with its old size and contents.
        const std::wstring name = L"Vantor Test Record " + std::to_wstring(GetCurrentProcessId());
        HANDLE planted = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.size, name.c_str());
        ASSERT_NE(planted, nullptr);
        auto* bytes = static_cast<uint8_t*>(MapViewOfFile(planted, FILE_MAP_WRITE, 0, 0, c.size));
        ASSERT_NE(bytes, nullptr);
        bytes[0] = c.initialised;
        // The system fills a new block with zeros, so only the fields a case is about are set. The
        // 16 byte case has no room for them and gets its first byte alone.
        if (c.size >= ProcessRecord::kSize)
        {
            auto* record = reinterpret_cast<ProcessRecord*>(bytes);
            record->fixedValue = c.fixedValue;
            record->completion = c.completion;
        }
        {
            ProcessRecordHolder holder{VnString(name.c_str())};
            // For the marked block whose completion value is 0 the answer comes only after the
            // holder's bounded wait, because that state also means another module is still filling
            // it in.
            EXPECT_EQ(holder.SharedBlockIsUsable(), c.usable);
            // The module's own record in its place is blank and is not the block.
            holder.UseOwnRecord();
            ASSERT_NE(holder.Record(), nullptr);
            EXPECT_NE(static_cast<void*>(holder.Record()), static_cast<void*>(bytes));
            // In the marked cases the planted byte is 1, so reading 0 here shows that the holder
            // has moved to different memory.
            EXPECT_EQ(holder.Record()->initialised, 0);
            holder.SetInstallFolder(VnString(L"C:\\Own"), true, false);
            EXPECT_EQ(W(holder.GetInstallFolder()), L"C:\\Own\\");
            EXPECT_EQ(bytes[0], c.initialised) << "the block is left as it was";
        }
        UnmapViewOfFile(bytes);
        CloseHandle(planted);
    }
    ProcessRecordHolder unnamed{VnString()};
    EXPECT_FALSE(unnamed.SharedBlockIsUsable()) << "no block at all";
}

TEST(ProcessRecordModules, SecondModuleFindsTheRecordFilledInAndChangesNothing)
{
    RecordSnapshot keep;
    // This executable is the first module of the process to open the record.
    ProcessRecordHolder& first = GetProcessRecord();
    ASSERT_NE(first.Record(), nullptr);
    // The cases below depend on this executable being the one that filled the record in; with the
    // roles swapped, the conditional calls would have the opposite effect.
    ASSERT_TRUE(first.InitialisedHere());
    ProcessRecord before;
    std::memcpy(&before, first.Record(), sizeof before);

    PeerModule peer(HelperPath(L"test_record_peer.dll"));
    ASSERT_TRUE(peer.Loaded());
    EXPECT_EQ(peer.initialisedHere(), 0) << "the second module found the marker set";
    const void* peerView = peer.recordView();
    ASSERT_NE(peerView, nullptr);
    // Each module maps the block for itself, so the addresses differ although the bytes are
    // shared. An equal address would mean that both use one holder.
    EXPECT_NE(peerView, static_cast<const void*>(first.Record())) << "a holder of its own";
    EXPECT_TRUE(SameBytes(before, *first.Record())) << "opening the record changed it";
    EXPECT_EQ(peer.InstallFolder(), W(first.GetInstallFolder()));

    struct Case
    {
        const char* what;
        const wchar_t* folder;
        bool fromPeer;
        bool onlyIfInitialisedHere;
        bool changes;
    };
    const Case cases[] = {
        {"second module, only if initialised here", L"X:\\Peer Only", true, true, false},
        {"first module, only if initialised here", L"X:\\First Only", false, true, true},
        {"second module, unconditionally", L"X:\\Peer Always", true, false, true},
    };
    for (const Case& c : cases)
    {
        // Each case starts from the original bytes. Otherwise a folder left by the case before
        // could hide a call that changed nothing, or look like a change that the current call did
        // not make.
        std::memcpy(first.Record(), &before, sizeof before);
        if (c.fromPeer)
            peer.setInstallFolder(c.folder, 1, c.onlyIfInitialisedHere ? 1 : 0);
        else
            SetInstallFolder(VnString(c.folder), true, c.onlyIfInitialisedHere);
        if (c.changes)
        {
            const std::wstring expected = std::wstring(c.folder) + L"\\";
            EXPECT_EQ(W(first.GetInstallFolder()), expected) << c.what;
            EXPECT_EQ(peer.InstallFolder(), expected) << c.what << ": both modules read one record";
        }
        else
        {
            EXPECT_TRUE(SameBytes(before, *first.Record())) << c.what;
        }
    }

    // Puts the original bytes back while the peer is still loaded, so that any difference found
    // after the unload comes from the unload itself.
    std::memcpy(first.Record(), &before, sizeof before);
    peer.Unload();
    EXPECT_TRUE(SameBytes(before, *first.Record())) << "the second module's unload changed the record";
}
