// The driver's own account of what went wrong: the error text a host shows
// after a failed call, and the diagnostics log that exists only when the user
// created its file in the profile folder.
#include "driver/DiagnosedDriver.h"
#include "driver/DiagnosticsLog.h"
#include "driver/DriverError.h"
#include "driver/DriverSettings.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace streaming_test;
using standin::PlayerProcess;
using standin::ScratchFolder;

namespace
{
// Not zero, so a zero found in the buffer was written by the driver and is no leftover of the
// fill.
constexpr char kCanary = 0x5A;
// The buffer a host hands to getErrorMessage, laid out as the published
// interface sizes it (not from the driver's own constant, which a wrong
// value would move together with the guard), and the room beyond it that
// must stay untouched.
constexpr size_t kHostBufferBytes = 124;
constexpr size_t kCanaryBytes = 64;

// A new one is taken for each text, so the zero or the letters of an earlier text cannot make a
// later check pass.
struct GuardedHostBuffer
{
    GuardedHostBuffer() { std::memset(bytes, kCanary, sizeof bytes); }
    // The first byte written beyond the host's buffer, or -1.
    int FirstWriteBeyond() const
    {
        // Runs over indexes 124 to 187. A result of 124 is the classic case: a text of 124
        // characters whose terminating zero lands one byte past the host's buffer.
        for (size_t i = kHostBufferBytes; i < sizeof bytes; ++i)
            if (bytes[i] != kCanary)
                return static_cast<int>(i);
        return -1;
    }
    // The search ends at the host's 124 bytes, so the longest text that passes has 123 characters
    // and its zero at index 123.
    bool HasZero() const { return std::memchr(bytes, 0, kHostBufferBytes) != nullptr; }

    char bytes[kHostBufferBytes + kCanaryBytes];
};

// getErrorMessage's text, checked against the host's buffer.
std::string HostErrorText(IASIO& asio)
{
    // The checks here are EXPECT and not ASSERT, because gtest's ASSERT macros return without a
    // value and cannot be used in a function that returns a string.
    GuardedHostBuffer buffer;
    asio.getErrorMessage(buffer.bytes);
    EXPECT_EQ(buffer.FirstWriteBeyond(), -1) << "written beyond the host's 124 bytes";
    EXPECT_TRUE(buffer.HasZero()) << "the text has no terminating zero within 124 bytes";
    // Without a zero the std::string constructor would read on through the canary bytes, none of
    // which is zero, and past the array. The empty string stands in for that case, which the check
    // above has already reported.
    return buffer.HasZero() ? std::string(buffer.bytes) : std::string();
}

// A file that cannot be opened gives an empty string, the same as an empty file; a test that needs
// lines notices it when it looks for them.
std::string ReadWholeFile(const std::wstring& path)
{
    // Binary mode keeps "\r\n" as two bytes. EventLines splits on that pair, and the size sums of
    // the ten megabyte test count both bytes.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log's lines without their time stamp, process and thread, checking
// that each line has them: this process, and the calling thread, which is the
// host thread of these tests (the driver's worker never writes a line).
std::vector<std::string> EventLines(const std::string& log)
{
    std::vector<std::string> lines;
    // Built from the calling thread's id, so this function has to be called on the thread that
    // made the driver calls; from another thread the host's own lines would count as foreign.
    const std::string prefix = "[process " + std::to_string(GetCurrentProcessId()) + ", thread " +
                               std::to_string(GetCurrentThreadId()) + "] ";
    size_t at = 0;
    while (at < log.size())
    {
        size_t end = log.find("\r\n", at);
        // A last line without its line end is still taken. Moving on by two then puts the position
        // past the end of the log, which ends the loop.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        // "2026-12-23 16:08:19.123 [process 12, thread 34] text"
        EXPECT_GE(line.size(), 24u) << line;
        // The stamp with its trailing blank is 24 characters (10 for the date, 1, 12 for the time,
        // 1). A shorter line is dropped here because the checks below index up to character 23 and
        // compare from 24 on.
        if (line.size() < 24)
            continue;
        EXPECT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
                    line[19] == '.' && line[23] == ' ')
            << line;
        // The re-link helper's lines come from its own thread, when they happen.
        const std::string processPart = "[process " + std::to_string(GetCurrentProcessId()) + ", thread ";
        // Searched from behind the stamp. If no "] " follows, the text stays empty, matches none
        // of the helper's beginnings, and the line is reported below.
        const size_t close = line.find("] ", 24);
        const std::string text = close == std::string::npos ? std::string() : line.substr(close + 2);
        // A helper line must carry this process's id but may carry a thread id other than the
        // caller's. It is recognised by how its text begins, so a new kind of helper line needs
        // its beginning added here or it fails the check below.
        const bool helperLine = line.compare(24, processPart.size(), processPart) == 0 &&
                                (text.rfind("link lost: ", 0) == 0 || text.rfind("link made again ", 0) == 0 ||
                                 text.rfind("relink: ", 0) == 0);
        // A line that is neither the host thread's nor the helper's is a failure and is also left
        // out of the result, so no test can find its text by accident.
        EXPECT_TRUE(line.compare(24, prefix.size(), prefix) == 0 || helperLine) << line;
        if (line.compare(24, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(24 + prefix.size()));
        else if (helperLine)
            lines.push_back(text);
    }
    return lines;
}

// Compares whole lines, so a text that is merely contained in a longer line does not count;
// HasLineStarting serves lines whose end varies.
bool HasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line == text)
            return true;
    return false;
}

// Stops at the first line that matches and copies it to found. When none matches, found keeps what
// it held, so callers assert the result before they parse the line.
bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start, std::string* found = nullptr)
{
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0)
        {
            if (found != nullptr)
                *found = line;
            return true;
        }
    return false;
}

