// The reference player's audio input server, spoken to as a driver does.
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace standin;

namespace
{
// Block boundaries are dropped and the order is kept, which gives the sample run that a capture
// file of those blocks must hold.
std::vector<uint32_t> Concat(const std::vector<std::vector<uint32_t>>& blocks)
{
    std::vector<uint32_t> all;
    for (const auto& block : blocks)
        all.insert(all.end(), block.begin(), block.end());
    return all;
}

// Samples are compared as raw 32-bit words, not as floats, so a changed bit shows even where two
// float values would compare equal. An ASSERT in here leaves only this helper; the calling test
// records the failure and runs on.
void ExpectWav(const std::wstring& path, uint32_t rate, uint16_t channels, const std::vector<uint32_t>& samples)
{
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadWav(path, wav, why)) << why;
    EXPECT_EQ(wav.formatTag, 3) << "IEEE float";
    EXPECT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.sampleRate, rate);
    EXPECT_EQ(wav.bitsPerSample, 32);
    // Each sample takes 4 bytes: stereo gives 8 bytes per frame, and at 44100 Hz 352800 bytes per
    // second.
    EXPECT_EQ(wav.blockAlign, 4u * channels);
    EXPECT_EQ(wav.byteRate, rate * 4u * channels);
    EXPECT_TRUE(wav.hasFact) << "a non-PCM file needs its fact chunk";
    // The fact chunk counts frames, not sample words: 20480 words in stereo are 10240 frames.
    EXPECT_EQ(wav.factFrames, samples.size() / channels);
    // The sizes must match before the loop, which indexes both vectors with one counter.
    ASSERT_EQ(wav.samples.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(wav.samples[i], samples[i]) << "sample word " << i;
}

// The framework builds a new fixture for each test, so client and capture numbers in log lines and
// file paths count from 1 again. StartPlayer has to come before the first connection, and is
// called by each test itself because the switches differ.
class AudioServerTest : public ::testing::Test
{
protected:
    void StartPlayer(const std::vector<std::wstring>& extra = {}) { ASSERT_TRUE(player.Start(extra)); }
    // Connects and completes the strt exchange. The server refuses fmt1 and data on a connection
    // that has not done this, so tests of later messages begin here.
    void Open(PipeClient& client)
    {
        ASSERT_TRUE(client.Connect());
        ASSERT_EQ(client.Exchange(StartMessage()), 1);
    }
    PlayerProcess player;
};
} // namespace

TEST_F(AudioServerTest, StartReplyHasTheExactFormAndTheConfiguredValues)
{
    // Both values are expected back in the reply, which shows that they come from the switches.
    StartPlayer({L"--latency-ms", L"40", L"--zone", L"-2.9"});
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(StartMessage()));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    // The whole text is compared, including the CR LF after each line and its absence after the
    // closing tag. A parsed comparison would miss a change in either.
    EXPECT_EQ(reply, "<VNIPC version=\"1.0\">\r\n"
                     "<Item Name=\"Result\">1</Item>\r\n"
                     "<Item Name=\"Version\">2</Item>\r\n"
                     "<Item Name=\"TargetLatencyMS\">40</Item>\r\n"
                     "<Item Name=\"Zone\">-2.9</Item>\r\n"
                     "</VNIPC>");
    EXPECT_TRUE(player.WaitForLog("client 1: strt version=2 flag=0 -> result=1"));
}

TEST_F(AudioServerTest, StreamIsCapturedBitForBitAndFinalisedByStop)
{
    // With this switch replies do not wait for the playback clock, so the test does not take as
    // long as the audio it sends.
    StartPlayer({L"--immediate"});
    PipeClient client;
    Open(client);
    ASSERT_TRUE(client.Send(FormatMessage(44100, 32, 2)));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_EQ(reply, "<VNIPC version=\"1.0\">\r\n<Item Name=\"Result\">1</Item>\r\n</VNIPC>");

    std::vector<std::vector<uint32_t>> blocks;
    for (uint32_t i = 0; i < 20; ++i)
    {
        // The blocks are kept as sent, because the finished file is compared with them after the
        // stop.
        blocks.push_back(Pattern(512, 2, i));
        ASSERT_TRUE(client.Send(DataMessage(blocks.back())));
        // Reading each reply before the next send keeps one block in flight and leaves no old
        // reply for the check after stop to pick up.
        ASSERT_TRUE(client.Receive(reply)) << "block " << i;
        auto items = ParseReply(reply);
        ASSERT_TRUE(items.has_value());
        EXPECT_EQ((*items)["Result"], "1");
    }
    ASSERT_TRUE(client.Send(StopMessage()));
    EXPECT_FALSE(client.Receive(reply, 300)) << "stop is never answered";
    // Since stop has no reply, this log line is the sign that the file is complete and can be
    // read. 20 blocks of 512 frames make 10240 frames.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=10240 blocks=20"));
    // WavPath takes the client number first and then the number of the capture within that client.
    ExpectWav(player.WavPath(1, 1), 44100, 2, Concat(blocks));
    // The log is fetched after the closing line has appeared, so the earlier format, open and stop
    // lines can be searched without waiting.
    std::string log = player.Log();
    EXPECT_NE(log.find("client 1: fmt1 rate=44100 bits=32 channels=2 reserved=0 -> result=1"), std::string::npos);
    EXPECT_NE(log.find("wav: open client=1 capture=1 path=" + Narrow(player.WavPath(1, 1))), std::string::npos);
    EXPECT_NE(log.find("client 1: stop"), std::string::npos);
}

