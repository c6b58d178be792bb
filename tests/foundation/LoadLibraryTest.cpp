// Module loading with its failure reports, and the optional kernel functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/VnKernelFunctions.h"
#include "foundation/VnLoadLibrary.h"
#include "tests/foundation/TestTools.h"

using namespace foundation_test;

namespace
{
// Checks how a module holder loads, replaces and frees its module, what it reports on failure, and
// that the table of optional kernel functions matches the system's own exports. Failures show up
// in two places, the captured output and the test logger, and each is compared separately. This
// helper builds the exact text expected in the output from the errno seen after the load and the
// UTF-8 module name. The success test follows the module through GetModuleHandleW, which adds no
// reference and so does not disturb what it measures.
std::string FailureText(int runtimeErrno, const std::string& utf8Name)
{
    return "\n\nERROR in VnLoadLibrary: errno=" + std::to_string(runtimeErrno) + ", file=" + utf8Name + "\n\n";
}
} // namespace

TEST(VnLoadLibraryTest, EmptyNameFailsWithoutAskingTheSystem)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);
    const wchar_t* names[] = {nullptr, L""};
    for (const wchar_t* name : names)
    {
        VnLoadLibrary library;
        std::string printed;
        DWORD lastError = 0;
        {
            CapturedOutput output;
            ASSERT_TRUE(output.IsCapturing());
            // A marker value: a failed system load would overwrite it, so finding 0x1234
            // afterwards shows that no load was tried.
            SetLastError(0x1234);
            // Logging is asked for here, so the silence checked below comes from the empty name
            // and not from a missing flag.
            EXPECT_FALSE(library.Load(name, VnLoadLibrary::kLogFailure));
            // Read at once, before the capture calls can change the thread's last error.
            lastError = GetLastError();
            printed = output.Text();
        }
        EXPECT_EQ(lastError, 0x1234u);
        EXPECT_FALSE(library.IsLoaded());
        EXPECT_TRUE(printed.empty()) << printed;
    }
    EXPECT_TRUE(tools.logger.Lines().empty());
}

TEST(VnLoadLibraryTest, MissingModulePrintsAlwaysAndLogsOnlyWhenAsked)
{
    // A non-ASCII name shows that the printed name is UTF-8.
    const wchar_t* name = L"vn-missing-\u00e9\u4e2d.dll";
    // The bytes are written out by hand: U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8 AD.
    const std::string utf8Name = "vn-missing-\xc3\xa9\xe4\xb8\xad.dll";
    struct Case
    {
        uint32_t flags;
        bool logged;
    };
    // Both cases must print; only the flag decides whether a log line is added.
    const Case cases[] = {{0, false}, {VnLoadLibrary::kLogFailure, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);
        TestTools tools;
        ScopedLoadedTools loaded(&tools);
        VnLoadLibrary library;
        errno = 0;
        std::string printed;
        int errnoAfter = -1;
        {
            CapturedOutput output;
            ASSERT_TRUE(output.IsCapturing());
            EXPECT_FALSE(library.Load(name, c.flags));
            // Saved before the output is read, since that may change errno. The expected text uses
            // this value instead of a fixed number.
            errnoAfter = errno;
            printed = output.Text();
        }
        EXPECT_FALSE(library.IsLoaded());
        EXPECT_EQ(printed, FailureText(errnoAfter, utf8Name));

        const auto lines = tools.logger.LinesWithPattern(L"Loading %s failed, error: %d");
        // Must stop the test on a mismatch, because lines[0] is read below.
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged)
        {
            EXPECT_EQ(lines[0].category, L"VnLoadLibrary");
            ASSERT_EQ(lines[0].count, 20);
            EXPECT_EQ(lines[0].args[0].type, FormatArg::kWide);
            EXPECT_EQ(lines[0].args[0].wide, name);
            EXPECT_EQ(lines[0].args[1].type, FormatArg::kInt);
            EXPECT_EQ(lines[0].args[1].integer, ERROR_MOD_NOT_FOUND);
        }
        // The total equals the number of matching lines, so no line with another pattern was
        // logged.
        EXPECT_EQ(tools.logger.Lines().size(), lines.size());
    }
}

