// The product-module loader against real DLLs: the tools-module stand-in and
// copies of a probe module that records every call a sibling receives.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LoadedTools.h"
#include "foundation/ModuleInstance.h"
#include "foundation/VnFolders.h"
#include "foundation/VnString.h"
#include "player/ProcessRecord.h"
#include "player/ProductModules.h"
#include "foundation/ToolsInterface.h"
#include "tests/player/delivery/TestSupport.h"

using namespace delivery_test;

namespace
{
// Holds its own copies of both strings, so a test can still compare them after the caller's
// buffers are gone.
struct BoxCall
{
    std::wstring text;
    std::wstring caption;
};
std::vector<BoxCall> g_boxCalls;

// Takes the place of the critical error box through SetCriticalErrorBox. It opens no window and
// answers IDOK at once, so a failing load cannot stop the test run waiting for a click.
int RecordBox(const wchar_t* text, const wchar_t* caption)
{
    g_boxCalls.push_back({text, caption});
    return IDOK;
}

// The returned count leaves out the terminator, so it gives the string's length directly. A failed
// call returns 0 and yields an empty string. A null module yields the path of the test program
// itself, so an empty slot shows up as a wrong path and not as a crash.
std::wstring ModuleFileName(HMODULE module)
{
    wchar_t path[2080];
    const DWORD n = GetModuleFileNameW(module, path, 2080);
    return std::wstring(path, n);
}

// Formats a pointer the way the tools log prints its caller, for example 00400000 for address
// 0x400000 and 00000000 for null. The cast keeps only the low 32 bits, because unsigned long is 32
// bits wide on Windows.
std::wstring Hex8(const void* p)
{
    wchar_t text[16];
    swprintf(text, 16, L"%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// Restores the process record's folders, the message box, the published tools
// interface and the loader's slots after every test.
class ProductModulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The strings are copied out before a test changes the folders, because TearDown has to
        // put these values back.
        savedInstall_ = GetProcessRecord().GetInstallFolder().c_str();
        savedModules_ = GetProcessRecord().GetModuleFolder().c_str();
        previousBox_ = SetCriticalErrorBox(RecordBox);
        g_boxCalls.clear();
        // The slots belong to the whole process, so each test first empties whatever an earlier
        // one left. The false argument leaves out the NotifyUnloading call.
        UnloadProductModules(false);
        VnSetLoadedTools(nullptr);
    }
    void TearDown() override
    {
        // Unloading comes first, while the message box is still the recorder and the test's
        // folders are still set.
        UnloadProductModules(false);
        VnSetLoadedTools(nullptr);
        SetCriticalErrorBox(previousBox_);
        // The second argument picks the folder: true writes the module folder, false the install
        // folder. Both are restored because either may differ from what the test found.
        SetInstallFolder(VnString(savedModules_.c_str()), true, false);
        SetInstallFolder(VnString(savedInstall_.c_str()), false, false);
    }

    // Reads the folder back to prove it was stored unchanged, with its closing backslash if it had
    // one. A failed ASSERT in a helper like this leaves only the helper, and the calling test runs
    // on.
    static void SetModuleFolder(const std::wstring& folder)
    {
        SetInstallFolder(VnString(folder.c_str()), true, false);
        ASSERT_EQ(std::wstring(GetProcessRecord().GetModuleFolder().c_str()), folder);
    }

    // FALSE lets the copy replace an existing file. The two names are simply joined, so
    // ProgramFolder() has to end with a backslash.
    static void CopyInto(const wchar_t* builtName, const std::wstring& target)
    {
        ASSERT_TRUE(CopyFileW((ProgramFolder() + builtName).c_str(), target.c_str(), FALSE))
            << testing::PrintToString(target);
    }

    // The order of these members matters. They are initialised from top to bottom, and each path
    // needs the folder while each variable needs its path. They are destroyed in reverse, so the
    // variables go before the folder they point into.
    ScratchFolder logFolder_{L"modlog"};
    const std::wstring toolsLog_ = logFolder_.Path() + L"tools.log";
    const std::wstring probeLog_ = logFolder_.Path() + L"probe.log";
    // Set while the fixture is constructed, before SetUp, so the variable is in place before a
    // test loads a module. It outlives TearDown, which may still unload one.
    ScopedEnvironment toolsLogTarget_{L"VN_TOOLS_LOG", toolsLog_.c_str()};
    ScopedEnvironment probeLogTarget_{L"VN_PROBE_LOG", probeLog_.c_str()};

private:
    std::wstring savedInstall_;
    std::wstring savedModules_;
    CriticalErrorBoxProc previousBox_ = nullptr;
};

// Matches a plain, case-sensitive substring and keeps the order of the file. Looking for "Attach"
// therefore does not pick up "Detach" lines, and an empty result stands for a call that was not
// logged.
std::vector<std::wstring> LinesContaining(const std::wstring& path, const std::wstring& part)
{
    std::vector<std::wstring> out;
    for (const auto& line : ReadLines(path))
        if (line.find(part) != std::wstring::npos)
            out.push_back(line);
    return out;
}
} // namespace

