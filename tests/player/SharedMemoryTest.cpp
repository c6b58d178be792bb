// The named shared memory block: one name, one set of bytes, for every holder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/VnSharedMemory.h"

namespace
{
// Named objects are visible to other processes, so the name carries the process id and a running
// number. In process 1234 the first call with the tag "pair" gives "vn shared memory test pair
// 1234-1".
std::wstring UniqueName(const wchar_t* tag)
{
    // Shared by all tests in the process, so the same tag used twice still gives two names, as the
    // size cases below need.
    static LONG counter = 0;
    return std::wstring(L"vn shared memory test ") + tag + L" " +
           std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

bool AllZero(const void* view, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(view);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}
} // namespace

TEST(VnSharedMemory, TwoBlocksOfOneNameSeeEachOthersWrites)
{
    const std::wstring name = UniqueName(L"pair");
    VnSharedMemory first(VnString(name.c_str()), 4096);
    VnSharedMemory second(VnString(name.c_str()), 4096);
    ASSERT_NE(first.GetView(), nullptr);
    ASSERT_NE(second.GetView(), nullptr);
    EXPECT_NE(first.GetView(), second.GetView()) << "each block maps a view of its own";
    // Checked before the first write. The paging file backs a new mapping, and Windows fills that
    // with zeros.
    EXPECT_TRUE(AllZero(first.GetView(), 4096)) << "a new block is all zero bytes";
    EXPECT_STREQ(first.GetName().c_str(), name.c_str());

    auto* a = static_cast<unsigned char*>(first.GetView());
    auto* b = static_cast<unsigned char*>(second.GetView());
    // Writes the first and the last byte of the 4096, which shows that the whole size is shared
    // and not only its beginning.
    a[0] = 0x5A;
    a[4095] = 0xA5;
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(b[4095], 0xA5);
    // Now the other way round: the block opened second can write as well.
    b[100] = 7;
    EXPECT_EQ(a[100], 7);
}

TEST(VnSharedMemory, ContentsLastWhileAnyHolderRemainsAndGoWithTheLast)
{
    const std::wstring name = UniqueName(L"lifetime");
    {
        // The first holder lives on the heap so that it can be destroyed while the second one,
        // made after it, remains.
        auto* first = new VnSharedMemory(VnString(name.c_str()), 256);
        VnSharedMemory second(VnString(name.c_str()), 256);
        ASSERT_NE(first->GetView(), nullptr);
        // Five bytes are the four letters and their terminator, so the text can be read back as a
        // string.
        std::memcpy(first->GetView(), "kept", 5);
        delete first;
        EXPECT_STREQ(static_cast<const char*>(second.GetView()), "kept");

        // Opened after the block's creator has gone, with only the second holder keeping the
        // contents.
        VnSharedMemory third(VnString(name.c_str()), 256);
        ASSERT_NE(third.GetView(), nullptr);
        EXPECT_STREQ(static_cast<const char*>(third.GetView()), "kept")
            << "an existing block is opened, not created anew";
    }
    // Every holder has released its view and mapping: the name makes a new block.
    VnSharedMemory fresh(VnString(name.c_str()), 256);
    ASSERT_NE(fresh.GetView(), nullptr);
    // Had any holder kept the mapping open, the same name would have led back to the old block,
    // which starts with the letters of "kept".
    EXPECT_TRUE(AllZero(fresh.GetView(), 256)) << "a holder kept the mapping alive after it went";
}

TEST(VnSharedMemory, UnusableBlockHoldsNeitherViewNorMapping)
{
    const std::wstring eventName = UniqueName(L"taken by an event");
    // Windows keeps events and file mappings in one set of names, so no mapping can be made under
    // this name while the event exists.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(event, nullptr);

    struct Case
    {
        const char* what;
        std::wstring name;
        uint32_t size;
    };
    // Each row fails for its own reason: there is no name to share, Windows makes no paging-file
    // mapping of size 0, or the name is already taken by the event.
    const Case cases[] = {
        {"empty name", L"", 64},
        {"a new paging-file block of size 0", UniqueName(L"size zero"), 0},
        {"a name that belongs to another kind of object", eventName, 64},
    };
    for (const Case& c : cases)
    {
        VnSharedMemory block(VnString(c.name.c_str()), c.size);
        EXPECT_EQ(block.GetView(), nullptr) << c.what;
        // Without a view the mapping is of no use, so the object must not go on holding it.
        EXPECT_FALSE(block.HasMapping()) << c.what;
    }
    VnSharedMemory unnamed{VnString(), 64};
    EXPECT_TRUE(unnamed.GetName().IsEmpty());
    // Closed only after the loop. An event's name is free again once its last handle closes, and
    // the third case needs it taken.
    CloseHandle(event);
}

TEST(VnSharedMemory, ExistingBlockIsUsedOnlyWhenItHoldsTheSizeAsked)
{
    // Another process may have made the block under the name first, at a size
    // of its own: its users write up to the size they asked for.
    struct Case
    {
        const char* what;
        uint32_t existingSize;
        uint32_t askedSize;
        bool usable;
    };
    // Memory is mapped in whole pages of 4096 bytes. In the second row 16385 bytes take up five
    // pages, or 20480 bytes, which is one byte less than the 20481 asked for. In the third row
    // 16396 bytes fit exactly, and the last row has room to spare.
    const Case cases[] = {
        {"smaller by pages", 4096, 16396, false},
        {"smaller within the last page", 16385, 20481, false},
        {"the same size", 16396, 16396, true},
        {"larger", 65536, 16396, true},
    };
    for (const Case& c : cases)
    {
        const std::wstring name = UniqueName(L"made elsewhere");
        // Made directly through Windows, so the size under this name is not the one the class will
        // ask for.
        HANDLE existing =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.existingSize, name.c_str());
        ASSERT_NE(existing, nullptr) << c.what;
        {
            // The inner scope ends the block's life before the handle below is closed, so the
            // mapping made here exists for as long as the block does.
            VnSharedMemory block(VnString(name.c_str()), c.askedSize);
            EXPECT_EQ(block.GetView() != nullptr, c.usable) << c.what;
            EXPECT_EQ(block.HasMapping(), c.usable) << c.what;
            if (block.GetView() != nullptr)
            {
                // Every byte asked for can be written.
                auto* bytes = static_cast<volatile unsigned char*>(block.GetView());
                // Writes the last byte asked for, index 16395 in both usable cases. volatile makes
                // the compiler really write and read the memory instead of reusing the value.
                bytes[c.askedSize - 1] = 0x42;
                EXPECT_EQ(bytes[c.askedSize - 1], 0x42) << c.what;
            }
        }
        CloseHandle(existing);
    }
}
