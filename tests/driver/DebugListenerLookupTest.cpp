// Whether anyone hears the cycle's debugger texts is looked up at most once
// every kDebugListenerCheckMs: a listener that comes is not seen by the calls
// made within that time of the last look (each call asking again would cost
// a system call per text on every cycle), and is seen by the first call
// after it.
#include "driver/DebugOutput.h"
#include "foundation/VnClock.h"

#include <windows.h>

#include <gtest/gtest.h>

TEST(DebugListenerLookup, AListenerIsLookedForAtMostOnceInTheCheckInterval)
{
    ASSERT_FALSE(IsDebuggerPresent()) << "a debugger hears every text";
    HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, L"DBWIN_BUFFER_READY");
    if (listener != nullptr)
        CloseHandle(listener);
    ASSERT_EQ(listener, nullptr) << "a listener runs";
    // Whatever was looked up before is stale by now.
    Sleep(static_cast<DWORD>(kDebugListenerCheckMs) + 50);
    const int64_t lookedFrom = GetTimeMilliseconds();
    EXPECT_FALSE(DebugOutputHeard());
    const int64_t lookedBy = GetTimeMilliseconds();

    // A listener comes: the look made just now stands for the interval.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    ASSERT_NE(ready, nullptr);
    int cachedCalls = 0;
    for (;;)
    {
        const bool heard = DebugOutputHeard();
        // Only a call that ended within the interval of the earliest moment
        // the look can have been made must have used it.
        if (GetTimeMilliseconds() - lookedFrom >= kDebugListenerCheckMs - 50)
            break;
        EXPECT_FALSE(heard) << "looked up again " << GetTimeMilliseconds() - lookedFrom << " ms after the last look";
        if (heard)
            break;
        ++cachedCalls;
        Sleep(1);
    }
    EXPECT_GT(cachedCalls, 0);

    // After the interval the next call looks again, and hears it.
    while (GetTimeMilliseconds() - lookedBy <= kDebugListenerCheckMs + 10)
        Sleep(10);
    EXPECT_TRUE(DebugOutputHeard()) << "a listener was not heard after the interval";
    CloseHandle(ready);
    Sleep(static_cast<DWORD>(kDebugListenerCheckMs) + 50);
    EXPECT_FALSE(DebugOutputHeard()) << "a listener that left is still heard";
}