TEST_F(ProductModulesTest, StoredNameRestoresToTheToolsModuleFileName)
{
    const VnString name = StoredToolsModuleName();
    // "VnTools.dll" has 7 + 4 = 11 characters. The length is checked separately because the string
    // comparison below stops at the first zero, and would not notice a terminator counted into the
    // length.
    EXPECT_EQ(name.GetLength(), 11);
    EXPECT_STREQ(name.c_str(), product_modules::kToolsModuleFileName);
}

TEST_F(ProductModulesTest, ToolsModuleLoadsOnceAttachesAndIsPublished)
{
    // The instance is set before the load because the module logs it as the caller in its Attach
    // line.
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    VnSetAppInstance(instance);
    ASSERT_TRUE(LoadToolsModule(VnString(ProgramFolder().c_str())));
    EXPECT_NE(VnLoadedTools(), nullptr);
    // With false the call must not load anything; it hands back the interface that the load has
    // already published.
    EXPECT_EQ(GetToolsInterface(false), VnLoadedTools());
    const HMODULE module = GetProductModuleHandle(ProductModuleSlot::kTools);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(ModuleFileName(module), ProgramFolder() + L"VnTools.dll");

    // A folder without its backslash is the same folder; the slot is full anyway.
    std::wstring folder = ProgramFolder();
    // Takes off the closing backslash, which ProgramFolder() always supplies here since file names
    // are appended to it directly.
    folder.pop_back();
    EXPECT_TRUE(LoadToolsModule(VnString(folder.c_str())));
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), module);
    // The second LoadToolsModule succeeded without a second Attach: the count is taken after both
    // calls and is still one.
    EXPECT_EQ(LinesContaining(toolsLog_, L"VnTools: Attach").size(), 1u) << "loaded once";
    EXPECT_EQ(LinesContaining(toolsLog_, L"Attach (flag 0, caller " + Hex8(instance) + L")").size(), 1u);

    UnloadProductModules(true);
    // Cleared only after the unload, since the NotifyUnloading and Detach lines checked below must
    // still carry the instance as caller. Other tests expect a null instance.
    VnSetAppInstance(nullptr);
    EXPECT_EQ(VnLoadedTools(), nullptr);
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), nullptr);
    // Windows reports the module as gone only when its last reference is released. A reference
    // left over from the second LoadToolsModule call would show up here.
    EXPECT_EQ(GetModuleHandleW(L"VnTools.dll"), nullptr) << "the library is freed";
    const auto lines = ReadLines(toolsLog_);
    // Attach, NotifyUnloading and Detach make at least three lines. The test stops here if there
    // are fewer, because the next check indexes the last but one.
    ASSERT_GE(lines.size(), 3u);
    // The last two lines fix the order: the module is told of the unloading first and detached
    // after that.
    EXPECT_NE(lines[lines.size() - 2].find(L"NotifyUnloading (flag 0, caller " + Hex8(instance)),
              std::wstring::npos);
    EXPECT_NE(lines.back().find(L"Detach (flag 0, caller " + Hex8(instance)), std::wstring::npos);
}

TEST_F(ProductModulesTest, UnloadWithoutNotifyOnlyDetaches)
{
    ASSERT_TRUE(LoadToolsModule(VnString(ProgramFolder().c_str())));
    UnloadProductModules(false);
    EXPECT_TRUE(LinesContaining(toolsLog_, L"NotifyUnloading").empty());
    // No instance is set in this test, so the caller is null and is logged as eight zeros. This
    // relies on the first loading test setting it back to null.
    EXPECT_EQ(LinesContaining(toolsLog_, L"Detach (flag 0, caller 00000000)").size(), 1u);
    UnloadProductModules(true); // only empty slots remain: nothing is called
    EXPECT_TRUE(LinesContaining(toolsLog_, L"NotifyUnloading").empty());
}

TEST_F(ProductModulesTest, GetToolsInterfaceLoadsFromTheModuleFolderOnlyWhenAsked)
{
    SetModuleFolder(ProgramFolder());
    // The module folder does hold the DLL at this point, so a null result shows that false
    // prevents the load, not that the file could not be found.
    EXPECT_EQ(GetToolsInterface(false), nullptr);
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), nullptr);
    IVnTools* tools = GetToolsInterface(true);
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(VnLoadedTools(), tools);
    EXPECT_EQ(ModuleFileName(GetProductModuleHandle(ProductModuleSlot::kTools)),
              ProgramFolder() + L"VnTools.dll");
}

