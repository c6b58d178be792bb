#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace refplayer
{
// The three messages a client expects a reply to.
enum class ReplyKind
{
    Start = 0, // "strt"
    Format,    // "fmt1"
    Data,      // "data"
};
inline constexpr size_t kReplyKindCount = 3;

// How the replies to one kind of message misbehave (fault tests).
struct ReplyFault
{
    bool garbage = false;       // non-XML bytes instead of the reply
    bool missing = false;       // never answered
    bool missingOnce = false;   // the first of the player's (over all clients) never answered
    uint32_t oversizeBytes = 0; // a valid reply padded to this many bytes (0 = off)
    int delayMs = -1;           // answered this long after the message arrived (-1 = off)
};

struct PlayerOptions
{
    std::wstring logPath;          // empty: log to standard output only
    std::wstring wavDir;           // where captures go; empty: none are written
    bool writeWav = false;         // on with --wav-dir, off again with --no-wav (the last one counts)
    uint32_t targetLatencyMs = 50; // the queue bound of the playback clock, sent as "TargetLatencyMS"
    double zone = 0.0;             // sent as "Zone"
    bool immediate = false;        // answer "data" at once instead of pacing
    bool rejectFormat = false;
    int startVersion = 2;          // "Version" in the reply to "strt"
    std::array<ReplyFault, kReplyKindCount> faults{};
    uint32_t exitAfterBlocks = 0;  // 0 = never
    uint32_t lateDataBlock = 0;    // data block of a session answered late (0 = off)
    uint32_t lateDataMs = 0;       // ... this long after it arrived
    int rejectFormatAfter = -1;    // fmt1 messages of a session taken before every later one is refused (-1 = off)
    int stopReadingAfter = -1;     // data blocks of a session read before it reads nothing more (-1 = off)
    uint32_t extraDataReply = 0;   // data block of a session answered twice (0 = off)
    uint32_t pipeBufferBytes = 64 * 1024; // each pipe instance's buffer, each way
    bool bytePipe = false;
    uint32_t pipeDelayMs = 0;
    uint32_t startupDelayMs = 0;
    int64_t exitAfterMs = -1;      // -1 = run until closed
    std::wstring quitEvent;        // named event that ends the player when set
    bool besidePlayer = false;     // start even while another player's window exists
    bool help = false;

    // A command line the player was started with ("/PlayReplace x", ...).
    std::wstring startCommand;
};

// Environment variable whose value is parsed as switches before the command
// line: the driver starts the player without arguments, so tests that let the
// driver start it set their switches here.
inline constexpr wchar_t kOptionsEnvironmentVariable[] = L"VN_REFPLAYER_ARGS";

// Parses switches; false with a message in `error` for an unknown switch or a bad value.
bool ParseSwitches(const std::vector<std::wstring>& args, PlayerOptions& options, std::wstring& error);
// Parses the whole process command line (and the environment variable above).
// A command line whose first argument begins with a single '/' is a player
// command, taken whole as `startCommand`; switches then come only from the
// environment.
bool ParseProcessCommandLine(const wchar_t* commandLine, const wchar_t* environmentValue,
                             PlayerOptions& options, std::wstring& error);

const char* UsageText();
} // namespace refplayer