TEST_F(AudioServerTest, FormatAcceptanceFollowsTheSupportedRange)
{
    StartPlayer({L"--immediate"});
    struct Case
    {
        uint32_t rate, bits, channels;
        int result;
    };
    // The rows sit on both sides of each limit: 1000 and 768000 Hz pass while 999 and 768001 fail,
    // 1 and 16 channels pass while 0 and 17 fail, and only 32 bits pass. The last row must stay an
    // accepted one, because the checks after the loop expect its format in the last capture.
    const Case cases[] = {
        {44100, 32, 2, 1},  {48000, 32, 16, 1}, {1000, 32, 1, 1},  {768000, 32, 2, 1}, {48000, 32, 17, 0},
        {48000, 32, 0, 0},  {48000, 16, 2, 0},  {48000, 24, 2, 0}, {999, 32, 2, 0},    {768001, 32, 2, 0},
        {0, 32, 2, 0},      {96000, 32, 8, 1},
    };
    PipeClient client;
    Open(client);
    for (const Case& c : cases)
    {
        // All rows share one connection. A refused format also ends the one accepted before it:
        // after 768000 Hz is taken, the 17-channel row is refused and so is the data that follows.
        EXPECT_EQ(client.Exchange(FormatMessage(c.rate, c.bits, c.channels)), c.result)
            << c.rate << " Hz, " << c.bits << " bits, " << c.channels << " channels";
        // A block of one frame of this format: taken only while the format is.
        std::vector<uint32_t> frame(c.channels > 0 && c.channels <= 16 ? c.channels : 1, 7u);
        // The expected result is that of the format. The 17-channel and 0-channel rows send a
        // single word, since no valid frame exists for them.
        EXPECT_EQ(client.Exchange(DataMessage(frame)), c.result);
    }
    // The last accepted format's capture carries that format.
    ASSERT_TRUE(client.Send(StopMessage()));
    ASSERT_TRUE(player.WaitForLog("client 1: closed"));
    WavFile wav;
    std::string why;
    // Each accepted format opens one capture and results are 1 or 0, so their sum is the number of
    // the last capture: 5 for this table.
    int accepted = 0;
    for (const Case& c : cases)
        accepted += c.result;
    ASSERT_TRUE(ReadWav(player.WavPath(1, accepted), wav, why)) << why;
    EXPECT_EQ(wav.sampleRate, 96000u);
    EXPECT_EQ(wav.channels, 8);
    // One frame of eight channels was sent in that capture, which makes eight sample words.
    EXPECT_EQ(wav.samples.size(), 8u);
    EXPECT_FALSE(FileExists(player.WavPath(1, accepted + 1))) << "a refused format opens no file";
    // Each refused format is followed by one refused block: 12 rows less 5 accepted give 7 error
    // lines.
    EXPECT_EQ(player.CountLog("error: data without an accepted fmt1"),
              static_cast<int>(std::size(cases)) - accepted);
}

