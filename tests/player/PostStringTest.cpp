// The sending end of the command channel against a block this test owns, as
// the player would: the record layout in the ring, the choice between inline
// text and a temporary file, the wrap at the ring's end and the refusals.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/VnClock.h"
#include "tests/player/delivery/ChannelSupport.h"

using namespace delivery_test;

namespace
{
// Gives each call a channel of its own, so tests and parallel test processes never meet in one
// block. The first call in process 4242 with the tag "post" yields "Vantor Test post 4242-1
// FC_IPC".
VnString UniqueChannel(const wchar_t* tag)
{
    static LONG counter = 0;
    wchar_t name[128];
    swprintf(name, 128, L"Vantor Test %ls %lu-%ld FC_IPC", tag, GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    return VnString(name);
}

// owner_ sets the block up, and the tests open the same channel a second time with false, as a
// sender does. Member order matters: the tools module comes before the objects that need its
// locks, channel_ before owner_, and owner_ before the pointer taken from it.
class PostStringTest : public ::testing::Test
{
protected:
    // Posting needs the tools module's lock service. Without it every Post is refused, and the
    // tests that expect a refusal would prove nothing.
    void SetUp() override { ASSERT_TRUE(tools_.Loaded()); }

    // Places both indexes so that the ring has exactly `freeSpace` bytes free.
    void SetFreeSpace(int writeIndex, int freeSpace)
    {
        block_->writeIndex = writeIndex;
        // One byte of the ring always stays unused, so that equal indexes can only mean an empty
        // ring. Free space is therefore (read - write - 1) modulo the ring size: with the write
        // index at 1000 and 278 bytes wanted, the read index becomes 1279.
        block_->readIndex = (writeIndex + freeSpace + 1) % post_string::kRingSize;
        ASSERT_EQ(post_string::FreeSpace(block_->readIndex, block_->writeIndex), freeSpace);
    }

    LoadedToolsModule tools_;
    VnString channel_ = UniqueChannel(L"post");
    CPostString owner_{channel_, true};
    // Points straight into the shared block, so tests can inspect the ring and plant bad indexes.
    // It is valid only while owner_ lives.
    PostStringBlock* block_ = owner_.GetBlock();
    NotificationWindow target_;
};

std::wstring Repeat(wchar_t ch, int count)
{
    return std::wstring(static_cast<size_t>(count), ch);
}
} // namespace

TEST(PostStringMath, FreeSpaceAndRecordSize)
{
    struct Case
    {
        int32_t read;
        int32_t write;
        int expected;
    };
    // With a ring of 16384 bytes, read 0 and write 10 leave 0 - 10 - 1 + 16384 = 16373 bytes. A
    // write index directly behind the read index leaves 0. An index outside 0 to 16383 gives -1
    // and is not wrapped into range.
    const Case cases[] = {
        {0, 0, 16383},     {100, 100, 16383}, {100, 99, 0},  {0, 16383, 0},
        {10, 0, 9},        {0, 10, 16373},    {16383, 0, 16382},
        {-1, 0, -1},       {0, 16384, -1},    {1 << 30, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(post_string::FreeSpace(c.read, c.write), c.expected) << c.read << " " << c.write;
    // A record is a 20-byte header plus two bytes for each character and for the terminator: 20 +
    // 2 * 129 = 278 for 128 characters.
    EXPECT_EQ(post_string::RecordSize(0), 22);
    EXPECT_EQ(post_string::RecordSize(128), 278);
    // Only the lowest byte of each id survives: 0x78 of the process in the low byte, 0xF0 of the
    // thread in bits 16 to 23.
    EXPECT_EQ(post_string::SenderValue(0x12345678u, 0x9ABCDEF0u), 0x00F00078u);
}

TEST_F(PostStringTest, OwnerSetsTheBlockUp)
{
    ASSERT_NE(block_, nullptr);
    EXPECT_EQ(std::memcmp(block_->magic, "VNPS", 4), 0);
    EXPECT_EQ(block_->readIndex, 0);
    EXPECT_EQ(block_->writeIndex, 0);
    // The lock name follows from the channel name, so both ends find the same lock without
    // exchanging anything.
    EXPECT_EQ(std::wstring(owner_.GetLockName().c_str()),
              std::wstring(L"Post String Lock - ") + channel_.c_str());
}

TEST_F(PostStringTest, InlineRecordCarriesSenderTokenAndText)
{
    CPostString poster(channel_, false);
    ASSERT_TRUE(poster.IsBlockValid());
    // Taken before the post, as the lower bound for the clock value hidden in the token.
    const uint32_t before = static_cast<uint32_t>(GetTimeMilliseconds());
    ASSERT_TRUE(poster.Post(target_.Handle(), VnString(L"hello")));

    WPARAM wParam = 0;
    LPARAM lParam = 0;
    ASSERT_TRUE(target_.Take(wParam, lParam));
    EXPECT_FALSE(target_.Take(wParam, lParam)) << "one notification per record";

    const ReadRecord record = ReadRecordAt(*block_, 0);
    EXPECT_EQ(record.carrier, post_string::kCarrierInline);
    EXPECT_EQ(record.messageType, 0x87D0u);
    EXPECT_EQ(record.sender, post_string::SenderValue(GetCurrentProcessId(), GetCurrentThreadId()));
    // Five characters and the terminator, two bytes each.
    EXPECT_EQ(record.byteCount, 12u);
    EXPECT_EQ(record.text, L"hello");
    // The text starts behind the 20-byte header, so its ten bytes fill offsets 20 to 29 and the
    // terminator takes 30 and 31. The record ends at 32, where the next one would start.
    EXPECT_EQ(block_->ring[20 + 10], 0);
    EXPECT_EQ(block_->ring[20 + 11], 0) << "terminating zero unit";
    EXPECT_EQ(block_->writeIndex, 32);
    // Posting moves the write index alone; the read index is for the receiving end to advance.
    EXPECT_EQ(block_->readIndex, 0);

    // The window message repeats the record's sender and token, which lets a receiver match the
    // two.
    EXPECT_EQ(static_cast<uint32_t>(wParam), record.sender);
    EXPECT_EQ(static_cast<uint32_t>(lParam), record.token);
    // The token is the clock XOR the poster's own address.
    const uint32_t clock = record.token ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&poster));
    // The unsigned difference stays small even if the 32-bit clock wraps in between: 0x10 -
    // 0xFFFFFFF0 is 0x20. A clock value earlier than the lower bound would turn into a huge number
    // and fail.
    EXPECT_LE(clock - before, 10000u);
}

// Text goes inline only if it has at most 128 characters and its record fits the free space;
// otherwise it is saved to a file and the record carries the path.
TEST_F(PostStringTest, LongTextsAndFullRingsGoThroughAFile)
{
    struct Case
    {
        const char* label;
        int characters;
        int freeSpace; // -1: an empty ring
        uint32_t carrier;
    };
    // The record for 128 characters takes 278 bytes, so 278 free bytes keep it inline and 277 send
    // it to a file. The shorter record with the path still has to fit into those 277 bytes.
    const Case cases[] = {
        {"128 characters, room for exactly the record", 128, post_string::RecordSize(128),
         post_string::kCarrierInline},
        {"128 characters, one byte short", 128, post_string::RecordSize(128) - 1,
         post_string::kCarrierFile},
        {"129 characters, empty ring", 129, -1, post_string::kCarrierFile},
        {"empty text", 0, -1, post_string::kCarrierInline},
    };
    CPostString poster(channel_, false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A start other than 0 shows that the record is placed relative to the write index.
        const int start = 1000;
        if (c.freeSpace < 0)
            block_->readIndex = block_->writeIndex = start;
        else
            SetFreeSpace(start, c.freeSpace);
        // 128 of these characters make 256 UTF-8 bytes and still go inline, so the limit counts
        // characters and not encoded bytes.
        const std::wstring text = Repeat(L'\u00E9', c.characters); // two UTF-8 bytes each
        ASSERT_TRUE(poster.Post(target_.Handle(), VnString(text.c_str())));

        const ReadRecord record = ReadRecordAt(*block_, start);
        EXPECT_EQ(record.carrier, c.carrier);
        EXPECT_EQ(block_->writeIndex, start + record.size);
        if (c.carrier == post_string::kCarrierFile)
        {
            EXPECT_EQ(_wcsnicmp(record.text.c_str(), tools_.TempFolder().c_str(),
                                tools_.TempFolder().size()), 0)
                << testing::PrintToString(record.text);
            EXPECT_NE(record.text.find(L"PostMessage - " + std::to_wstring(GetCurrentThreadId())),
                      std::wstring::npos);
            EXPECT_EQ(record.text.substr(record.text.size() - 4), L".pmd");
            // 129 characters give 258 bytes; a byte order mark would make it 261. The file is read
            // here, before CarriedText, because none is expected to remain after that call.
            EXPECT_EQ(ReadFileBytes(record.text).size(), 2u * c.characters) << "UTF-8, no mark";
        }
        EXPECT_EQ(CarriedText(record), text);
        EXPECT_EQ(tools_.PostFileCount(), 0);
        WPARAM wParam;
        LPARAM lParam;
        // Takes the message off the queue so that the next case sees only its own.
        EXPECT_TRUE(target_.Take(wParam, lParam));
    }
}

TEST_F(PostStringTest, RecordWrapsPastTheRingEnd)
{
    CPostString poster(channel_, false);
    // The record starts at 16377 and takes 22 + 28 = 50 bytes, so it ends at 16427 - 16384 = 43.
    // The four carrier bytes fill 16377 to 16380, which leaves three bytes of the ring for the
    // message type.
    const int start = post_string::kRingSize - 7;
    block_->readIndex = block_->writeIndex = start;
    ASSERT_TRUE(poster.Post(target_.Handle(), VnString(L"wrapped around")));

    const ReadRecord record = ReadRecordAt(*block_, start);
    EXPECT_EQ(record.text, L"wrapped around");
    EXPECT_EQ(record.carrier, post_string::kCarrierInline);
    EXPECT_EQ(block_->writeIndex, (start + post_string::RecordSize(14)) % post_string::kRingSize);
    // The message type's four bytes straddle the end: D0 87 00 | 00.
    EXPECT_EQ(block_->ring[post_string::kRingSize - 3], 0xD0);
    EXPECT_EQ(block_->ring[post_string::kRingSize - 2], 0x87);
    EXPECT_EQ(block_->ring[post_string::kRingSize - 1], 0x00);
    EXPECT_EQ(block_->ring[0], 0x00);
    EXPECT_EQ(block_->ring[1], record.sender & 0xFF) << "the sender continues at offset 0";
}

TEST_F(PostStringTest, FullRingRefusesEveryRecord)
{
    CPostString poster(channel_, false);
    SetFreeSpace(500, 0);
    // Lengths up to 128 try the inline way and longer ones the file. Falling back to a file cannot
    // help here, since its record needs room as well.
    for (int characters : {1, 128, 129, 300})
    {
        EXPECT_FALSE(poster.Post(target_.Handle(), VnString(Repeat(L'a', characters).c_str())))
            << characters;
    }
    EXPECT_EQ(block_->writeIndex, 500);
    // SetFreeSpace put the read index one past the write index, and a refused post moves neither.
    EXPECT_EQ(block_->readIndex, 501);
    WPARAM wParam;
    LPARAM lParam;
    EXPECT_FALSE(target_.Take(wParam, lParam)) << "nothing was posted";
    EXPECT_EQ(tools_.PostFileCount(), 0) << "no file is left behind";
}

TEST_F(PostStringTest, TextThatCannotBeSavedIsNotAnnounced)
{
    CPostString poster(channel_, false);
    // A folder where the temporary file would go: the file cannot be written.
    tools_.MakeTempFolder();
    // The file name depends on the thread id alone, so the test can occupy it beforehand, provided
    // that it posts from this same thread.
    const std::wstring blocker =
        tools_.TempFolder() + L"PostMessage - " + std::to_wstring(GetCurrentThreadId()) + L".pmd";
    ASSERT_TRUE(CreateDirectoryW(blocker.c_str(), nullptr));
    // 129 characters force the file way although the ring is empty, so lack of room cannot be the
    // cause of the refusal.
    const bool posted = poster.Post(target_.Handle(), VnString(Repeat(L'b', 129).c_str()));
    RemoveDirectoryW(blocker.c_str());
    EXPECT_FALSE(posted) << "a record naming a file without the text would deliver nothing";
    EXPECT_EQ(block_->writeIndex, 0);
    WPARAM wParam;
    LPARAM lParam;
    EXPECT_FALSE(target_.Take(wParam, lParam));
}

// Any process that opens the block can change its indexes, so Post has to check both before it
// uses them as offsets.
TEST_F(PostStringTest, IndexesOutsideTheRingAreNeverWrittenThrough)
{
    CPostString poster(channel_, false);
    struct Case
    {
        int32_t read;
        int32_t write;
    };
    // Each pair has one index outside 0 to 16383, from one past the end to far beyond it. In the
    // last pair the write index is fine and only the read index is bad.
    const Case cases[] = {{0, 16384}, {0, -1}, {-5, 0}, {0, 0x40000000}, {70000, 3}};
    for (const Case& c : cases)
    {
        block_->readIndex = c.read;
        block_->writeIndex = c.write;
        EXPECT_FALSE(poster.Post(target_.Handle(), VnString(L"x"))) << c.read << " " << c.write;
        // A refused post leaves the bad index as it found it and does not reset it.
        EXPECT_EQ(block_->writeIndex, c.write);
    }
    // The block is new and starts out as zeros, so any other value would be a stray write. The
    // assertion stops at the first one instead of reporting thousands.
    for (uint8_t byte : block_->ring)
        ASSERT_EQ(byte, 0);
    WPARAM wParam;
    LPARAM lParam;
    EXPECT_FALSE(target_.Take(wParam, lParam));
}

TEST_F(PostStringTest, BlockWithoutMagicIsRefusedUntilItsOwnerSetsItUp)
{
    const VnString channel = UniqueChannel(L"blank");
    // Opening a channel before its owner does yields a block, but a sender leaves it blank and
    // does not write the magic itself.
    CPostString poster(channel, false);
    ASSERT_NE(poster.GetBlock(), nullptr);
    EXPECT_FALSE(poster.IsBlockValid());
    EXPECT_FALSE(poster.Post(target_.Handle(), VnString(L"early")));
    EXPECT_EQ(poster.GetBlock()->writeIndex, 0);

    CPostString owner(channel, true);
    // The same poster now accepts the block, so the magic is looked at afresh and an earlier
    // refusal is not remembered.
    EXPECT_TRUE(poster.IsBlockValid());
    EXPECT_TRUE(poster.Post(target_.Handle(), VnString(L"late")));
    EXPECT_EQ(ReadRecordAt(*owner.GetBlock(), 0).text, L"late");
}

TEST_F(PostStringTest, NoWindowOrNoLockServiceMeansNoRecord)
{
    CPostString poster(channel_, false);
    EXPECT_FALSE(poster.Post(nullptr, VnString(L"nowhere")));
    EXPECT_EQ(block_->writeIndex, 0);

    IVnTools* tools = VnLoadedTools();
    VnSetLoadedTools(nullptr);
    // owner_ does not test the magic, so the missing lock service is what causes this refusal. The
    // tools are put back before anything is checked, because the fixture still needs them.
    const bool postedWithoutTools = owner_.Post(target_.Handle(), VnString(L"unlocked"));
    VnSetLoadedTools(tools);
    EXPECT_FALSE(postedWithoutTools) << "the ring is never written without the post lock";
    EXPECT_EQ(block_->writeIndex, 0);
    WPARAM wParam;
    LPARAM lParam;
    EXPECT_FALSE(target_.Take(wParam, lParam));
}

// A second thread holds the lock while this one makes the call. If the call returns with the
// released flag set, it must have waited.
TEST_F(PostStringTest, MagicIsCheckedAndRingWrittenUnderThePostLock)
{
    CPostString poster(channel_, false);
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread holder([&] {
        IVnNamedLocks* locks = VnLoadedTools()->GetNamedLocks();
        locks->Acquire(poster.GetLockName().c_str(), -1, 1);
        holding = true;
        Sleep(200);
        // Set before the lock is let go. The other way round, the waiting thread could get the
        // lock and read the flag while it is still false.
        released = true;
        locks->Release(poster.GetLockName().c_str());
    });
    // Without this wait the check could take the lock before the holder does, and nothing would be
    // proved.
    while (!holding)
        Sleep(1);
    const bool valid = poster.IsBlockValid();
    // Read before the join, since afterwards the flag is true in any case.
    const bool releasedBeforeCheck = released.load();
    holder.join();
    EXPECT_TRUE(valid);
    EXPECT_TRUE(releasedBeforeCheck) << "IsBlockValid waited for the lock";

    // Both flags must be cleared before the second thread starts, or the wait below would end at
    // once on the old value.
    holding = released = false;
    std::thread second([&] {
        IVnNamedLocks* locks = VnLoadedTools()->GetNamedLocks();
        locks->Acquire(poster.GetLockName().c_str(), -1, 1);
        holding = true;
        Sleep(200);
        released = true;
        locks->Release(poster.GetLockName().c_str());
    });
    while (!holding)
        Sleep(1);
    // The object that set the block up does not test the magic, but still
    // writes under the lock.
    const bool posted = owner_.Post(target_.Handle(), VnString(L"after the lock"));
    const bool releasedBeforePost = released.load();
    second.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(releasedBeforePost);
}