// Counts subfolders as well as files, and gives 0 for a folder that cannot be searched.
size_t FileCount(const std::wstring& folder)
{
    size_t count = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    // FindFirstFileW has already delivered an entry, so the body runs before the next one is asked
    // for; a plain while loop would miss the first.
    do
    {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// Makes the log's marker file. An existing file is cut to nothing first, so calling this again
// also empties the log of earlier lines. The handle is opened without sharing and closed before
// the return, since nobody else could open the file until then.
bool CreateEmptyFile(const std::wstring& path, LONGLONG size = 0)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER end;
    end.QuadPart = size;
    // Moving the file pointer and setting the end there gives the file its size without writing
    // that many bytes, which makes a log of nearly ten megabytes cheap. Size 0 skips both calls.
    const bool sized = size == 0 || (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
    return sized;
}

// Gives -1 for a file that is not there, which no real size equals, so a comparison with an
// expected size fails instead of passing by chance.
LONGLONG FileSize(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // The high half is widened before the shift; shifting a 32-bit value by 32 bits would be
    // undefined.
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A profile folder of its own for this process: the log looks for its file
// there. Leaves the log off and the folder removed.
class DiagnosticsTest : public ::testing::Test
{
protected:
    // profile_ needs the folder's path, so profileFolder_ has to stay declared before it: members
    // are built in that order and destroyed in reverse, which ends the environment scope before
    // the folder object goes.
    DiagnosticsTest() : profile_(L"USERPROFILE", profileFolder_.Path()) {}

    void TearDown() override
    {
        // Runs while USERPROFILE still points at the scratch folder, because the members are
        // destroyed after TearDown. The file has to go before Refresh: the log is one object for
        // the whole process, and a Refresh that still found the file would leave it on for the
        // next test.
        EndPlayersByWindow();
        DeleteFileW(LogPath().c_str());
        CDiagnosticsLog::Instance().Refresh();
    }

    std::wstring LogPath() const { return profileFolder_.File(CDiagnosticsLog::kFileName); }
    // Creates the file first, because Refresh looks for it and returns false when there is none.
    // It also gives a log that is already on a fresh, empty file, which the tests with several
    // cases use between them.
    bool TurnLogOn() { return CreateEmptyFile(LogPath()) && CDiagnosticsLog::Instance().Refresh(); }

    ScratchFolder profileFolder_;
    EnvironmentScope profile_;
};

StreamingTestHost::Options Diagnosed()
{
    StreamingTestHost::Options options;
    options.diagnosed = true;
    return options;
}
} // namespace

// Joins the two details a failed launch has, which no single maker of DriverErrorDetail is asked
// for here. The folder may be null, as the pipeRefused cases pass it, and then just the system
// error counts.
DriverErrorDetail LaunchDetail(const wchar_t* folder, unsigned long systemError)
{
    DriverErrorDetail detail = DriverErrorDetail::Named(folder);
    detail.systemError = systemError;
    return detail;
}

// Works on DriverError alone, without a driver or a player. It checks a table of exact texts, then
// that no reason lacks a text, then the texts of a lost link, and last that a cleared error copies
// out as an empty string.
TEST(DriverErrorText, EachReasonHasItsTextWithinTheHostsBuffer)
{
    // 3 + 200 + 1 = 204 characters, more than the 123 the host can read, so the text that names
    // this folder has to be cut.
    const std::wstring longFolder = L"C:\\" + std::wstring(200, L'x') + L"\\";
    struct Case
    {
        DriverErrorReason reason;
        DriverErrorDetail detail;
        // The host's whole text; for a text that names a folder or the
        // system's words, which may not fit, its start ("..." ends a cut one).
        const char* expected;
        // The cases that leave this out are compared in full. The one that sets it to false is the
        // launch from longFolder, whose end is lost to the cut.
        bool whole = true;
    };
    // Several rows differ in one detail alone, to pin the wording it selects: error 2 gives "not
    // found" and error 5 "not started", 1 gives "channel" and "frame" without the plural. The
    // figures of the last row follow from its comment: 192000 / 64 = 3000 blocks a second, times
    // 86400 seconds is 259200000, and 1440 losses of 3000 blocks each are 4320000.
    const Case cases[] = {
        {DriverErrorReason::noBuffers, {},
         "start was called before createBuffers: there are no buffers to stream. Select the driver again in the audio "
         "program."},
        {DriverErrorReason::noInstallFolder, {},
         "The player does not run and its install folder is unknown: start the player, or reinstall the driver into "
         "its folder."},
        {DriverErrorReason::playerNotStarted, LaunchDetail(L"C:\\Calyx\\", ERROR_FILE_NOT_FOUND),
         "Calyx 32.exe not found in C:\\Calyx\\ (error 2): install the player there, or reinstall the driver into the "
         "player's folder."},
        {DriverErrorReason::playerNotStarted, LaunchDetail(longFolder.c_str(), ERROR_ACCESS_DENIED),
         "Calyx 32.exe not started in C:\\xxxxxxxxxx", false},
        {DriverErrorReason::playerNotAnswering, {},
         "The player did not answer within 10 s: start it, wait until it is ready, then start the audio again."},
        {DriverErrorReason::serverNotPlayer, {},
         "The audio pipe belongs to another program, not the player; nothing was sent to it. Close that program, then "
         "try again."},
        {DriverErrorReason::linkNotAnswered, {},
         "The player did not answer the start of the stream within 10 s. Restart the player, then start the audio "
         "again."},
        {DriverErrorReason::linkRefused, {},
         "The player refused the stream: its audio input speaks another version. Update the player or the driver."},
        {DriverErrorReason::formatNotSent, {},
         "The stream's format could not be sent to the player. Restart the player, then start the audio again."},
        {DriverErrorReason::formatNotAnswered, {},
         "The player did not answer the stream's format within 10 s. Restart the player, then start the audio again."},
        {DriverErrorReason::formatRefused, DriverErrorDetail::Stream(96000, 16),
         "The player refused the format: 96000 Hz, 16 channels, 32-bit float. Choose another sample rate or fewer "
         "channels."},
        {DriverErrorReason::formatRefused, DriverErrorDetail::Stream(4294967295u, 16),
         "The player refused the format: 4294967295 Hz, 16 channels, 32-bit float. Choose another sample rate or "
         "fewer channels."},
        {DriverErrorReason::formatRefused, DriverErrorDetail::Stream(44100, 1),
         "The player refused the format: 44100 Hz, 1 channel, 32-bit float. Choose another sample rate or fewer "
         "channels."},
        {DriverErrorReason::workerNotStarted, {},
         "The driver's audio thread could not be started. Close some programs, then start the audio again."},
        {DriverErrorReason::refusedWhileRunning, DriverErrorDetail::Named(L"disposeBuffers"),
         "disposeBuffers is refused while the stream runs; stop the audio first, then try again."},
        {DriverErrorReason::badBufferSize, DriverErrorDetail::Value(9000),
         "The buffer size 9000 frames is outside 64 to 8192 frames. Choose a size in that range."},
        {DriverErrorReason::badBufferSize, DriverErrorDetail::Value(1),
         "The buffer size 1 frame is outside 64 to 8192 frames. Choose a size in that range."},
        {DriverErrorReason::badBufferSize, DriverErrorDetail::Value(-2147483647L - 1),
         "The buffer size -2147483648 frames is outside 64 to 8192 frames. Choose a size in that range."},
        {DriverErrorReason::badChannels, {},
         "Only output channels 0 to 15 exist, each created once. Choose at most 16 outputs and no inputs."},
        {DriverErrorReason::badRate, {},
         "The sample rate must be from 1 Hz to 8388607 Hz: the stream's format holds no other rate. Choose another "
         "sample rate."},
        {DriverErrorReason::noSuchClock, DriverErrorDetail::Value(-2147483647L - 1),
         "Clock source -2147483648 does not exist; the only one is 0, \"Internal\". Choose \"Internal\"."},
        // Counted texts: "once", "twice", "N times", one block, no link made again.
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(109, 353000, 12, 11),
         "109 of 353000 blocks reached no player: link lost 12 times and made again 11 times. Keep the player "
         "running."},
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(1, 1, 1, 1),
         "1 of 1 block reached no player: link lost once and made again once. Keep the player running."},
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(3, 900, 2, 1),
         "3 of 900 blocks reached no player: link lost twice and made again once. Keep the player running."},
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(40, 900, 1, 0),
         "40 of 900 blocks reached no player: link lost once and not made again. Keep the player running."},
        // Dropped while late answers were owed: the link was never lost.
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(129, 369, 0, 0),
         "129 of 369 blocks reached no player: its answers came late and the link held. Keep the player running."},
        // A day of 64-frame blocks at 192 kHz, with a lost link every minute.
        {DriverErrorReason::blocksDropped, DriverErrorDetail::Dropped(4320000, 259200000, 1440, 1440),
         "4320000 of 259200000 blocks reached no player: link lost 1440 times and made again 1440 times. Keep the "
         "player running."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        DriverError error;
        // Read before the report, so the check below shows that reporting moves the serial,
        // whatever value it starts from.
        const uint32_t serial = error.Serial();
        // Report hands back the code it is given, which lets a failing call report and return in
        // one statement.
        EXPECT_EQ(error.Report(ASE_NotPresent, c.reason, c.detail), ASE_NotPresent);
        EXPECT_EQ(error.Reason(), c.reason);
        EXPECT_NE(error.Serial(), serial);
        GuardedHostBuffer buffer;
        error.CopyTo(buffer.bytes);
        // ASSERT and not EXPECT for the two buffer checks: the string below is built from the
        // buffer and needs the zero.
        ASSERT_EQ(buffer.FirstWriteBeyond(), -1) << "written beyond the host's 124 bytes";
        ASSERT_TRUE(buffer.HasZero());
        const std::string text(buffer.bytes);
        if (c.whole)
            EXPECT_EQ(text, c.expected);
        else
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        // The full texts in the table end with one full stop, so three dots at the end mark a cut.
        const bool cut = text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0;
        // A cut text fills the buffer; the log keeps the whole one.
        if (cut)
        {
            // 120 characters of text and the three dots make 123, which with the zero fill the 124
            // bytes exactly. A shorter result would mean that the cut threw away more than it had
            // to.
            EXPECT_EQ(text.size(), kHostBufferBytes - 1);
            EXPECT_GT(std::wcslen(error.Text()), kHostBufferBytes);
        }
        else
        {
            // Compares a count of wide characters with a count of bytes, which works because the
            // uncut texts in the table are plain ASCII, one byte for each character.
            EXPECT_EQ(std::wcslen(error.Text()), text.size());
        }
    }
    // Every reason there is, with an empty detail: a text that ends a
    // sentence and fits whole (but the failed launch, whose system words
    // and folder may run past the host's buffer).
    for (int r = static_cast<int>(DriverErrorReason::noBuffers); r <= static_cast<int>(DriverErrorReason::callFailed);
         ++r)
    {
        SCOPED_TRACE(r);
        DriverError error;
        // Called without a detail, so a text that names a function, folder or number must still
        // make a sentence when it has none to name.
        error.Refuse(static_cast<DriverErrorReason>(r));
        GuardedHostBuffer buffer;
        error.CopyTo(buffer.bytes);
        ASSERT_TRUE(buffer.HasZero());
        const std::string text(buffer.bytes);
        ASSERT_GT(text.size(), 20u) << "no text for this reason";
        if (static_cast<DriverErrorReason>(r) != DriverErrorReason::playerNotStarted)
        {
            EXPECT_EQ(text.back(), '.') << text;
            // The full stop alone proves little, because a cut text ends in dots too; equal
            // lengths show that nothing was cut.
            EXPECT_EQ(std::wcslen(error.Text()), text.size()) << "cut: " << text;
        }
    }
    // The texts while a running stream's link is lost.
    for (const LinkLoss loss : {LinkLoss::pipeClosed, LinkLoss::playerExited, LinkLoss::noReply})
    {
        GuardedHostBuffer buffer;
        DriverError::CopyLinkLossText(loss, buffer.bytes);
        ASSERT_EQ(buffer.FirstWriteBeyond(), -1);
        ASSERT_TRUE(buffer.HasZero());
        // Equality with the whole text shows at once that the copy is complete and that each of
        // the three losses fits the host's buffer.
        EXPECT_EQ(std::string(buffer.bytes), standin::Narrow(DriverError::LinkLossText(loss)));
        EXPECT_NE(std::string(buffer.bytes).find("blocks are being dropped until it is back. "), std::string::npos)
            << buffer.bytes;
    }
    // A reason is set first so that Clear has something to remove; a new object could be empty
    // without it.
    DriverError error;
    error.Refuse(DriverErrorReason::badRate);
    error.Clear();
    // Four bytes are enough because an empty text needs one. The second byte must keep its fill,
    // which shows that CopyTo writes the text and its zero and does not pad the rest of the host's
    // 124 bytes.
    char buffer[4] = {kCanary, kCanary, kCanary, kCanary};
    error.CopyTo(buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], kCanary);
    // A null buffer must be accepted. There is nothing to compare: the test passes by coming back
    // from the call.
    error.CopyTo(nullptr);
}