TEST_F(ProductModulesTest, NamesAreLoadedByTheFullPathRule)
{
    ScratchFolder modules(L"modules");
    ScratchFolder elsewhere(L"elsewhere");
    CreateDirectoryW((modules.Path() + L"sub").c_str(), nullptr);
    // Three copies of one DLL lie in three folders. They behave alike, so the path of the loaded
    // module is the only thing that tells which copy was taken.
    CopyInto(L"VnTools.dll", modules.Path() + L"VnTools.dll");
    CopyInto(L"VnTools.dll", modules.Path() + L"sub\\VnTools.dll");
    CopyInto(L"VnTools.dll", elsewhere.Path() + L"VnTools.dll");
    SetModuleFolder(modules.Path());

    struct Case
    {
        std::wstring name;
        std::wstring loadedFrom;
    };
    const Case cases[] = {
        {elsewhere.Path() + L"VnTools.dll", elsewhere.Path() + L"VnTools.dll"},
        {L"\\\\?\\" + elsewhere.Path() + L"VnTools.dll", elsewhere.Path() + L"VnTools.dll"},
        {L"sub\\VnTools.dll", modules.Path() + L"sub\\VnTools.dll"},
        {L"VnTools.dll", modules.Path() + L"VnTools.dll"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(LoadSiblingModule(VnString(c.name.c_str()), ProductModuleSlot::kTools))
            << testing::PrintToString(c.name);
        std::wstring loaded = ModuleFileName(GetProductModuleHandle(ProductModuleSlot::kTools));
        if (loaded.compare(0, 4, L"\\\\?\\") == 0)
            loaded.erase(0, 4);
        // Windows paths do not depend on case, so the comparison ignores it.
        EXPECT_EQ(_wcsicmp(loaded.c_str(), c.loadedFrom.c_str()), 0)
            << testing::PrintToString(c.name) << " loaded " << testing::PrintToString(loaded);
        // Empties the slot, so that the next name has to be loaded itself and cannot be answered
        // by the module of the previous case.
        UnloadProductModules(false);
    }

    EXPECT_FALSE(LoadSiblingModule(VnString(L"missing\\VnTools.dll"), ProductModuleSlot::kTools));
    // The loop has just loaded this very name, so only the slot can make the call fail. kCount is
    // the first value past the valid range and -1 the last one before it.
    EXPECT_FALSE(LoadSiblingModule(VnString(L"VnTools.dll"), ProductModuleSlot::kCount))
        << "no such slot";
    EXPECT_FALSE(LoadSiblingModule(VnString(L"VnTools.dll"), static_cast<ProductModuleSlot>(-1)));
}

TEST_F(ProductModulesTest, BareNameIgnoresTheCurrentDirectoryAndPath)
{
    ScratchFolder planted(L"planted");
    // The copy gets a name of its own. Under the name VnTools.dll, a hit could also come from the
    // real module beside the program.
    CopyInto(L"VnTools.dll", planted.Path() + L"VnPlanted.dll");
    // An empty module folder gives the loader nothing to join a bare name to, which leaves only
    // the search that Windows does.
    SetModuleFolder(L"");

    wchar_t savedDirectory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, savedDirectory);
    // Windows limits an environment variable to 32767 characters, so with the terminator this
    // buffer holds a PATH of any length.
    std::vector<wchar_t> savedPath(32768);
    GetEnvironmentVariableW(L"PATH", savedPath.data(), static_cast<DWORD>(savedPath.size()));
    ASSERT_TRUE(SetCurrentDirectoryW(planted.Path().c_str()));
    SetEnvironmentVariableW(L"PATH", (planted.Path() + L";" + savedPath.data()).c_str());

    // The plain search would find the planted copy ...
    HMODULE plain = LoadLibraryW(L"VnPlanted.dll");
    // A control: it proves that the planted copy can be found. It is an EXPECT because leaving the
    // test here would keep the changed directory and PATH for all later tests.
    EXPECT_NE(plain, nullptr);
    // The control's reference must go before the loader is tried. Windows answers a bare name with
    // a module already loaded under that name, without searching at all.
    if (plain != nullptr)
        FreeLibrary(plain);
    // ... the loader does not.
    const bool loadedPlanted = LoadSiblingModule(VnString(L"VnPlanted.dll"), ProductModuleSlot::kTools);
    // The real module beside the program is found by the default search.
    const bool loadedTools = LoadToolsModule(VnString());
    const std::wstring toolsFrom = ModuleFileName(GetProductModuleHandle(ProductModuleSlot::kTools));

    // The results were kept in variables so that the process state is restored before any of them
    // is checked. The directory must also be left before its folder can be removed.
    SetCurrentDirectoryW(savedDirectory);
    SetEnvironmentVariableW(L"PATH", savedPath.data());
    EXPECT_FALSE(loadedPlanted);
    EXPECT_EQ(GetModuleHandleW(L"VnPlanted.dll"), nullptr);
    EXPECT_TRUE(loadedTools);
    EXPECT_EQ(_wcsicmp(toolsFrom.c_str(), (ProgramFolder() + L"VnTools.dll").c_str()), 0);
}

