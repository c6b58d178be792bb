// Loading and using the driver leaves the host's runtime locale alone: a
// host process sets a comma locale or the "C" locale, loads the DLL, creates
// and releases the driver, and its own locale, printf and atof are unchanged
// (the runtime library and its locale are shared by every module of the host).
#include <gtest/gtest.h>

#include <string>

#include "driver/DriverIdentity.h"
#include "tests/driver/TestProcess.h"

namespace
{
TEST(HostLocale, LoadingAndUsingTheDriverLeavesTheHostsFormattingAlone)
{
    const std::wstring folder = test_process::ModuleFolder();
    for (const wchar_t* locale : {L"German_Germany.1252", L"C"})
    {
        const std::wstring command = L"\"" + folder + L"vn_locale_host.exe\" \"" + folder +
                                     kDriverFileName + L"\" " + locale;
        const test_process::Result result = test_process::Run(command, 60000);
        ASSERT_TRUE(result.started);
        ASSERT_TRUE(result.finished);
        // 4: the locale, the printed 1.5 or the parsed "2,5" changed.
        EXPECT_EQ(result.exitCode, 0u) << "runtime locale " << std::string(locale, locale + wcslen(locale));
    }
}
} // namespace
