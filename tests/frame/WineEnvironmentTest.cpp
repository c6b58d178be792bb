// The test environment itself: a 32-bit Windows under Wine for the 32-bit
// build, a 64-bit Windows with 32-bit support (WoW64) for the 64-bit build,
// whose graphics driver lets windows exist without a display, as every later
// suite assumes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN64)
TEST(WineEnvironment, ProcessIs64BitInAWow64Prefix)
{
    EXPECT_EQ(sizeof(void*), 8u);
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64) << "a 64-bit process is native";
    // The 32-bit reference player and regsvr32 run from the 32-bit system folder.
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemWow64DirectoryW(folder, MAX_PATH);
    ASSERT_GT(length, 0u) << "the prefix must run 32-bit programs (WoW64)";
    const std::wstring regsvr32 = std::wstring(folder) + L"\\regsvr32.exe";
    EXPECT_NE(GetFileAttributesW(regsvr32.c_str()), INVALID_FILE_ATTRIBUTES);
}
#else
TEST(WineEnvironment, ProcessIs32Bit)
{
    EXPECT_EQ(sizeof(void*), 4u);
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64) << "the prefix must be a 32-bit Windows";
}
#endif

TEST(WineEnvironment, TopLevelWindowExistsWithoutDisplay)
{
    HWND window = CreateWindowExW(0, L"STATIC", L"frame test", WS_OVERLAPPED, 0, 0, 10, 10,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowW(L"STATIC", L"frame test"), window);
    EXPECT_TRUE(DestroyWindow(window));
}