TEST_F(ProductModulesTest, ModuleWithoutInterfaceIsFreedAgain)
{
    ScratchFolder modules(L"nointerface");
    // The probe is a working DLL under the tools module's name, so loading the library succeeds
    // and only the search for its entry point fails.
    CopyInto(L"vn_sibling_probe.dll", modules.Path() + L"VnTools.dll");
    EXPECT_FALSE(LoadToolsModule(VnString(modules.Path().c_str())))
        << "a module without GetVnToolsDLL";
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), nullptr);
    // The probe logs its own release, so this line proves that it was loaded first and then let
    // go.
    EXPECT_EQ(LinesContaining(probeLog_, L"VnTools.dll Freed").size(), 1u);

    // The second way to fail: the real module has the entry point, but this variable makes it
    // return no interface.
    ScopedEnvironment refuse(L"VN_TOOLS_REFUSE", L"1");
    EXPECT_FALSE(LoadToolsModule(VnString(ProgramFolder().c_str())))
        << "an entry point that returns no interface";
    EXPECT_EQ(GetProductModuleHandle(ProductModuleSlot::kTools), nullptr);
    EXPECT_EQ(VnLoadedTools(), nullptr);
    // Covers both attempts: a module that was not accepted is not attached either.
    EXPECT_TRUE(LinesContaining(toolsLog_, L"Attach").empty());
}

TEST_F(ProductModulesTest, SiblingsAreInitialisedOnLoadAndUnloadedInOrder)
{
    ScratchFolder modules(L"siblings");
    // One row for each slot other than the tools module. onLoad lists the expected events without
    // the file name, which the loop puts in front.
    struct Sibling
    {
        const wchar_t* file;
        ProductModuleSlot slot;
        std::vector<std::wstring> onLoad;
    };
    const Sibling siblings[] = {
        {L"Player.dll", ProductModuleSlot::kPlayer, {L"Loaded 0", L"Attach 0"}},
        {L"ImageApp.dll", ProductModuleSlot::kImageApp, {L"Loaded 0", L"Attach 0"}},
        {L"Television.dll", ProductModuleSlot::kTelevision, {L"Loaded 0", L"Attach 0"}},
        {L"Reader.dll", ProductModuleSlot::kReader,
         {L"Loaded 0", L"VnReaderInitialize 0", L"VnDiscInitialize 0"}},
        {L"Disc.dll", ProductModuleSlot::kDisc,
         {L"Loaded 0", L"VnReaderInitialize 0", L"VnDiscInitialize 0"}},
        {L"Further.dll", ProductModuleSlot::kFurther, {L"Loaded 0"}},
    };
    ASSERT_TRUE(LoadToolsModule(VnString(ProgramFolder().c_str())));
    for (const Sibling& s : siblings)
    {
        // The probe starts each log line with its own file name, so one DLL copied under six names
        // can play six modules in a shared log.
        CopyInto(L"vn_sibling_probe.dll", modules.Path() + s.file);
        // The log starts afresh for each module, so the comparison below sees only the events of
        // this load.
        DeleteFileW(probeLog_.c_str());
        ASSERT_TRUE(LoadSiblingModule(VnString((modules.Path() + s.file).c_str()), s.slot));
        std::vector<std::wstring> expected;
        for (const auto& event : s.onLoad)
            expected.push_back(std::wstring(s.file) + L" " + event);
        // Compares the whole log, so an extra call or a different order fails too. Reader.dll and
        // Disc.dll both receive both initialise calls, while Further.dll receives none.
        EXPECT_EQ(ReadLines(probeLog_), expected);
    }

    // Both logs are emptied so that they hold nothing but the unloading; the tools log still had
    // its Attach line.
    DeleteFileW(probeLog_.c_str());
    DeleteFileW(toolsLog_.c_str());
    UnloadProductModules(true);
    // The order is fixed and is not the load order or its reverse: Disc is loaded fifth but goes
    // first, and Reader goes last. Each module gets its closing call before it is freed. Reader
    // and Disc now receive only their own uninitialise call, although both were called on load.
    const std::vector<std::wstring> order = {
        L"Disc.dll VnDiscUninitialize 0",  L"Disc.dll Freed 0",
        L"Player.dll Detach 0",            L"Player.dll Freed 0",
        L"Television.dll Detach 0",        L"Television.dll Freed 0",
        L"Further.dll Freed 0",            L"ImageApp.dll Detach 0",
        L"ImageApp.dll Freed 0",           L"Reader.dll VnReaderUninitialize 0",
        L"Reader.dll Freed 0",
    };
    EXPECT_EQ(ReadLines(probeLog_), order);
    const auto toolsLines = ReadLines(toolsLog_);
    // Exactly two lines are allowed, one notification and one detach. The test stops otherwise,
    // because both are indexed below.
    ASSERT_EQ(toolsLines.size(), 2u);
    EXPECT_NE(toolsLines[0].find(L"NotifyUnloading"), std::wstring::npos) << "first of all";
    EXPECT_NE(toolsLines[1].find(L"Detach"), std::wstring::npos) << "the tools module last";
    for (int slot = 0; slot < static_cast<int>(ProductModuleSlot::kCount); ++slot)
        EXPECT_EQ(GetProductModuleHandle(static_cast<ProductModuleSlot>(slot)), nullptr) << slot;
}