// A host shows the first 123 bytes of a text (120 and "..." when it is cut),
// so the fact the user needs comes first: each text at the longest detail it
// meets in practice keeps its key fact whole. The folder is a long install
// folder of 80 characters; the figures are the largest the types hold.
TEST(DriverErrorText, EachTextKeepsItsKeyFactAtItsLongestDetail)
{
    const std::wstring folder = L"D:\\Users\\Alexandra Konstantinopoulou\\Music Productions\\Software\\Calyx 32 Player\\";
    // Holds the literal to the length the cases are worked out for. The tightest is the start
    // blocked by policy: "Calyx 32.exe not started in " is 28 characters, the folder 80 and "
    // (error 1260" 12, together 120, just what a cut text keeps before its dots. With a folder one
    // character longer the last digit would be lost.
    ASSERT_EQ(folder.size(), 80u);
    const std::string narrowFolder = standin::Narrow(folder);
    // Written as a difference because C++ reads -2147483648 as a minus applied to 2147483648, a
    // value that a 32-bit long does not hold.
    const long lowest = -2147483647L - 1;
    constexpr unsigned long kElevationRequired = 740;
    struct Case
    {
        DriverErrorReason reason;
        DriverErrorDetail detail;
        std::string keyFact;
        const char* advice; // follows the key fact in the whole text ("": a text of facts only)
    };
    // Where a system message follows the error number, the key fact stops at the number without a
    // closing bracket, since the words after it belong to Windows and may be cut. The "not found"
    // texts carry no such words, so there the bracket is included.
    const Case cases[] = {
        {DriverErrorReason::playerNotStarted, LaunchDetail(folder.c_str(), ERROR_FILE_NOT_FOUND),
         "Calyx 32.exe not found in " + narrowFolder + " (error 2)", "install the player there"},
        {DriverErrorReason::playerNotStarted, LaunchDetail(folder.c_str(), ERROR_PATH_NOT_FOUND),
         "Calyx 32.exe not found in " + narrowFolder + " (error 3)", "install the player there"},
        {DriverErrorReason::playerNotStarted, LaunchDetail(folder.c_str(), ERROR_ACCESS_DENIED),
         "Calyx 32.exe not started in " + narrowFolder + " (error 5", "start the player yourself"},
        // The longest codes a launch meets: blocked by policy, elevation needed.
        {DriverErrorReason::playerNotStarted, LaunchDetail(folder.c_str(), ERROR_ACCESS_DISABLED_BY_POLICY),
         "Calyx 32.exe not started in " + narrowFolder + " (error 1260", "start the player yourself"},
        {DriverErrorReason::playerNotStarted, LaunchDetail(folder.c_str(), kElevationRequired),
         "Calyx 32.exe not started in " + narrowFolder + " (error 740", "start the player yourself"},
        {DriverErrorReason::pipeRefused, LaunchDetail(nullptr, ERROR_ACCESS_DENIED),
         "The audio pipe refused this program: the player runs with other rights than this program (error 5", ""},
        {DriverErrorReason::pipeRefused, LaunchDetail(nullptr, ERROR_PIPE_BUSY),
         "The audio pipe refused this program: the pipe does not take this program's connection (error 231", ""},
        {DriverErrorReason::formatRefused, DriverErrorDetail::Stream(4294967295u, 4294967295u),
         "The player refused the format: 4294967295 Hz, 4294967295 channels", "Choose another sample rate"},
        {DriverErrorReason::badBufferSize, DriverErrorDetail::Value(lowest), "The buffer size -2147483648 frames",
         "Choose a size"},
        {DriverErrorReason::noSuchClock, DriverErrorDetail::Value(lowest), "Clock source -2147483648 does not exist",
         "Choose \"Internal\""},
        {DriverErrorReason::blocksDropped,
         DriverErrorDetail::Dropped(4294967295u, 4294967295u, 4294967295u, 4294967295u),
         "4294967295 of 4294967295 blocks reached no player: link lost 4294967295 times and made again 4294967295 "
         "times",
         "Keep the player running"},
        {DriverErrorReason::refusedWhileRunning, DriverErrorDetail::Named(L"getSamplePosition"),
         "getSamplePosition is refused while the stream runs", "stop the audio first"},
        {DriverErrorReason::outOfMemory, DriverErrorDetail::Named(L"getSamplePosition"),
         "getSamplePosition ran out of memory", "Close some programs"},
        {DriverErrorReason::callFailed, DriverErrorDetail::Named(L"getSamplePosition"),
         "getSamplePosition failed inside the driver", "Select the driver again"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keyFact);
        DriverError error;
        error.Refuse(c.reason, c.detail);
        GuardedHostBuffer buffer;
        error.CopyTo(buffer.bytes);
        ASSERT_EQ(buffer.FirstWriteBeyond(), -1);
        ASSERT_TRUE(buffer.HasZero());
        const std::string text(buffer.bytes);
        // The key fact must be at the very start of what the host reads; found further on, it
        // could be pushed out by a longer detail.
        EXPECT_EQ(text.rfind(c.keyFact, 0), 0u) << "the host reads: " << text;
        const std::string whole = standin::Narrow(error.Text());
        if (c.advice[0] != '\0')
        {
            // Looked up in the whole text and not in the buffer, because the advice is the part
            // that may be cut from what the host shows.
            const std::size_t advice = whole.find(c.advice);
            EXPECT_NE(advice, std::string::npos) << whole;
            // The key fact begins at index 0, so its length is the first index behind it. A
            // missing advice would pass this line, as npos is the largest value there is, which is
            // why the line above checks for it separately.
            EXPECT_GE(advice, c.keyFact.size()) << "the advice comes after the facts: " << whole;
        }
    }
}

