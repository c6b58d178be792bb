// The player's end of the command channel, fed as a sender feeds it: records
// written into the ring under the post lock, then message 0x87D0 posted to
// the player's window.
#include "tests/player_standin/PlayerHarness.h"

#include "player/PlayerContract.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace standin;

namespace
{
// Each test gets its own player and an open sender. The usual round is to write records with the
// sender, call Post once and wait for the log, since the player reports what it read only there.
class CommandChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(player.Start());
        // Looked up once without a retry, so this relies on Start returning only after the window
        // exists.
        window = FindPlayerWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(sender.Open());
    }
    // The two parameters are the sender and token values that the record line in the log is
    // checked for.
    bool Post() { return PostMessageW(window, player_contract::kPostStringMessage, 0x00120034, 0x5EED) != FALSE; }
    // Read index == write index, read under the lock.
    bool RingEmpty()
    {
        // A lock that cannot be taken counts as not empty, so the expectation fails instead of
        // passing on indexes that were never read.
        if (!sender.Lock())
            return false;
        // The result is kept in a local so that both indexes are read before the lock is released.
        bool empty = sender.ReadIndex() == sender.WriteIndex();
        sender.Unlock();
        return empty;
    }
    // The closing CR LF ties the match to the end of the line. Without it, the line for an empty
    // text would match any command.
    static std::string Line(const std::string& text) { return "command: " + text + "\r\n"; }

    PlayerProcess player;
    HWND window = nullptr;
    ChannelSender sender;
};
} // namespace

TEST_F(CommandChannelTest, PlayerInitialisesTheBlock)
{
    ASSERT_TRUE(sender.Lock());
    EXPECT_EQ(std::memcmp(sender.Block(), player_contract::kPostStringMagic, 4), 0);
    EXPECT_EQ(sender.ReadIndex(), 0);
    EXPECT_EQ(sender.WriteIndex(), 0);
    sender.Unlock();
    EXPECT_TRUE(player.WaitForLog("channel: ready name=Vantor Calyx FC_IPC"));
}

