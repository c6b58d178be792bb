// Linked into every test executable: an exception that nothing handles ends
// the process at once with a non-zero exit code and names the test it hit.
// Left to Wine, the crash starts the debugger, which prints a backtrace and
// then often ends the process with code 0, so that CTest counted a suite that
// died half-way (a read past a guard page, say) as passed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
// Any code but 0 fails the run; this one is told apart from a test failure (1).
constexpr UINT kCrashExitCode = 3;

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "[  FAILED  ] unhandled exception 0x%08lX at %p in %s.%s\n",
                 static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode),
                 pointers->ExceptionRecord->ExceptionAddress, test != nullptr ? test->test_suite_name() : "(none)",
                 test != nullptr ? test->name() : "(none)");
    std::fflush(stderr);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Runs before main: the filter is in place before the first test.
const struct InstallFilter
{
    InstallFilter() { SetUnhandledExceptionFilter(&EndOnUnhandledException); }
} installFilter;
} // namespace
