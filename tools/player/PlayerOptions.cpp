#include "tools/player/PlayerOptions.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <limits>

namespace refplayer
{
namespace
{
// One hour in milliseconds; --exit-after-ms allows 24 times as much.
constexpr uint32_t kMaxDelayMs = 3600 * 1000;
constexpr uint32_t kMaxOversizeBytes = 16 * 1024 * 1024;

// Accepts plain decimal digits and nothing else: no sign, no blanks, no hex. The output is written
// on success alone, so a caller's default survives a bad text.
bool ParseUnsigned(const std::wstring& text, uint64_t limit, uint64_t& value)
{
    // Twelve digits give at most 999999999999, so the sum below cannot overflow 64 bits and the
    // limit can be checked once at the end. Leading zeros count towards the twelve.
    if (text.empty() || text.size() > 12)
        return false;
    uint64_t result = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9')
            return false;
        result = result * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (result > limit)
        return false;
    value = result;
    return true;
}

// One leading minus is allowed, and the rest must satisfy ParseUnsigned, so "-", "+5" and "--5"
// all fail.
bool ParseSigned(const std::wstring& text, int64_t low, int64_t high, int64_t& value)
{
    bool negative = !text.empty() && text[0] == L'-';
    uint64_t magnitude = 0;
    // The bound of 2^40 fits a signed 64-bit value, so the negation below cannot overflow. The
    // sign is applied before the range check, which lets "-2147483648" pass as the lowest int
    // although its magnitude is above the highest one.
    if (!ParseUnsigned(negative ? text.substr(1) : text, static_cast<uint64_t>(1) << 40, magnitude))
        return false;
    int64_t result = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (result < low || result > high)
        return false;
    value = result;
    return true;
}

bool ParseNumber(const std::wstring& text, double& value)
{
    if (text.empty() || text.size() > 32)
        return false;
    wchar_t* end = nullptr;
    double result = std::wcstod(text.c_str(), &end);
    // The whole text must be used up, so "1.5x" fails at the x. The comparison of the result with
    // itself is false for NaN alone, which the two range checks would let through; infinities fail
    // the range.
    if (end == nullptr || *end != L'\0' || result != result || result > 1e9 || result < -1e9)
        return false;
    value = result;
    return true;
}

// The names are matched exactly, lower case included. On failure the output keeps its old value.
bool ParseKind(const std::wstring& text, ReplyKind& kind)
{
    if (text == L"strt")
        kind = ReplyKind::Start;
    else if (text == L"fmt1")
        kind = ReplyKind::Format;
    else if (text == L"data")
        kind = ReplyKind::Data;
    else
        return false;
    return true;
}

// "MSG" or "MSG:NUMBER"; the number part is optional only when `numberRequired` is false.
bool ParseKindAndNumber(const std::wstring& text, bool numberRequired, uint64_t limit, ReplyKind& kind,
                        bool& hasNumber, uint64_t& number)
{
    size_t colon = text.find(L':');
    hasNumber = colon != std::wstring::npos;
    // Without a colon the length is npos, and substr then returns the whole text.
    if (!ParseKind(text.substr(0, colon), kind))
        return false;
    if (!hasNumber)
        return !numberRequired;
    // Once a colon is there, a number must follow: "data:" fails even where the number is
    // optional. With "data:250" the kind is Data and the number 250.
    return ParseUnsigned(text.substr(colon + 1), limit, number);
}

// Splits a text by the usual quoting rules of Windows programs. A null text, or a failure of the
// system call, gives an empty list, the same as a text without arguments.
std::vector<std::wstring> SplitArguments(const wchar_t* text)
{
    std::vector<std::wstring> out;
    if (text == nullptr)
        return out;
    // CommandLineToArgvW treats its first word as a program name with its
    // own rules; a placeholder keeps the real arguments under the normal rules.
    std::wstring line = L"x ";
    line += text;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    if (argv == nullptr)
        return out;
    // Starts at 1 to leave out the placeholder.
    for (int i = 1; i < count; ++i)
        out.emplace_back(argv[i]);
    // The strings live in the same allocation as the pointer array, so one call frees everything.
    LocalFree(argv);
    return out;
}

// The text after the program name of a process command line.
const wchar_t* SkipProgramName(const wchar_t* line)
{
    // In the program name a quote simply ends the name and a backslash has no special meaning. For
    // "C:\a b\p.exe" in quotes, followed by two blanks and --help, the result points at --help. It
    // points into the given line, so it is valid as long as that line is.
    if (*line == L'"')
    {
        ++line;
        while (*line != L'\0' && *line != L'"')
            ++line;
        if (*line == L'"')
            ++line;
    }
    else
    {
        while (*line != L'\0' && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}
} // namespace

bool ParseSwitches(const std::vector<std::wstring>& args, PlayerOptions& options, std::wstring& error)
{
    for (size_t i = 0; i < args.size(); ++i)
    {
        std::wstring name = args[i];
        std::wstring value;
        bool hasInlineValue = false;
        size_t equals = name.find(L'=');
        if (name.rfind(L"--", 0) == 0 && equals != std::wstring::npos)
        {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasInlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasInlineValue)
                return true;
            if (i + 1 >= args.size())
            {
                error = L"missing value for " + name;
                return false;
            }
            value = args[++i];
            return true;
        };
        auto bad = [&]() {
            error = L"bad value for " + name + L": " + value;
            return false;
        };
        auto flag = [&](bool& target) {
            if (hasInlineValue)
            {
                error = name + L" takes no value";
                return false;
            }
            target = true;
            return true;
        };
        uint64_t number = 0;
        int64_t signedNumber = 0;

        if (name == L"--help" || name == L"-h" || name == L"/?")
        {
            options.help = true;
        }
        else if (name == L"--log")
        {
            if (!takeValue())
                return false;
            if (value.empty())
                return bad();
            options.logPath = value;
        }
        else if (name == L"--wav-dir")
        {
            if (!takeValue())
                return false;
            if (value.empty())
                return bad();
            options.wavDir = value;
            options.writeWav = true;
        }
        else if (name == L"--no-wav")
        {
            bool off = false;
            if (!flag(off))
                return false;
            options.writeWav = false;
        }
        else if (name == L"--latency-ms")
        {
            if (!takeValue())
                return false;
            if (!ParseUnsigned(value, 10000, number))
                return bad();
            options.targetLatencyMs = static_cast<uint32_t>(number);
        }
        else if (name == L"--zone")
        {
            if (!takeValue())
                return false;
            if (!ParseNumber(value, options.zone))
                return bad();
        }
        else if (name == L"--immediate")
        {
            if (!flag(options.immediate))
                return false;
        }
        else if (name == L"--reject-format")
        {
            if (!flag(options.rejectFormat))
                return false;
        }
        else if (name == L"--strt-version")
        {
            if (!takeValue())
                return false;
            if (!ParseSigned(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                             signedNumber))
                return bad();
            options.startVersion = static_cast<int>(signedNumber);
        }
        else if (name == L"--garbage-reply" || name == L"--no-reply")
        {
            if (!takeValue())
                return false;
            ReplyKind kind;
            if (!ParseKind(value, kind))
                return bad();
            ReplyFault& fault = options.faults[static_cast<size_t>(kind)];
            (name == L"--garbage-reply" ? fault.garbage : fault.missing) = true;
        }
        else if (name == L"--no-reply-once")
        {
            if (!takeValue())
                return false;
            ReplyKind kind;
            if (!ParseKind(value, kind))
                return bad();
            options.faults[static_cast<size_t>(kind)].missingOnce = true;
        }
        else if (name == L"--oversized-reply")
        {
            if (!takeValue())
                return false;
            ReplyKind kind;
            bool hasNumber = false;
            if (!ParseKindAndNumber(value, false, kMaxOversizeBytes, kind, hasNumber, number))
                return bad();
            options.faults[static_cast<size_t>(kind)].oversizeBytes =
                hasNumber ? static_cast<uint32_t>(number) : 20000u;
        }
        else if (name == L"--delay-reply")
        {
            if (!takeValue())
                return false;
            ReplyKind kind;
            bool hasNumber = false;
            if (!ParseKindAndNumber(value, true, kMaxDelayMs, kind, hasNumber, number))
                return bad();
            options.faults[static_cast<size_t>(kind)].delayMs = static_cast<int>(number);
        }
        else if (name == L"--late-data-reply")
        {
            // N:MS
            if (!takeValue())
                return false;
            const size_t colon = value.find(L':');
            uint64_t block = 0;
            if (colon == std::wstring::npos || !ParseUnsigned(value.substr(0, colon), 0xFFFFFFFFu, block) ||
                block == 0 || !ParseUnsigned(value.substr(colon + 1), kMaxDelayMs, number))
                return bad();
            options.lateDataBlock = static_cast<uint32_t>(block);
            options.lateDataMs = static_cast<uint32_t>(number);
        }
        else if (name == L"--reject-format-after" || name == L"--stop-reading-after")
        {
            if (!takeValue())
                return false;
            if (!ParseUnsigned(value, 0x7FFFFFFF, number))
                return bad();
            (name == L"--reject-format-after" ? options.rejectFormatAfter : options.stopReadingAfter) =
                static_cast<int>(number);
        }
        else if (name == L"--extra-data-reply" || name == L"--pipe-buffer")
        {
            if (!takeValue())
                return false;
            const bool block = name == L"--extra-data-reply";
            if (!ParseUnsigned(value, block ? 0xFFFFFFFFu : kMaxOversizeBytes, number) || (block && number == 0))
                return bad();
            (block ? options.extraDataReply : options.pipeBufferBytes) = static_cast<uint32_t>(number);
        }
        else if (name == L"--exit-after-blocks")
        {
            if (!takeValue())
                return false;
            if (!ParseUnsigned(value, 0xFFFFFFFFu, number) || number == 0)
                return bad();
            options.exitAfterBlocks = static_cast<uint32_t>(number);
        }
        else if (name == L"--beside-player")
        {
            if (!flag(options.besidePlayer))
                return false;
        }
        else if (name == L"--byte-pipe")
        {
            if (!flag(options.bytePipe))
                return false;
        }
        else if (name == L"--pipe-delay-ms" || name == L"--startup-delay-ms")
        {
            if (!takeValue())
                return false;
            if (!ParseUnsigned(value, kMaxDelayMs, number))
                return bad();
            (name == L"--pipe-delay-ms" ? options.pipeDelayMs : options.startupDelayMs) =
                static_cast<uint32_t>(number);
        }
        else if (name == L"--exit-after-ms")
        {
            if (!takeValue())
                return false;
            if (!ParseUnsigned(value, static_cast<uint64_t>(kMaxDelayMs) * 24, number))
                return bad();
            options.exitAfterMs = static_cast<int64_t>(number);
        }
        else if (name == L"--quit-event")
        {
            if (!takeValue())
                return false;
            if (value.empty() || value.size() > MAX_PATH)
                return bad();
            options.quitEvent = value;
        }
        else
        {
            error = L"unknown switch: " + args[i];
            return false;
        }
    }
    return true;
}

// Returns false with an error text when either source has a bad switch. A null or empty
// environment value is skipped, and a null command line counts as an empty one.
bool ParseProcessCommandLine(const wchar_t* commandLine, const wchar_t* environmentValue,
                             PlayerOptions& options, std::wstring& error)
{
    if (environmentValue != nullptr && *environmentValue != L'\0')
    {
        if (!ParseSwitches(SplitArguments(environmentValue), options, error))
        {
            // The prefix tells the user that the bad switch came from the environment and not from
            // the command line.
            error = std::wstring(kOptionsEnvironmentVariable) + L": " + error;
            return false;
        }
    }
    const wchar_t* tail = SkipProgramName(commandLine != nullptr ? commandLine : L"");
    // "/?" asks for help and goes to the switch parser. Any other leading slash makes the rest of
    // the line the start command, with its quotes and inner blanks untouched; switches can then
    // come from the environment alone.
    if (tail[0] == L'/' && tail[1] != L'?')
    {
        options.startCommand = tail;
        // Drops trailing blanks and tabs, so "/PlayReplace x  " is kept as "/PlayReplace x".
        while (!options.startCommand.empty() &&
               (options.startCommand.back() == L' ' || options.startCommand.back() == L'\t'))
            options.startCommand.pop_back();
        return true;
    }
    return ParseSwitches(SplitArguments(tail), options, error);
}

const char* UsageText()
{
    return "Calyx 32.exe - reference media player (audio input server and command channel)\r\n"
           "\r\n"
           "Usage: \"Calyx 32.exe\" [switches]\r\n"
           "       \"Calyx 32.exe\" /<command line>      (e.g. /PlayReplace x: logged, then run)\r\n"
           "\r\n"
           "Switches (also read from the environment variable VN_REFPLAYER_ARGS, before the\r\n"
           "command line; a value may follow as the next argument or after '='):\r\n"
           "  --log FILE               write the event log to FILE (replaced at start)\r\n"
           "  --wav-dir DIR            save each stream as DIR\\stream-<client>-<capture>.wav (the\r\n"
           "                           folder is made when missing). Without it nothing is saved:\r\n"
           "                           the player writes no file but its --log. A stereo stream\r\n"
           "                           takes about 21 MB a minute at 44100 Hz.\r\n"
           "                           <client> counts connections from 1, <capture> each client's\r\n"
           "                           files from 1 (one per accepted fmt1, and one more when data\r\n"
           "                           follows /CXWS/v1/Playback/Stop); a file of the same name is\r\n"
           "                           replaced, so give every player its own folder. Each block is\r\n"
           "                           on disk, with the sizes up to date, before it is answered.\r\n"
           "  --no-wav                 save no WAV files (the default; undoes an earlier --wav-dir)\r\n"
           "  --latency-ms N           target latency: queue bound and \"TargetLatencyMS\" (default 50)\r\n"
           "  --zone X                 \"Zone\" in the reply to strt (default 0)\r\n"
           "  --immediate              answer every data block at once (no playback clock)\r\n"
           "  --exit-after-ms N        quit after N ms (WAV files are finalised)\r\n"
           "  --quit-event NAME        quit when the named event NAME is set\r\n"
           "Misbehaving modes (MSG is strt, fmt1 or data; switches may be repeated):\r\n"
           "  --reject-format          answer every fmt1 with Result 0\r\n"
           "  --strt-version N         send Version N in the reply to strt (default 2)\r\n"
           "  --garbage-reply MSG      answer MSG with non-XML bytes\r\n"
           "  --oversized-reply MSG[:BYTES]  answer MSG with a valid reply padded to BYTES bytes\r\n"
           "                           (default 20000; never smaller than the reply plus its padding item)\r\n"
           "  --no-reply MSG           never answer MSG (later messages are still read)\r\n"
           "  --beside-player          start even while another player's window exists (a second\r\n"
           "                           window of the class, for the driver's window search)\r\n"
           "  --no-reply-once MSG      never answer the first MSG of the player, whichever client\r\n"
           "                           sends it; every later one is answered\r\n"
           "  --delay-reply MSG:MS     answer MSG MS milliseconds after it arrived (data: instead of\r\n"
           "                           the playback clock)\r\n"
           "  --late-data-reply N:MS   answer a session's N-th data block MS milliseconds after it\r\n"
           "                           arrived (the other blocks as usual)\r\n"
           "  --reject-format-after N  take a session's first N fmt1 messages, answer later ones with\r\n"
           "                           Result 0\r\n"
           "  --stop-reading-after N   after a session's N-th data block (0: after its first fmt1) read\r\n"
           "                           nothing more from it; the pipe stays open until the player quits\r\n"
           "  --extra-data-reply N     answer a session's N-th data block twice: the second reply is\r\n"
           "                           one the client did not ask for\r\n"
           "  --pipe-buffer N          create each pipe instance with N bytes of buffer each way\r\n"
           "                           (default 65536; 0: a write waits until the other end reads it)\r\n"
           "  --exit-after-blocks N    after answering the N-th data block (of all clients) the player\r\n"
           "                           finalises its WAV files and exits with code 3\r\n"
           "  --byte-pipe              create the pipe as a byte-type pipe\r\n"
           "  --pipe-delay-ms N        create the pipe N ms after the window\r\n"
           "  --startup-delay-ms N     wait N ms before the window is created\r\n"
           "  --help                   print this text\r\n"
           "\r\n"
           "Exit codes: 0 closed normally, 1 bad switch, 2 another player is running,\r\n"
           "            3 exit after blocks, 4 start-up failure.\r\n"
           "\r\n"
           "Log lines: \"<seconds since start> <event>\", for example\r\n"
           "  started pid=<pid>\r\n"
           "  wav: saving each stream in <folder>   or   wav: off, no stream is saved (...)\r\n"
           "  window: hwnd=0x<hex> class=QDFrame\r\n"
           "  channel: ready name=<mapping name>\r\n"
           "  pipe: listening name=<pipe name> type=message|byte\r\n"
           "  client <c>: connected pid=<client pid>\r\n"
           "  client <c>: strt version=<v> flag=<f> -> result=<r>\r\n"
           "  client <c>: fmt1 rate=<r> bits=<b> channels=<n> reserved=<x> -> result=<r>\r\n"
           "  wav: open client=<c> capture=<k> path=<path>\r\n"
           "  client <c>: data first block of capture <k> frames=<f>\r\n"
           "  wav: closed client=<c> capture=<k> frames=<f> blocks=<b> path=<path>\r\n"
           "  client <c>: unasked reply after data block <n>\r\n"
           "  client <c>: stop\r\n"
           "  client <c>: closed blocks=<total data blocks>\r\n"
           "  client <c>: error: <what> -> result=0\r\n"
           "  argument: <command line the player was started with>\r\n"
           "  command: <command line received on the command channel; logged after the pipe\r\n"
           "           messages its sender wrote before it>\r\n"
           "  pmd: deleted <path>\r\n"
           "  capture: stopped files=<n>\r\n"
           "  quit: <reason>\r\n"
           "  exit: code=<n>\r\n";
}
} // namespace refplayer