TEST(VnLoadLibraryTest, LoadHoldsOneModuleAndFreeReleasesIt)
{
    // A system module nothing in this program loads by itself.
    const wchar_t* unused = L"msacm32.dll";
    // A precondition: if something else held this module, it would stay loaded after Free and the
    // null checks below would fail.
    ASSERT_EQ(GetModuleHandleW(unused), nullptr);

    VnLoadLibrary library;
    EXPECT_EQ(library.Free(), FALSE);
    // The logging bit is this holder's own and never reaches the system.
    ASSERT_TRUE(library.Load(unused, VnLoadLibrary::kLogFailure));
    EXPECT_EQ(library.GetHandle(), GetModuleHandleW(unused));
    // Loading another module first frees the held one.
    ASSERT_TRUE(library.Load(L"kernel32.dll", 0));
    // The holder had the only reference, so replacing the module unloads it.
    EXPECT_EQ(GetModuleHandleW(unused), nullptr);
    EXPECT_EQ(library.GetHandle(), GetModuleHandleW(L"kernel32.dll"));
    // This gives up the holder's reference only; kernel32 itself stays loaded in the process.
    EXPECT_NE(library.Free(), FALSE);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.Free(), FALSE);

    wchar_t systemFolder[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(systemFolder, MAX_PATH), 0u);
    const std::wstring fullPath = std::wstring(systemFolder) + L"\\" + unused;
    // The altered search path flag needs a full path, hence the system folder in front. The bare
    // name still finds the module afterwards.
    ASSERT_TRUE(library.Load(fullPath.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH));
    EXPECT_NE(GetModuleHandleW(unused), nullptr);
    EXPECT_NE(library.Free(), FALSE);
    EXPECT_EQ(GetModuleHandleW(unused), nullptr);
}

TEST(VnKernelFunctionsTest, EntriesAreTheKernelsOwnFunctionsInTableOrder)
{
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    VnKernelFunctions functions;
    // The functions have different signatures, so they are cast to one common pointer type for
    // comparison only and are not called through it.
    const struct
    {
        const char* name;
        void (*entry)();
    } entries[] = {
        {"GetVolumeNameForVolumeMountPointW", reinterpret_cast<void (*)()>(functions.getVolumeNameForVolumeMountPointW)},
        {"CreateNamedPipeW", reinterpret_cast<void (*)()>(functions.createNamedPipeW)},
        {"Wow64EnableWow64FsRedirection", reinterpret_cast<void (*)()>(functions.wow64EnableWow64FsRedirection)},
        {"IsWow64Process", reinterpret_cast<void (*)()>(functions.isWow64Process)},
        {"GetProcessHandleCount", reinterpret_cast<void (*)()>(functions.getProcessHandleCount)},
        {"GetLargePageMinimum", reinterpret_cast<void (*)()>(functions.getLargePageMinimum)},
        {"GetProcessDEPPolicy", reinterpret_cast<void (*)()>(functions.getProcessDEPPolicy)},
        {"SetProcessDEPPolicy", reinterpret_cast<void (*)()>(functions.setProcessDEPPolicy)},
        {"CancelSynchronousIo", reinterpret_cast<void (*)()>(functions.cancelSynchronousIo)},
        {"GetSystemTimePreciseAsFileTime", reinterpret_cast<void (*)()>(functions.getSystemTimePreciseAsFileTime)},
    };
    for (const auto& entry : entries)
    {
        SCOPED_TRACE(entry.name);
        // Where the system lacks a function, GetProcAddress gives null and the table entry must be
        // null too.
        EXPECT_EQ(entry.entry, reinterpret_cast<void (*)()>(GetProcAddress(kernel32, entry.name)));
    }
    // The ones the system relies on exist here; a missing one would be null.
    ASSERT_NE(functions.cancelSynchronousIo, nullptr);
    ASSERT_NE(functions.getProcessHandleCount, nullptr);
    DWORD count = 0;
    // One real call shows that the pointer works with its declared signature, beyond having the
    // right address.
    EXPECT_TRUE(functions.getProcessHandleCount(GetCurrentProcess(), &count));
}