TEST_F(AudioServerTest, BadMessagesAreAnsweredWithResultZeroAndTheLinkGoesOn)
{
    StartPlayer({L"--immediate"});
    struct Case
    {
        const char* what;
        std::string message;
        int result; // -1: no VNIPC reply expected
    };
    // The real header of 16 bytes is cut off and replaced by one that declares 20, so the declared
    // length disagrees with the bytes that follow.
    std::string mismatched = Header("fmt1", 20) + FormatMessage(44100, 32, 2).substr(16);
    // Eight real bytes follow the length of -8, so the message has a body although its header
    // denies it.
    std::string negative = Header("data", -8) + std::string(8, '\0');
    std::string shortStart = Header("strt", 4) + std::string(4, '\0');
    // The order of the rows is part of the test, as all of them go through one connection. The
    // rows before strt need a connection that has not started, "second strt" needs one that has,
    // and "data before fmt1" must precede the accepted format. Moving a row changes the result it
    // should get.
    const Case cases[] = {
        {"fmt1 before strt", FormatMessage(44100, 32, 2), 0},
        {"data before strt", DataMessage({1, 2}), 0},
        {"strt of another protocol version", StartMessage(1), 0},
        {"strt with a short payload", shortStart, 0},
        {"strt", StartMessage(), 1},
        {"second strt", StartMessage(), 0},
        {"data before fmt1", DataMessage({1, 2}), 0},
        {"message shorter than a header", std::string("strt\0\0\0\0", 8), 0},
        {"unknown tag", Header("abcd", 0), 0},
        {"payload length that does not match", mismatched, 0},
        {"negative payload length", negative, 0},
        {"fmt1 with a short payload", Header("fmt1", 12) + std::string(12, '\0'), 0},
        {"fmt1", FormatMessage(44100, 32, 2), 1},
        {"data that is not whole frames", Header("data", 6) + std::string(6, '\1'), 0},
        {"empty data", Header("data", 0), 0},
        {"data", DataMessage({1, 2, 3, 4}), 1},
    };
    PipeClient client;
    ASSERT_TRUE(client.Connect());
    for (const Case& c : cases)
        EXPECT_EQ(client.Exchange(c.message), c.result) << c.what;

    // A message past the server's limit is drained and refused; the link stays usable.
    EXPECT_EQ(client.Exchange(DataMessage(std::vector<uint32_t>(16 * 65536 + 2, 0)), 10000), 0);
    // Accepted without a new strt or fmt1, so the refused messages have cost the connection
    // neither its start nor its format.
    EXPECT_EQ(client.Exchange(DataMessage({5, 6})), 1);
    EXPECT_TRUE(player.Running());
    ASSERT_TRUE(client.Send(StopMessage()));
    // Only accepted data is counted: {1, 2, 3, 4} gives two stereo frames and {5, 6} the third, in
    // two blocks.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=3 blocks=2"));
    ExpectWav(player.WavPath(1, 1), 44100, 2, {1, 2, 3, 4, 5, 6});
    // The tag is logged as a little-endian number: 'a' is 0x61 and comes first, so "abcd" reads
    // 0x64636261.
    EXPECT_TRUE(player.WaitForLog("client 1: error: unknown tag 0x64636261 -> result=0"));
}

TEST_F(AudioServerTest, EachFormatRunOfOneConnectionGetsItsOwnFile)
{
    StartPlayer({L"--immediate"});
    PipeClient client;
    Open(client);
    std::vector<std::vector<uint32_t>> first, second;
    ASSERT_EQ(client.Exchange(FormatMessage(44100, 32, 2)), 1);
    for (uint32_t i = 0; i < 3; ++i)
    {
        first.push_back(Pattern(64, 2, i));
        ASSERT_EQ(client.Exchange(DataMessage(first.back())), 1);
    }
    // No stop is sent between the two formats; the second fmt1 alone has to end the first capture.
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 16)), 1);
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=192 blocks=3"))
        << "a new format finalises the running capture";
    for (uint32_t i = 0; i < 2; ++i)
    {
        second.push_back(Pattern(128, 16, 100 + i));
        ASSERT_EQ(client.Exchange(DataMessage(second.back())), 1);
    }
    ASSERT_TRUE(client.Send(StopMessage()));
    // The capture number rises within the same client, and the frame count starts afresh: 2 blocks
    // of 128 frames are 256.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=2 frames=256 blocks=2"));
    ExpectWav(player.WavPath(1, 1), 44100, 2, Concat(first));
    ExpectWav(player.WavPath(1, 2), 48000, 16, Concat(second));
}