// Needs no player, as these calls fail before a link is tried. One driver goes through all the
// cases, so the order of the table matters: the null pointer case expects the text that the case
// before it left.
TEST(DriverErrorText, FailedQueriesNameTheirReasonAndOthersKeepIt)
{
    StreamingTestHost host;
    IASIO& asio = host.Asio();
    // A driver on which nothing has failed yet gives an empty text.
    EXPECT_EQ(HostErrorText(asio), "");
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // lambda with a capture would not convert to it.
        ASIOError (*call)(IASIO&);
        ASIOError result;
        const char* expected;
    };
    // NaN is the rate to try because comparisons with it are false: a check written as "below the
    // minimum or above the maximum" would let it through, while one for "within the range" refuses
    // it.
    const Case cases[] = {
        {"start without buffers", [](IASIO& a) { return a.start(); }, ASE_NotPresent,
         "start was called before createBuffers: there are no buffers to stream. Select the driver again in the "
         "audio program."},
        {"unknown clock", [](IASIO& a) { return a.setClockSource(3); }, ASE_NotPresent,
         "Clock source 3 does not exist; the only one is 0, \"Internal\". Choose \"Internal\"."},
        {"NaN rate", [](IASIO& a) { return a.setSampleRate(std::nan("")); }, ASE_NoClock,
         "The sample rate must be from 1 Hz to 8388607 Hz: the stream's format holds no other rate. Choose another "
         "sample rate."},
        // A query that fails on a null pointer leaves the earlier reason.
        {"null pointers", [](IASIO& a) { return a.getChannels(nullptr, nullptr); }, ASE_InvalidParameter,
         "The sample rate must be from 1 Hz to 8388607 Hz: the stream's format holds no other rate. Choose another "
         "sample rate."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(asio), c.result);
        EXPECT_EQ(HostErrorText(asio), c.expected);
    }
    // Channel 0 and 512 frames are both acceptable, so the input flag is the one thing left to
    // refuse.
    ASIOBufferInfo info = {};
    info.isInput = ASIOTrue;
    EXPECT_EQ(host.Driver().createBuffers(&info, 1, 512, &host.Callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(HostErrorText(asio),
              "Only output channels 0 to 15 exist, each created once. Choose at most 16 outputs and no inputs.");
    // Two channels are fine and 32 frames are too few, so the text must change from the channel
    // reason to the size reason; the old one staying would show that the later refusal was not
    // recorded.
    EXPECT_EQ(host.Create(2, 32), ASE_InvalidParameter);
    EXPECT_EQ(HostErrorText(asio),
              "The buffer size 32 frames is outside 64 to 8192 frames. Choose a size in that range.");
}

// Each case has its own player, host and driver object, so no text can be carried over. The three
// starts return the same ASE_NotPresent, and the text is all that tells a user which of them
// happened.
TEST_F(DiagnosticsTest, EachWayThePlayerLetsTheStartDownHasItsText)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> playerSwitches;
        bool squatter; // this process holds the pipe's name, the player has not made its pipe
        const char* expected;
    };
    const Case cases[] = {
        {"format refused", {L"--reject-format"}, false,
         "The player refused the format: 48000 Hz, 6 channels, 32-bit float. Choose another sample rate or fewer "
         "channels."},
        {"link refused", {L"--strt-version", L"3"}, false,
         "The player refused the stream: its audio input speaks another version. Update the player or the driver."},
        {"pipe of another program", {L"--pipe-delay-ms", L"60000"}, true,
         "The audio pipe belongs to another program, not the player; nothing was sent to it. Close that program, then "
         "try again."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayerProcess player;
        // The squatter case goes by the player's window, because a pipe held back for 60000 ms is
        // not listening yet when the case needs it. The other cases need the pipe ready, or the
        // start would meet a different failure.
        ASSERT_TRUE(player.Start(c.playerSwitches, c.squatter ? "window:" : "pipe: listening"));
        std::unique_ptr<SquatterPipe> squatter;
        if (c.squatter)
        {
            // Made once the player runs and before the driver starts, so the driver finds a player
            // window and a pipe whose server is this test process.
            squatter = std::make_unique<SquatterPipe>();
            ASSERT_TRUE(squatter->Created());
        }
        StreamingTestHost host;
        ASSERT_EQ(host.Asio().setSampleRate(48000.0), ASE_OK);
        ASSERT_EQ(host.Create(6, 256), ASE_OK);
        EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
        EXPECT_EQ(HostErrorText(host.Asio()), c.expected);
        // Released while the player and the squatter still exist; both are destroyed at the end of
        // the round.
        host.Release();
    }

    // A start that succeeds clears the text.
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    StreamingTestHost host;
    // Fails on purpose, as there are no buffers yet. Without a text to begin with, the empty one
    // at the end would prove nothing.
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    EXPECT_NE(HostErrorText(host.Asio()), "");
    ASSERT_EQ(host.Create(2, 128), ASE_OK);
    ASSERT_TRUE(host.StreamRun(1, 5));
    EXPECT_EQ(HostErrorText(host.Asio()), "");
}