TEST_F(CommandChannelTest, InlineRecordsAreLoggedInOrder)
{
    struct Case
    {
        std::wstring text;
        std::string logged;
    };
    // The rows cover plain text, 128 characters, empty text, line breaks and text outside ASCII.
    // Line breaks are logged as visible escapes, so one record stays one log line, and other
    // characters arrive as UTF-8.
    const Case cases[] = {
        {L"/Play x", "/Play x"},
        {std::wstring(128, L'a'), std::string(128, 'a')},
        {L"", ""},
        {L"two\r\nlines", "two\\r\\nlines"},
        {L"caf\u00E9 \u266B", "caf\xC3\xA9 \xE2\x99\xAB"},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(sender.WriteRecord(0, c.text));
    // One message for all of them: the player reads everything that waits.
    ASSERT_TRUE(Post());
    // The last argument is the number of matching lines to wait for, here five. Waiting for one
    // would let the log be fetched before the later records are in it.
    ASSERT_TRUE(player.WaitForLog("command: ", 5000, static_cast<int>(std::size(cases))));
    std::string log = player.Log();
    // The search for each line starts where the previous one was found, so a record logged out of
    // order is not found.
    size_t at = 0;
    for (const Case& c : cases)
    {
        size_t found = log.find(Line(c.logged), at);
        EXPECT_NE(found, std::string::npos) << c.logged;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_TRUE(RingEmpty());
    EXPECT_NE(log.find("channel: record carrier=0 sender=0x120034 token=0x5EED"), std::string::npos);
}

TEST_F(CommandChannelTest, RecordThatWrapsTheRingEndArrivesIntact)
{
    ASSERT_TRUE(sender.Lock());
    // Equal indexes still mean an empty ring, but the next record now starts shortly before the
    // ring's end.
    sender.SetIndexes(16370, 16370);
    sender.Unlock();
    std::wstring text = L"/CXWS/v1/Something/Across/The/Ring/End";
    ASSERT_TRUE(sender.WriteRecord(0, text));
    ASSERT_LT(sender.WriteIndex(), 16370) << "the record continues at the ring's start";
    ASSERT_TRUE(Post());
    // The full line must match, so a record joined wrongly at the wrap would not pass.
    ASSERT_TRUE(player.WaitForLog(Line(Narrow(text))));
    EXPECT_TRUE(RingEmpty());
    // And the next record after the wrap too.
    ASSERT_TRUE(sender.WriteRecord(0, L"/after"));
    ASSERT_TRUE(Post());
    EXPECT_TRUE(player.WaitForLog(Line("/after")));
}

TEST_F(CommandChannelTest, TextInACommandFileIsReadAndTheFileDeleted)
{
    // The player deletes files only under a name of this form; another name is refused, as the
    // next test shows.
    std::wstring path = player.Scratch().File(L"PostMessage - 4242.pmd");
    // Over 200 characters, ending in UTF-8 bytes for characters outside ASCII. The file holds
    // these bytes without a terminator, and the log must show them unchanged.
    std::string text = "/CXWS/v1/Long/" + std::string(200, 'z') + "/\xC3\xBC\xE2\x9C\x93";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // Closed before the record is posted: the handle was opened with share mode 0, so the player
    // could not open the file while it lasts.
    CloseHandle(file);
    // With carrier 1 the record's text is the path of a file holding the command; with carrier 0
    // it is the command itself.
    ASSERT_TRUE(sender.WriteRecord(1, path));
    ASSERT_TRUE(Post());
    ASSERT_TRUE(player.WaitForLog(Line(text)));
    EXPECT_TRUE(player.WaitForLog("pmd: deleted " + Narrow(path)));
    EXPECT_FALSE(FileExists(path));
}

TEST_F(CommandChannelTest, OnlyCommandFilesAreEverDeleted)
{
    std::wstring victim = player.Scratch().File(L"keep-me.txt");
    // A folder whose name has the right form, so the name check alone would let it through.
    std::wstring folder = player.Scratch().File(L"PostMessage - 1.pmd");
    HANDLE file = CreateFileW(victim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(sender.WriteRecord(1, victim));
    ASSERT_TRUE(sender.WriteRecord(1, folder));
    ASSERT_TRUE(sender.WriteRecord(0, L"/still-served"));
    ASSERT_TRUE(Post());
    // Records are handled in order, so once this line is logged, the two before it have been dealt
    // with and the checks below need no further wait.
    ASSERT_TRUE(player.WaitForLog(Line("/still-served")));
    EXPECT_TRUE(FileExists(victim));
    EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(player.CountLog("pmd: refused " + Narrow(victim) + " (not a command file name)"), 1);
    EXPECT_EQ(player.CountLog("pmd: deleted"), 0);
    // Neither refused record may yield a command, which leaves the one from the inline record.
    EXPECT_EQ(player.CountLog("command: "), 1);
}

TEST_F(CommandChannelTest, GarbageInTheRingIsDiscardedAndTheChannelRecovers)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;    // written at the write index
        int32_t readIndex, writeIndex; // set afterwards when not -1
    };
    std::vector<uint8_t> hugeCount = {0, 0, 0, 0, 0xD0, 0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F};
    std::vector<uint8_t> badCarrier = {7, 0, 0, 0, 0xD0, 0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    std::vector<uint8_t> oddCount = {0, 0, 0, 0, 0xD0, 0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 0};
    // A read index of -1 means the indexes stay as WriteRaw leaves them. The negative case
    // therefore uses -4, as -1 would be skipped.
    const Case cases[] = {
        {"text longer than the ring holds", hugeCount, -1, -1},
        {"unknown carrier", badCarrier, -1, -1},
        {"odd byte count", oddCount, -1, -1},
        {"fewer bytes than a record header", {1, 2, 3}, -1, -1},
        {"indexes out of range", {}, 5, 99999},
        {"negative read index", {}, -4, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sender.Lock());
        sender.WriteRaw(c.bytes);
        if (c.readIndex != -1)
            sender.SetIndexes(c.readIndex, c.writeIndex);
        // Bytes and indexes are changed under one lock, so the player cannot see the one without
        // the other.
        sender.Unlock();
        ASSERT_TRUE(Post());
        // The log keeps the errors of earlier rows, so row i waits for i + 1 of them: the third
        // row needs three lines.
        ASSERT_TRUE(player.WaitForLog("channel: error:", 5000, static_cast<int>(&c - cases) + 1));
        EXPECT_TRUE(RingEmpty());
        // The row number makes each text unique; a line logged for an earlier row cannot satisfy
        // this one.
        std::wstring text = L"/ok-" + std::to_wstring(&c - cases);
        ASSERT_TRUE(sender.WriteRecord(0, text));
        ASSERT_TRUE(Post());
        EXPECT_TRUE(player.WaitForLog(Line(Narrow(text))));
    }
    EXPECT_TRUE(player.Running());
}

TEST_F(CommandChannelTest, PlaybackStopFinalisesTheRunningCapture)
{
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(client.Exchange(StartMessage()), 1);
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1);
    std::vector<uint32_t> before, after;
    for (uint32_t i = 0; i < 3; ++i)
    {
        auto block = Pattern(64, 2, i);
        before.insert(before.end(), block.begin(), block.end());
        ASSERT_EQ(client.Exchange(DataMessage(block)), 1);
    }
    // The stop travels through the ring while the audio goes through the pipe, so the player has
    // to reach a capture that belongs to another connection.
    ASSERT_TRUE(sender.WriteRecord(0, player_contract::kPlaybackStopCommand));
    ASSERT_TRUE(Post());
    ASSERT_TRUE(player.WaitForLog("capture: stopped files=1"));
    EXPECT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=192 blocks=3"));
    // The file is complete while the driver is still connected.
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadWav(player.WavPath(1, 1), wav, why)) << why;
    // Comparing the samples while the client is still connected shows that the file does not
    // depend on a disconnect to be finished.
    EXPECT_EQ(wav.samples, before);

    // Audio that still comes is not lost: it goes into the next capture.
    for (uint32_t i = 0; i < 2; ++i)
    {
        auto block = Pattern(64, 2, 10 + i);
        after.insert(after.end(), block.begin(), block.end());
        ASSERT_EQ(client.Exchange(DataMessage(block)), 1);
    }
    ASSERT_TRUE(client.Send(StopMessage()));
    // Capture 2 begins without a new fmt1, so the accepted format outlives the playback stop. Two
    // blocks of 64 frames give 128.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=2 frames=128 blocks=2"));
    ASSERT_TRUE(ReadWav(player.WavPath(1, 2), wav, why)) << why;
    EXPECT_EQ(wav.samples, after);
}
