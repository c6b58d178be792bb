// The resource holders release what they hold exactly once.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "foundation/VnHandles.h"
#include "tests/foundation/TestTools.h"

using namespace foundation_test;

// Checks that each holder gives back what it owns exactly once, whether by destructor, explicit
// call, move or replacement. The handle and event tests take the process handle count first, work
// inside an inner block so that the destructors run, and compare the count again afterwards. A
// leak would leave it higher, so nothing else in the process may open or close handles meanwhile.
// The section test probes the lock from a second thread, and the string test looks at the held
// pointer and text.
TEST(VnHandlesTest, HandleIsClosedOnceByItsLastOwner)
{
    const DWORD before = ProcessHandleCount();
    {
        VnHandle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(first.IsValid());
        EXPECT_EQ(ProcessHandleCount(), before + 1);

        VnHandle second(std::move(first));
        // The moved-from holder must be empty, or both destructors would close the same handle.
        EXPECT_FALSE(first.IsValid());
        EXPECT_TRUE(second.IsValid());
        EXPECT_EQ(ProcessHandleCount(), before + 1);

        // Reset closes the old handle and takes the new one.
        second.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        EXPECT_TRUE(second.IsValid());
        // One handle was opened and one closed; before + 2 would mean that the old event leaked.
        EXPECT_EQ(ProcessHandleCount(), before + 1);

        // Release hands the handle out without closing it.
        const HANDLE released = second.Release();
        EXPECT_FALSE(second.IsValid());
        EXPECT_EQ(ProcessHandleCount(), before + 1);
        // After Release the test owns the handle and must close it itself; success shows it was
        // still open.
        EXPECT_TRUE(CloseHandle(released));
        EXPECT_EQ(ProcessHandleCount(), before);

        VnHandle third(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        EXPECT_TRUE(third.Close());
        // The first Close emptied the holder, so a repeat reports false and cannot hit a reused
        // handle value.
        EXPECT_FALSE(third.Close());
        EXPECT_EQ(ProcessHandleCount(), before);

        // The failure value of CreateFileW is "no handle" and never closed.
        VnHandle failed(INVALID_HANDLE_VALUE);
        EXPECT_FALSE(failed.IsValid());
        EXPECT_FALSE(failed.Close());

        // Left open on purpose, so that the count after the block proves the destructor closes it.
        VnHandle kept(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        EXPECT_EQ(ProcessHandleCount(), before + 1);
    }
    EXPECT_EQ(ProcessHandleCount(), before);
}

TEST(VnHandlesTest, EventIsSetAndResetAndReplacedWithoutLeaking)
{
    const DWORD before = ProcessHandleCount();
    {
        VnEvent event;
        EXPECT_FALSE(event.Set());
        ASSERT_TRUE(event.Create(true, false));
        // A timeout of 0 only polls: WAIT_TIMEOUT means not signalled.
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(event.Set());
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0); // manual reset stays set
        EXPECT_TRUE(event.ResetSignal());
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

        // Creating again over a live event must close the old one, so the count stays at one
        // handle.
        ASSERT_TRUE(event.Create(false, true));
        EXPECT_EQ(ProcessHandleCount(), before + 1);
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)); // auto reset
    }
    EXPECT_EQ(ProcessHandleCount(), before);
}

TEST(VnHandlesTest, GuardHoldsTheSectionForItsScope)
{
    VnCriticalSection section;
    // A critical section can be re-entered by its owner, so only another thread can tell whether
    // it is held.
    auto triedElsewhere = [&] {
        bool entered = false;
        std::thread other([&] {
            entered = TryEnterCriticalSection(section.Get()) != FALSE;
            if (entered)
                LeaveCriticalSection(section.Get());
        });
        other.join();
        return entered;
    };
    {
        VnCriticalSectionGuard guard(section);
        EXPECT_FALSE(triedElsewhere());
    }
    EXPECT_TRUE(triedElsewhere());
    {
        // With a null pointer the guard locks nothing, so the probe still gets in.
        VnCriticalSectionGuard none(static_cast<CRITICAL_SECTION*>(nullptr));
        EXPECT_TRUE(triedElsewhere());
    }
}

TEST(VnHandlesTest, SystemStringHolderFreesAndClears)
{
    VnSysString empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(empty.Text(), L"");

    VnSysString held(SysAllocString(L"product"));
    EXPECT_STREQ(held.Text(), L"product");
    // An out-parameter slot: the previous string is freed first.
    BSTR* slot = held.Receive();
    // A callee overwrites the slot without looking, so an old string left there would leak.
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(L"error text");
    EXPECT_STREQ(held.Text(), L"error text");

    VnSysString moved(std::move(held));
    EXPECT_EQ(held.Get(), nullptr);
    EXPECT_STREQ(moved.Text(), L"error text");
    moved.Free();
    EXPECT_EQ(moved.Get(), nullptr);
    EXPECT_TRUE(moved.IsEmpty());
}