TEST_F(DiagnosticsTest, MissingPlayerProgramIsReportedWithItsFolderInTextAndLog)
{
    // An install folder without the player: nothing can be started from it.
    ScratchFolder install;
    // The trailing backslash matters: the expected text and the log line both join the folder
    // directly with what follows it.
    const std::wstring folder = install.Path() + L"\\";
    InstallFolderScope scope(folder);
    // Turned on before the host is made, so the lines of the driver's creation and of the calls
    // after it find the log ready.
    ASSERT_TRUE(TurnLogOn());
    StreamingTestHost host(Diagnosed());
    host.Asio().init(nullptr);
    ASSERT_EQ(host.Create(2, 256), ASE_OK);
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    const std::string text = HostErrorText(host.Asio());
    const std::string expected = "Calyx 32.exe not found in " + standin::Narrow(folder)
                                 + " (error 2): install the player there, or reinstall the driver into the player's "
                                   "folder.";
    // A text of up to 123 characters must arrive whole. A longer one keeps its first 124 - 4 = 120
    // and gets three dots, with the last byte left for the zero. Which branch applies depends on
    // the length of this machine's scratch path.
    EXPECT_EQ(text, expected.size() < kHostBufferBytes ? expected
                                                       : expected.substr(0, kHostBufferBytes - 4) + "...");
    host.Release();

    const std::vector<std::string> lines = EventLines(ReadWholeFile(LogPath()));
    EXPECT_TRUE(HasLine(lines, "link: no player window found"));
    EXPECT_TRUE(HasLine(lines, "link: could not start \"" + standin::Narrow(folder) + "Calyx 32.exe\""));
    // A program that cannot be started is given up after half a second and not after the 10 s that
    // a silent player is allowed.
    EXPECT_TRUE(HasLine(lines, "link: the player cannot be started (error 2): gave up after 500 ms"));
    EXPECT_TRUE(HasLine(lines, "start -> ASE_NotPresent"));
    // The log is held against the uncut text, so the folder and the advice can be read there even
    // when the host's buffer had no room for them.
    EXPECT_TRUE(HasLine(lines, "failure: " + expected));
}

