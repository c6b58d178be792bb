/*
 * Turns the argument list into a ParsedArguments record in one pass from left to right, each
 * switch taking its own value from the list. The first error ends the parse with `ok` still false
 * and a message in `error`; the fields set until then stay filled, so callers must look at `ok`
 * first. Rules that involve several switches are checked after the loop, which makes their order
 * on the command line irrelevant.
 */
#include "HostArguments.h"

#include <cerrno>
#include <cmath>
#include <cwchar>

namespace
{
// A whole decimal number in [low, high], nothing else in the text.
bool ParseWhole(const std::wstring& text, long long low, long long high, long long& value)
{
    // Twelve digits at most keep the sum below 10^12, so it cannot overflow a long long. Leading
    // zeros count towards the twelve.
    if (text.empty() || text.size() > 12)
        return false;
    long long result = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9')
            return false;
        result = result * 10 + (c - L'0');
    }
    if (result < low || result > high)
        return false;
    // Written only on success; a refused text leaves the caller's variable as it was.
    value = result;
    return true;
}

bool ParseSeconds(const std::wstring& text, double& value)
{
    // wcstod itself would accept a leading space or sign, so these are turned away first.
    if (text.empty() || text.size() > 32 || text[0] == L' ' || text[0] == L'-' || text[0] == L'+')
        return false;
    wchar_t* end = nullptr;
    errno = 0;
    const double result = std::wcstod(text.c_str(), &end);
    // The end check refuses trailing text, as in "10s". The isfinite check is needed for "nan",
    // which would pass both range comparisons.
    if (errno != 0 || end == nullptr || *end != L'\0' || !std::isfinite(result) || result <= 0.0
        || result > kMaxHostSeconds)
        return false;
    value = result;
    return true;
}
} // namespace

ParsedArguments ParseHostArguments(const std::vector<std::wstring>& args)
{
    ParsedArguments parsed;
    HostArguments& a = parsed.arguments;
    // Remembers that a switch was given that makes sense only with --seconds. "--rate 48000
    // --seconds 5" and the reverse order are both accepted.
    bool streamSwitch = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::wstring& arg = args[i];
        // Takes the next argument and moves `i` on, so the loop does not read it as a switch. The
        // value may look like one: "--driver --list" asks for a driver named "--list". An empty
        // value counts as missing.
        auto value = [&](std::wstring& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
            {
                parsed.error = arg + L" needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Returns the whole result, so a branch can report the error and leave the parser in one
        // statement.
        auto bad = [&](const std::wstring& text, const wchar_t* expected) {
            parsed.error = L"bad value for " + arg + L": \"" + text + L"\" (" + expected + L")";
            return parsed;
        };
        std::wstring text;
        long long number = 0;
        if (arg == L"--list")
        {
            a.listOnly = true;
        }
        else if (arg == L"--help" || arg == L"-h" || arg == L"/?")
        {
            // Does not end the parse: a wrong argument after it still makes the whole command line
            // fail.
            a.help = true;
        }
        else if (arg == L"--stop-player")
        {
            a.stopPlayer = true;
        }
        else if (arg == L"--driver")
        {
            if (!value(a.driverName))
                return parsed;
        }
        else if (arg == L"--seconds")
        {
            if (!value(text))
                return parsed;
            // The limits in these messages and in the usage text are typed by hand; change them
            // together with the constants in the header.
            if (!ParseSeconds(text, a.seconds))
                return bad(text, L"more than 0, at most 3600");
            a.stream = true;
        }
        else if (arg == L"--channels")
        {
            if (!value(text))
                return parsed;
            if (!ParseWhole(text, 1, kMaxHostChannels, number))
                return bad(text, L"1 to 64");
            // The range check comes before the cast, so the number fits even the 32-bit long of
            // Windows.
            a.channels = static_cast<long>(number);
            streamSwitch = true;
        }
        else if (arg == L"--buffer")
        {
            if (!value(text))
                return parsed;
            if (!ParseWhole(text, 1, kMaxHostBufferFrames, number))
                return bad(text, L"frames, 1 to 1048576");
            a.bufferFrames = static_cast<long>(number);
            streamSwitch = true;
        }
        else if (arg == L"--rate")
        {
            if (!value(text))
                return parsed;
            if (!ParseWhole(text, kMinHostRate, kMaxHostRate, number))
                return bad(text, L"whole Hz, 8000 to 384000");
            a.sampleRate = static_cast<unsigned long>(number);
            streamSwitch = true;
        }
        else if (arg == L"--time-info")
        {
            if (!value(text))
                return parsed;
            // Compared exactly, so "ON" is refused.
            if (text != L"on" && text != L"off")
                return bad(text, L"on or off");
            a.timeInfo = text == L"on";
            streamSwitch = true;
        }
        else if (arg == L"--compare-wav")
        {
            // Only an empty path is refused here; whether the file exists is not checked.
            if (!value(a.compareWav))
                return parsed;
            streamSwitch = true;
        }
        else if (arg == L"--compare-wav-dir")
        {
            if (!value(a.compareWavDir))
                return parsed;
            streamSwitch = true;
        }
        else
        {
            parsed.error = L"unknown argument: " + arg;
            return parsed;
        }
    }
    if (streamSwitch && !a.stream)
    {
        parsed.error = L"--channels, --buffer, --rate, --time-info and --compare-wav[-dir] "
                       L"need --seconds";
        return parsed;
    }
    if (a.stream && a.listOnly)
    {
        parsed.error = L"--list does not stream; leave out --seconds";
        return parsed;
    }
    // Empty means not given, which holds because `value` never accepts an empty text.
    if (!a.compareWav.empty() && !a.compareWavDir.empty())
    {
        parsed.error = L"give either --compare-wav or --compare-wav-dir";
        return parsed;
    }
    // The only place that sets `ok`, reached after every check has passed.
    parsed.ok = true;
    return parsed;
}

const char* HostUsage()
{
    // One string literal in static storage: the pointer stays valid and must not be freed.
    return "usage: asiohost [--list] [--driver NAME] [--seconds S [stream switches]] [--stop-player]\n"
           "  --list               only list the ASIO drivers registered under HKLM\\SOFTWARE\\ASIO\n"
           "  --driver NAME        the driver to open (default \"Vantor Calyx 32\"); its answers\n"
           "                       to every query are printed\n"
           "  --seconds S          then stream a test signal for S seconds (channel k: a sine of\n"
           "                       220 Hz x (k+1), -12 dBFS) and report on the callbacks\n"
           "stream switches:\n"
           "  --channels N         output channels 0 to N-1 (default 2)\n"
           "  --buffer FRAMES      buffer size (default: the driver's preferred size)\n"
           "  --rate HZ            set this rate first (canSampleRate, setSampleRate)\n"
           "  --time-info on|off   answer kAsioSupportsTimeInfo yes or no (default on)\n"
           "  --compare-wav FILE   compare FILE with everything that was sent, sample for sample\n"
           "  --compare-wav-dir DIR  the same with the newest stream-*.wav in DIR\n"
           "  --stop-player        at the end close the player (WM_CLOSE to its \"QDFrame\" window)\n"
           "                       and wait up to 10 s for it to end\n"
           "exit codes: 0 all well, 2 bad arguments, 3 no such driver, 4 the driver cannot be\n"
           "            created, 5 init failed, 6 the stream could not be set up or started,\n"
           "            7 a check of the report failed, 8 the player did not stop\n";
}
