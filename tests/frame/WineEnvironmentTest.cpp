// The test environment itself: a 32-bit Windows under Wine whose graphics
// driver lets windows exist without a display, as every later suite assumes.
#include <windows.h>

#include <gtest/gtest.h>

TEST(WineEnvironment, ProcessIs32Bit)
{
    EXPECT_EQ(sizeof(void*), 4u);
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64) << "the prefix must be a 32-bit Windows";
}

TEST(WineEnvironment, TopLevelWindowExistsWithoutDisplay)
{
    HWND window = CreateWindowExW(0, L"STATIC", L"frame test", WS_OVERLAPPED, 0, 0, 10, 10,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowW(L"STATIC", L"frame test"), window);
    EXPECT_TRUE(DestroyWindow(window));
}