// One driver object meets two players in turn. The first refuses the format and the second
// streams, so a single log shows a failed start followed by a good one.
TEST_F(DiagnosticsTest, FailingAndSucceedingStreamsLeaveTheirLines)
{
    ASSERT_TRUE(TurnLogOn());
    // Held by pointer so that it can be destroyed in the middle of the test, before the second
    // player starts.
    auto refusing = std::make_unique<PlayerProcess>();
    ASSERT_TRUE(refusing->Start({L"--reject-format"}));
    StreamingTestHost host(Diagnosed());
    EXPECT_EQ(host.Asio().init(nullptr), ASIOTrue);
    ASSERT_EQ(host.Create(2, 128), ASE_OK);
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    // Taken before the process object goes, because the expected log lines name the id long after
    // that.
    const DWORD refusingId = refusing->Pid();
    refusing->Terminate();
    refusing.reset();

    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    constexpr int kCallbacks = 30;
    ASSERT_TRUE(host.StreamRun(1, kCallbacks));
    // Read before Release, which gives up the driver that makes the callbacks.
    const int made = host.Count();
    host.Release();

    const std::vector<std::string> lines = EventLines(ReadWholeFile(LogPath()));
    const std::string refusingProcess = std::to_string(refusingId);
    // These have to appear in this order, with other lines allowed in between. The "start: 44100
    // Hz" line is listed twice, once for each start, so a log that holds it once fails.
    const std::vector<std::string> inOrder = {
        "init -> ASIOTrue",
        "getBufferSize: min 64, max 8192, preferred 512, granularity 0 -> ASE_OK",
        "createBuffers(2 channels, 128 frames) -> ASE_OK",
        "buffers: plain switch, latencies 128 in, 256 out frames",
        "start: 44100 Hz, 2 channels, 128 frames",
        "link: player window found, process " + refusingProcess,
        "link: pipe opened; its server is process " + refusingProcess + ", the player",
        "link: start of link accepted: target latency 50 ms, zone 0",
        "format: 44100 Hz, 32 bits, 2 channels -> refused",
        "start -> ASE_NotPresent",
        "failure: The player refused the format: 44100 Hz, 2 channels, 32-bit float. Choose another sample rate or "
        "fewer channels.",
        "start: 44100 Hz, 2 channels, 128 frames",
        "link: player window found, process " + std::to_string(player.Pid()),
        "format: 44100 Hz, 32 bits, 2 channels -> accepted",
        "start -> ASE_OK",
        "stop -> ASE_OK",
    };
    // Walks the log once and moves to the next expected line at each match. Whatever is left over
    // is missing or came too early, and next then points at the first such line.
    size_t next = 0;
    for (const std::string& line : lines)
        if (next < inOrder.size() && line == inOrder[next])
            ++next;
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    EXPECT_EQ(next, inOrder.size()) << "missing or out of order: " << inOrder[next < inOrder.size() ? next : 0]
                                    << "\nin:\n" << all;

    // Every cycle was answered by the player at once.
    std::string figures;
    ASSERT_TRUE(HasLineStarting(lines, "stream figures: ", &figures));
    unsigned cycles = 0, paced = 0, self = 0, failedWrites = 0, timeouts = 0, gapMs = 0, gapUs = 0;
    // The gap is read as two whole numbers around the point, so 12.045 gives 12 and 45. The second
    // loses its leading zeros, and the limit below therefore uses the milliseconds alone.
    ASSERT_EQ(std::sscanf(figures.c_str(),
                          "stream figures: %u cycles, %u paced by the player, %u self-paced, %u failed writes, "
                          "%u reply timeouts, longest gap between callbacks %u.%u ms",
                          &cycles, &paced, &self, &failedWrites, &timeouts, &gapMs, &gapUs),
              7)
        << figures;
    // With 30 callbacks counted, 30 or 31 cycles pass: one cycle more than the host counted is
    // accepted, one fewer is not.
    EXPECT_GE(cycles, static_cast<unsigned>(made));
    EXPECT_LE(cycles, static_cast<unsigned>(made) + 1);
    EXPECT_EQ(paced, cycles);
    EXPECT_EQ(self, 0u);
    EXPECT_EQ(failedWrites, 0u);
    EXPECT_EQ(timeouts, 0u);
    EXPECT_LT(gapMs, 5000u);
    EXPECT_TRUE(HasLine(lines, "driver object released"));
}

// The player leaves by itself after 20 blocks and the stream has to go on without it. The two
// halves of the run show as paced and self-paced cycles in the same line of figures.
TEST_F(DiagnosticsTest, PlayerQuittingMidStreamShowsInTheFigures)
{
    ASSERT_TRUE(TurnLogOn());
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--exit-after-blocks", L"20"}));
    StreamingTestHost host(Diagnosed());
    host.Asio().init(nullptr);
    ASSERT_EQ(host.Create(2, 64), ASE_OK);
    host.BeginRun(1);
    ASSERT_EQ(host.Asio().start(), ASE_OK);
    DWORD code = 0;
    ASSERT_TRUE(player.WaitExit(10000, code));
    // Waits for 20 callbacks beyond those counted at the player's exit. No player is left to
    // answer them, which is where the lower bound on self-paced cycles below comes from.
    ASSERT_TRUE(host.WaitCallbacks(host.Count() + 20, 5000));
    // Released while the stream runs: the figures so far are logged.
    host.Release();

    const std::vector<std::string> lines = EventLines(ReadWholeFile(LogPath()));
    EXPECT_TRUE(HasLine(lines, "driver object released while streaming"));
    std::string figures;
    ASSERT_TRUE(HasLineStarting(lines, "stream figures: ", &figures));
    unsigned cycles = 0, paced = 0, self = 0, failedWrites = 0;
    // Reads the front of the line alone. sscanf stops where its format ends, so the reply timeouts
    // and the gap, which depend on how the loss is noticed, are left out.
    ASSERT_EQ(std::sscanf(figures.c_str(),
                          "stream figures: %u cycles, %u paced by the player, %u self-paced, %u failed writes",
                          &cycles, &paced, &self, &failedWrites),
              4)
        << figures;
    EXPECT_GE(paced, 20u);
    EXPECT_GE(self, 20u);
    // A cycle is either paced by the player or self-paced, so the two counts must add up with none
    // missing or counted twice.
    EXPECT_EQ(paced + self, cycles);
    // Once the loss is found nothing more is written to the closed pipe: at
    // most the one write at the break fails (when the player was gone before
    // it; one that went into the pipe counts as reached).
    EXPECT_LE(failedWrites, 1u) << "the cycle kept writing to the closed pipe";
    // A cycle whose write failed got no answer from the player, so it must be among the self-paced
    // ones.
    EXPECT_LE(failedWrites, self);
}

namespace
{
// A host that ends the stream from its own buffer switch, on the driver's
// worker thread, at the callback numbered kStopAt.
struct StopInCallback
{
    static constexpr int kStopAt = 12;
    // Atomic because the worker thread counts in it while the test's thread owns the reset.
    static std::atomic<int> calls;
    static CVantorASIODriver* driver;

    static void Switch(long, ASIOBool)
    {
        // Compares for equality, so stop is called once, in callback 12, even if another callback
        // were to follow.
        if (++calls == kStopAt)
            driver->stop();
    }
    // An answer of 0 tells the driver that the host supports none of the optional messages, so it
    // falls back to the plain bufferSwitch.
    static long Message(long, long, void*, double*) { return 0; }
};
std::atomic<int> StopInCallback::calls{0};
CVantorASIODriver* StopInCallback::driver = nullptr;
} // namespace