TEST_F(AudioServerTest, TwoClientsStreamAtOnceIntoSeparateFiles)
{
    StartPlayer({L"--immediate"});
    // A connected client that says nothing does not hold up the others.
    PipeClient idle;
    ASSERT_TRUE(idle.Connect());
    // Waiting here fixes the numbering: the idle client is 1, so the next two connections become
    // clients 2 and 3, as the file paths below expect.
    ASSERT_TRUE(player.WaitForLog("client 1: connected"));

    PipeClient a, b;
    Open(a);
    Open(b);
    ASSERT_EQ(a.Exchange(FormatMessage(44100, 32, 2)), 1);
    ASSERT_EQ(b.Exchange(FormatMessage(48000, 32, 16)), 1);
    std::vector<std::vector<uint32_t>> blocksA, blocksB;
    for (uint32_t i = 0; i < 10; ++i)
    {
        blocksA.push_back(Pattern(256, 2, i));
        blocksB.push_back(Pattern(64, 16, 50 + i));
        // Both blocks are in flight before either reply is read.
        ASSERT_TRUE(a.Send(DataMessage(blocksA.back())));
        ASSERT_TRUE(b.Send(DataMessage(blocksB.back())));
        std::string reply;
        // The replies are read in the opposite order to the sends, so the second client must get
        // its answer while the first one's is still unread.
        ASSERT_TRUE(b.Receive(reply));
        ASSERT_TRUE(a.Receive(reply));
    }
    ASSERT_TRUE(a.Send(StopMessage()));
    ASSERT_TRUE(b.Send(StopMessage()));
    // Each closing line is waited for on its own, because the two streams may finish in either
    // order.
    ASSERT_TRUE(player.WaitForLog("wav: closed client=2 capture=1"));
    ASSERT_TRUE(player.WaitForLog("wav: closed client=3 capture=1"));
    ExpectWav(player.WavPath(2, 1), 44100, 2, Concat(blocksA));
    ExpectWav(player.WavPath(3, 1), 48000, 16, Concat(blocksB));
}

TEST_F(AudioServerTest, ClientThatVanishesWithoutStopLeavesAFinishedFile)
{
    StartPlayer({L"--immediate"});
    PipeClient client;
    Open(client);
    ASSERT_EQ(client.Exchange(FormatMessage(22050, 32, 1)), 1);
    auto block = Pattern(100, 1, 9);
    ASSERT_EQ(client.Exchange(DataMessage(block)), 1);
    // The pipe is closed straight after an answered block, with no stop message, so the lost
    // connection itself has to finish the file.
    client.Close();
    ASSERT_TRUE(player.WaitForLog("wav: closed client=1 capture=1 frames=100 blocks=1"));
    ASSERT_TRUE(player.WaitForLog("client 1: closed blocks=1"));
    ExpectWav(player.WavPath(1, 1), 22050, 1, block);
    // The next driver is served as usual.
    PipeClient next;
    Open(next);
}

TEST_F(AudioServerTest, RepliesArePacedByThePlaybackClockAfterTheQueueFills)
{
    // 10 ms blocks at 48 kHz against a 300 ms queue: the first 30 blocks only
    // fill the queue, every later one waits for the clock to play a block.
    StartPlayer({L"--latency-ms", L"300", L"--no-wav"});
    PipeClient client;
    Open(client);
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1);
    // 480 frames at 48000 Hz last 10 ms. The message is built before timing starts, so making the
    // pattern does not count.
    auto block = DataMessage(Pattern(480, 2, 1));
    using Clock = std::chrono::steady_clock;
    auto begin = Clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(client.Exchange(block), 1);
    double fillMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    auto paced = Clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(client.Exchange(block), 1);
    double pacedMs = std::chrono::duration<double, std::milli>(Clock::now() - paced).count();
    // 50 blocks are 500 ms of audio; generous bounds for a loaded machine.
    EXPECT_LT(fillMs, 250.0) << "blocks that fit into the queue are answered at once";
    // The lower bound is the proof of pacing, since unpaced replies would take far less than 500
    // ms. The upper bound catches a clock running at about half speed, which would need 1000 ms.
    EXPECT_GT(pacedMs, 400.0);
    EXPECT_LT(pacedMs, 900.0);
}

TEST_F(AudioServerTest, ClockDoesNotBankTimeAClientWasLate)
{
    StartPlayer({L"--latency-ms", L"50", L"--no-wav"});
    PipeClient client;
    Open(client);
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1);
    auto block = DataMessage(Pattern(480, 2, 2));
    // 100 ms of audio against a 50 ms queue: the queue is filled and the clock is running before
    // the pause begins.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(client.Exchange(block), 1);
    // The queue runs dry while the client pauses; the card plays silence.
    Sleep(400);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(client.Exchange(block), 1);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // 200 ms of audio less the 50 ms queue: about 150 ms, not answered at once.
    EXPECT_GT(ms, 100.0);
}

TEST_F(AudioServerTest, ImmediateModeAnswersWithoutPacing)
{
    StartPlayer({L"--immediate", L"--no-wav"});
    PipeClient client;
    Open(client);
    ASSERT_EQ(client.Exchange(FormatMessage(48000, 32, 2)), 1);
    auto block = DataMessage(Pattern(480, 2, 3));
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(client.Exchange(block), 1);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // Paced replies would need close to the full 2000 ms, so the bound separates the two modes and
    // still leaves a slow machine room.
    EXPECT_LT(ms, 1500.0) << "200 blocks are 2 s of audio";
}