TEST_F(ProductModulesTest, ProductInfoIsInitialisedOnceWithoutAnyMessage)
{
    SetModuleFolder(ProgramFolder());
    // No module is loaded beforehand, so this call also has to bring in the tools module from the
    // module folder.
    ASSERT_TRUE(InitializeProductInfo(VnString()));
    EXPECT_TRUE(g_boxCalls.empty());
    ASSERT_NE(VnLoadedTools(), nullptr);
    EXPECT_NE(VnLoadedTools()->GetProductInfo(false), nullptr);
    EXPECT_EQ(LinesContaining(toolsLog_, L"Initialize <>").size(), 1u);
    EXPECT_EQ(LinesContaining(toolsLog_, L"FinishInitialization (flag 0").size(), 1u);

    // The second call reports success, but the count below stays at one because the product
    // information exists already.
    EXPECT_TRUE(InitializeProductInfo(VnString()));
    EXPECT_EQ(LinesContaining(toolsLog_, L"Initialize <>").size(), 1u) << "already set up";
}

TEST_F(ProductModulesTest, FailuresShowTheCriticalErrorBoxWithTheReason)
{
    ScratchFolder noPlayer(L"noplayer");
    struct Case
    {
        const wchar_t* label;
        bool toolsPresent;
        const wchar_t* productInfoFailure; // null: product information succeeds
        const wchar_t* reason;
    };
    // The reason comes from a different place in each row: a fixed text when the module cannot be
    // loaded, the product's own words passed on unchanged, and a fixed fallback when the product
    // gives none.
    const Case cases[] = {
        {L"no tools module", false, nullptr, L"Failed to load VnTools"},
        {L"product reports a reason", true, L"Licence expired", L"Licence expired"},
        {L"product reports nothing", true, L"(empty)", L"Unknown error loading product information"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.label)));
        g_boxCalls.clear();
        // The first case points at a folder without any DLL, so the load itself fails. The others
        // load the real module and fail one step later.
        SetModuleFolder(c.toolsPresent ? ProgramFolder() : noPlayer.Path());
        ScopedEnvironment failure(L"VN_TOOLS_PRODUCT_INFO_FAIL", c.productInfoFailure);
        EXPECT_FALSE(InitializeProductInfo(VnString()));
        // One failure must show one box, not one for each step that gave up. The next checks read
        // the first entry, so the test stops if there is none.
        ASSERT_EQ(g_boxCalls.size(), 1u);
        // Only the reason varies between the cases. The module named as failed is the path from
        // GetModulePath() each time, even when the tools module was the one not found.
        const std::wstring expected = L"The following module has failed to load:\r\n" +
                                      std::wstring(GetModulePath().c_str()) +
                                      L"\r\n\r\nIt has reported the following error:\r\n\r\n" +
                                      c.reason +
                                      L"\r\n\r\nPlease reinstall the latest version of the program.";
        EXPECT_EQ(g_boxCalls[0].text, expected);
        EXPECT_EQ(g_boxCalls[0].caption, L"Critical Error");
        // Without this the next case would find the slot still filled and would not go through the
        // load again.
        UnloadProductModules(false);
    }
}