// Builds the driver directly and not through StreamingTestHost, since the callbacks have to be its
// own. The worker writes no log lines, so the end of this stream can be logged only when the
// host's thread next calls in.
TEST_F(DiagnosticsTest, AStreamStoppedFromItsOwnCallbackIsReportedByTheNextHostCall)
{
    ASSERT_TRUE(TurnLogOn());
    PlayerProcess player;
    ASSERT_TRUE(player.Start({L"--immediate"}));
    auto* driver = new CDiagnosedASIODriver();
    // This reference keeps the object alive until the Release below, which gives it up; the test
    // does not delete it.
    driver->AddRef();
    StopInCallback::driver = driver;
    StopInCallback::calls = 0;
    ASIOCallbacks callbacks = {};
    callbacks.bufferSwitch = &StopInCallback::Switch;
    callbacks.asioMessage = &StopInCallback::Message;
    // Zeroed entries mean output channel 0, so the second one needs its own number: a channel may
    // be created once.
    ASIOBufferInfo infos[2] = {};
    infos[1].channelNum = 1;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->createBuffers(infos, 2, 64, &callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // Waits at most 500 times 10 ms, about 5 s, and does nothing but look. A call to stop from
    // here would end the stream from the host's side and defeat the test.
    for (int i = 0; i < 500 && driver->IsRunning(); ++i)
        Sleep(10);
    EXPECT_FALSE(driver->IsRunning());
    // Counted after the stream has ended and before the host's next call, so the growth checked
    // below comes from disposeBuffers and Release.
    const size_t beforeDispose = EventLines(ReadWholeFile(LogPath())).size();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();

    const std::vector<std::string> lines = EventLines(ReadWholeFile(LogPath()));
    ASSERT_GT(lines.size(), beforeDispose);
    EXPECT_FALSE(HasLine(lines, "stop -> ASE_OK")) << "the worker's own stop is not logged";
    std::string figures;
    ASSERT_TRUE(HasLineStarting(lines, "stream figures: ", &figures));
    // The figures are exact: the stream ends within callback 12, and a player that answers at once
    // leaves no cycle self-paced. The gap is real time and is not compared.
    EXPECT_EQ(figures.rfind("stream figures: 12 cycles, 12 paced by the player, 0 self-paced, 0 failed writes, "
                            "0 reply timeouts, longest gap between callbacks ",
                            0),
              0u)
        << figures;
    EXPECT_EQ(lines.back(), "driver object released");
}

TEST_F(DiagnosticsTest, WithoutItsFileTheLogWritesNothingAnywhere)
{
    // The profile folder is new and empty, so Refresh finds no file and the log must be off, with
    // no path.
    ASSERT_FALSE(CDiagnosticsLog::Instance().Refresh());
    EXPECT_TRUE(CDiagnosticsLog::Instance().Path().IsEmpty());
    PlayerProcess player;
    // A refused format is chosen because a failed start has the most to say; all of it must stay
    // unwritten.
    ASSERT_TRUE(player.Start({L"--reject-format"}));
    StreamingTestHost host(Diagnosed());
    host.Asio().init(nullptr);
    ASSERT_EQ(host.Create(2, 128), ASE_OK);
    EXPECT_EQ(host.Asio().start(), ASE_NotPresent);
    CDiagnosticsLog::Instance().Write(L"a line nobody asked for");
    host.Release();
    EXPECT_EQ(FileCount(profileFolder_.Path()), 0u);

    // A folder of the marker's name is not the marker.
    ASSERT_TRUE(CreateDirectoryW(LogPath().c_str(), nullptr));
    EXPECT_FALSE(CDiagnosticsLog::Instance().Refresh());
    // Removed again because the file of the same name could not be created while the folder stands
    // there.
    RemoveDirectoryW(LogPath().c_str());

    // The file removed while the log is on: the next line does not bring it back.
    ASSERT_TRUE(TurnLogOn());
    // Deleting works while the log is on, so the log must not keep its file open in a way that
    // forbids it.
    ASSERT_TRUE(DeleteFileW(LogPath().c_str()));
    // The log has not been refreshed since and still counts as on. A write that opened the file
    // with permission to create it would bring it back here.
    CDiagnosticsLog::Instance().Write(L"after the file went");
    EXPECT_EQ(FileCount(profileFolder_.Path()), 0u);
}

// A new driver object's line says which preferred size it read from the
// user's settings and why it uses it, and whether the player's latency is
// included.
TEST_F(DiagnosticsTest, TheSettingsLineSaysWhichSizeWasReadAndWhy)
{
    ASSERT_TRUE(TurnLogOn());
    struct Case
    {
        DWORD type;      // REG_NONE: no value
        DWORD size;
        DWORD latency;   // REG_DWORD ReportPlayerLatency; ~0u: none stored
        const char* line;
    };
    // The four ways a size can be settled: none stored, one in range, one out of range (40 is
    // below 64) and one of the wrong type. All but the second fall back to 512.
    const Case cases[] = {
        {REG_NONE, 0, ~0u,
         "settings: preferred buffer size 512 frames (no PreferredBufferSize stored); player's latency in the "
         "output latency: off"},
        {REG_DWORD, 256, 1,
         "settings: preferred buffer size 256 frames (stored PreferredBufferSize); player's latency in the output "
         "latency: on"},
        {REG_DWORD, 40, 0,
         "settings: preferred buffer size 512 frames (stored PreferredBufferSize 40 is outside 64 to 8192); "
         "player's latency in the output latency: off"},
        {REG_SZ, 0, ~0u,
         "settings: preferred buffer size 512 frames (stored PreferredBufferSize is not a REG_DWORD); player's "
         "latency in the output latency: off"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Drops what the case before stored, so that the REG_NONE case really finds no value. The
        // result is ignored, as there may be no key to delete.
        RegDeleteKeyW(HKEY_CURRENT_USER, DriverSettings::kKey);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, DriverSettings::kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        if (c.type == REG_DWORD)
            RegSetValueExW(key, DriverSettings::kPreferredBufferSizeValue, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&c.size), sizeof c.size);
        else if (c.type == REG_SZ)
            RegSetValueExW(key, DriverSettings::kPreferredBufferSizeValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(L"256"), sizeof L"256");
        // Left out for ~0u, which keeps "no value stored" apart from a stored 0, although both
        // read as off.
        if (c.latency != ~0u)
            RegSetValueExW(key, DriverSettings::kReportPlayerLatencyValue, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&c.latency), sizeof c.latency);
        RegCloseKey(key);
        ASSERT_TRUE(DeleteFileW(LogPath().c_str()));
        // A new, empty file for each case, ready before the driver object is made: the settings
        // line is written at its creation, and the count below must not see the lines of other
        // cases.
        ASSERT_TRUE(TurnLogOn());
        {
            // Lives in a block of its own so that it is gone before the log is read.
            CDiagnosedASIODriver driver;
            long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
            EXPECT_EQ(driver.getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
            // 256 is stored and valid in one case; the stored 40 and the text "256" must both give
            // 512.
            EXPECT_EQ(preferred, c.type == REG_DWORD && c.size == 256 ? 256 : 512);
        }
        const std::vector<std::string> lines = EventLines(ReadWholeFile(LogPath()));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1)
            << "once at creation; the unchanged reading of getBufferSize adds none";
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, DriverSettings::kKey);
}

// Works with exact byte counts. The file is made just large enough that three lines fit, and then
// its size after each step tells whether anything was written.
TEST_F(DiagnosticsTest, TheFileStopsAtTenMegabytesWithALastLine)
{
    constexpr LONGLONG kLimit = CDiagnosticsLog::kSizeLimitBytes;
    const std::string full = CDiagnosticsLog::kFullLine;
    // The lines' lengths follow from this process's and thread's ids: the
    // room left is chosen from them so that three long lines fit, the
    // fourth does not, and after the last line there is still room for a
    // short line (which must not come).
    const size_t stamp = std::string("2026-12-23 16:08:19.123 ").size();
    const size_t prefix = stamp + ("[process " + std::to_string(GetCurrentProcessId()) + ", thread " +
                                   std::to_string(GetCurrentThreadId()) + "] ").size();
    const std::string padding(150, 'p');
    const size_t longLine = prefix + std::string("line 0 ").size() + padding.size() + 2;
    const size_t shortLine = prefix + 1 + 2;
    // Once the last line is written, this leaves another such length, a short line and 10 bytes. A
    // short line later on would therefore fit, and its absence shows that the log is closed for
    // good, not merely full.
    const size_t roomAfterThree = 2 * full.size() + shortLine + 10;
    // With P for the prefix and F for the last line, the room is 2F + P + 13 and a fourth long
    // line with F kept back needs P + 159 + F, so this holds while F is below 146.
    ASSERT_LT(roomAfterThree, longLine + full.size()) << "the fourth long line must not fit";
    const LONGLONG start = kLimit - static_cast<LONGLONG>(3 * longLine + roomAfterThree);
    ASSERT_TRUE(CreateEmptyFile(LogPath(), start));
    ASSERT_TRUE(CDiagnosticsLog::Instance().Refresh());
    const std::wstring widePadding(padding.begin(), padding.end());
    for (int i = 0; i < 5; ++i)
        CDiagnosticsLog::Instance().Write(L"line %d %s", {i, widePadding.c_str()});
    // The sum adds the last line at its bare length, so it is written without a stamp and brings
    // its own line end. EventLines would reject it, and this test reads the raw text.
    const LONGLONG size = FileSize(LogPath());
    EXPECT_EQ(size, start + static_cast<LONGLONG>(3 * longLine + full.size())) << "three lines and the last line";

    const std::string log = ReadWholeFile(LogPath());
    ASSERT_GE(log.size(), full.size());
    EXPECT_EQ(log.compare(log.size() - full.size(), full.size(), full), 0);
    // The first place it is found must also be the end of the file, which rules out a second copy
    // further up.
    EXPECT_EQ(log.find(full), log.size() - full.size()) << "the last line is written once";
    EXPECT_NE(log.find("line 2 "), std::string::npos);
    EXPECT_EQ(log.find("line 3 "), std::string::npos);

    // Later lines, of this or another process, add nothing, a short one
    // that would still fit included.
    ASSERT_TRUE(CDiagnosticsLog::Instance().Refresh());
    CDiagnosticsLog::Instance().Write(L"x");
    EXPECT_EQ(FileSize(LogPath()), size);

    // A file already past the limit is left as it is.
    ASSERT_TRUE(CreateEmptyFile(LogPath(), kLimit + 10));
    CDiagnosticsLog::Instance().Write(L"x");
    EXPECT_EQ(FileSize(LogPath()), kLimit + 10);
}

TEST_F(DiagnosticsTest, LinesAreUtf8AndLongOnesAreCut)
{
    ASSERT_TRUE(TurnLogOn());
    // The three characters take two, three and four bytes in UTF-8. The last is a pair of units in
    // UTF-16, and converting the units one by one would break it.
    CDiagnosticsLog::Instance().Write(L"folder %s", {L"C:\\M\u00fcsik\\\u58f0\\\U0001F3B5"});
    const std::vector<std::string> folderLines = EventLines(ReadWholeFile(LogPath()));
    ASSERT_EQ(folderLines.size(), 1u);
    // A hex escape takes in all hex digits that follow it. Here an s or a backslash comes next and
    // ends it; a letter from a to f would be swallowed.
    EXPECT_EQ(folderLines[0], "folder C:\\M\xc3\xbcsik\\\xe5\xa3\xb0\\\xf0\x9f\x8e\xb5");

    // Lines far longer than the limit, of characters of each UTF-8 length.
    // The cut falls wherever the time, process and thread put it; a lead of
    // 0 to 3 letters moves it over every unit and byte of a four-byte
    // character (a surrogate pair in the line's UTF-16).
    struct Case
    {
        const char* name;
        const wchar_t* lead;
        const wchar_t* character;
        const char* utf8;
    };
    const Case cases[] = {
        {"two-byte", L"", L"\u00e9", "\xc3\xa9"},
        {"three-byte", L"", L"\u58f0", "\xe5\xa3\xb0"},
        {"four-byte", L"", L"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
        {"four-byte after one letter", L"x", L"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
        {"four-byte after two letters", L"xx", L"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
        {"four-byte after three letters", L"xxx", L"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TurnLogOn());
        std::wstring text = c.lead;
        // Counts UTF-16 units, so the four-byte character adds two at a time and the text ends at
        // 5000 or 5001 units.
        while (text.size() < 5000)
            text += c.character;
        CDiagnosticsLog::Instance().Write(L"%s", {text.c_str()});
        const std::string log = ReadWholeFile(LogPath());
        // The limit covers the whole line as it stands in the file, with stamp, process, thread
        // and line end, because the file holds nothing else.
        EXPECT_LE(log.size(), static_cast<size_t>(CDiagnosticsLog::kMaxLineBytes));
        const std::vector<std::string> lines = EventLines(log);
        ASSERT_EQ(lines.size(), 1u);
        // The lead, then whole characters only: a cut pair or sequence
        // would leave a replacement character or a partial sequence.
        const std::string lead = standin::Narrow(c.lead);
        ASSERT_EQ(lines[0].compare(0, lead.size(), lead), 0) << lines[0];
        const std::string utf8 = c.utf8;
        size_t whole = 0;
        size_t at = lead.size();
        // When the position reaches the end of the line, compare finds nothing to match and
        // returns non-zero, so the loop also ends on a line made of whole characters.
        while (lines[0].compare(at, utf8.size(), utf8) == 0)
        {
            at += utf8.size();
            ++whole;
        }
        // The loop stops at the first bytes that are not a whole character. Stopping before the
        // end of the line means that the cut went through one.
        EXPECT_EQ(at, lines[0].size()) << "a character cut at byte " << at << " of " << lines[0].size();
        // Keeps the test from passing on a log that cuts far too early, for example one that
        // writes no more than the lead.
        EXPECT_GT(whole * utf8.size(), 600u) << "a long line keeps most of its length";
        DeleteFileW(LogPath().c_str());
    }
}
