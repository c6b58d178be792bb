/*
 * Turns the command line's words into a HostArguments and supplies the texts the tool shows about
 * itself. ParseHostArguments walks the words once from left to right, storing each switch as it is
 * met, and checks combinations only after the loop, so switches may come in any order. The number
 * parsers write their output only on success. The ok flag is set on the last path alone, so every
 * earlier return carries an error text beside partly filled arguments.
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
    // Twelve digits stay below 10^12, so the sum below cannot overflow a long long. Leading zeros
    // count too: "0000000000064" has 13 characters and is refused although 64 may be in range.
    if (text.empty() || text.size() > 12)
        return false;
    long long result = 0;
    for (wchar_t c : text)
    {
        // Signs, spaces and decimal points fail here as well, so "48000.0" is refused rather than
        // cut short.
        if (c < L'0' || c > L'9')
            return false;
        result = result * 10 + (c - L'0');
    }
    if (result < low || result > high)
        return false;
    value = result;
    return true;
}

bool ParseSeconds(const std::wstring& text, double& value)
{
    // wcstod would itself skip a leading space and accept a sign, so these are turned away before
    // it runs.
    if (text.empty() || text.size() > 32 || text[0] == L' ' || text[0] == L'-' || text[0] == L'+')
        return false;
    wchar_t* end = nullptr;
    // wcstod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double result = std::wcstod(text.c_str(), &end);
    // The end check refuses trailing text such as "5s". wcstod also reads "nan" and "inf"; a NaN
    // would pass both comparisons, so isfinite has to catch it. Exactly 3600 is accepted.
    if (errno != 0 || end == nullptr || *end != L'\0' || !std::isfinite(result) || result <= 0.0
        || result > kMaxHostSeconds)
        return false;
    value = result;
    return true;
}
} // namespace

// A repeated switch overwrites the earlier value: "--channels 2 --channels 8" gives 8. --help does
// not end the parsing, so an unknown word after it is still an error. An empty list succeeds with
// the defaults.
ParsedArguments ParseHostArguments(const std::vector<std::wstring>& args)
{
    ParsedArguments parsed;
    HostArguments& a = parsed.arguments;
    // Remembers that a switch was seen which has meaning only while streaming; it is weighed
    // against a.stream after the loop.
    bool streamSwitch = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        // Bound before value() moves i on, so error texts name the switch and not the word after
        // it.
        const std::wstring& arg = args[i];
        // Takes the next word and steps i past it, so the loop does not read it as a switch. The
        // word is taken whatever it looks like: "--driver --list" asks for a driver called
        // "--list".
        auto value = [&](std::wstring& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
            {
                parsed.error = arg + L" needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Returns a copy of parsed with ok still false, which lets a branch fail in one return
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
            // The limits in these texts, and in HostUsage, are written out by hand; a changed
            // constant in the header must be repeated in both.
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
                return bad(text, L"whole Hz, 1 to 8388607");
            a.sampleRate = static_cast<unsigned long>(number);
            streamSwitch = true;
        }
        else if (arg == L"--time-info")
        {
            if (!value(text))
                return parsed;
            // The comparison is exact, so "ON" is refused.
            if (text != L"on" && text != L"off")
                return bad(text, L"on or off");
            a.timeInfo = text == L"on";
            streamSwitch = true;
        }
        else if (arg == L"--compare-wav")
        {
            // value() refuses an empty word, so an empty compareWav or compareWavDir reliably
            // means that the switch was not given.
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
    // Runs after the check above, so "--list --channels 4" is told that --seconds is needed, and
    // only "--list --seconds 5" gets this message.
    if (a.stream && a.listOnly)
    {
        parsed.error = L"--list does not stream; leave out --seconds";
        return parsed;
    }
    if (!a.compareWav.empty() && !a.compareWavDir.empty())
    {
        parsed.error = L"give either --compare-wav or --compare-wav-dir";
        return parsed;
    }
    parsed.ok = true;
    return parsed;
}

// The product's home page, a setting of the build (VN_HOMEPAGE_URL).
#ifndef VN_HOMEPAGE_URL
#error "the build passes VN_HOMEPAGE_URL, the product's home page"
#endif

// VN_HOMEPAGE_URL is joined to its neighbours as a string literal, so it must be a narrow literal
// and not a variable. The result has static storage and is not to be freed.
const char* HostUsage()
{
    // Switches at two spaces, their words in one column below each other.
    return "asiohost checks an ASIO driver the way an audio program uses it: it lists the\n"
           "drivers, opens one, prints its answers and, with --seconds, plays a test sound\n"
           "through it and reports how well that went.\n"
           "\n"
           "usage: asiohost [--list] [--driver NAME] [--seconds S [sound switches]]\n"
           "                [--stop-player]\n"
           "  --list               only list the ASIO drivers that programs of this tool's\n"
           "                       bitness see (the list says which: asiohost.exe lists\n"
           "                       those of 32-bit programs, asiohost64.exe of 64-bit ones)\n"
           "  --driver NAME        the driver to open (default \"Vantor Calyx 32\");\n"
           "                       everything it answers is printed\n"
           "  --seconds S          then play a test sound for S seconds (at most 3600;\n"
           "                       channel k plays a tone of 220 Hz x (k+1), 12 dB below\n"
           "                       full scale) and report on the timing of the driver's\n"
           "                       calls\n"
           "  --stop-player        at the end close the player and wait up to 10 s for it\n"
           "                       to end\n"
           "sound switches (only with --seconds):\n"
           "  --channels N         play on outputs 1 to N (1 to 64, default 2)\n"
           "  --buffer FRAMES      the buffer size in frames (default: the size the driver\n"
           "                       prefers)\n"
           "  --rate HZ            ask the driver for this sample rate first: whole Hz,\n"
           "                       1 to 8388607, as the driver takes them (the player may\n"
           "                       take fewer)\n"
           "  --time-info on|off   whether this program takes the driver's time info with\n"
           "                       each buffer, as most audio programs do (default on)\n"
           "  --compare-wav FILE   check that FILE holds exactly the sound that was sent\n"
           "  --compare-wav-dir DIR\n"
           "                       the same with the newest stream-*.wav in DIR (the test\n"
           "                       player saves there when started with --wav-dir DIR)\n"
           "\n"
           "example (the quotes are needed because the path has spaces):\n"
           "  \"C:\\Program Files (x86)\\Calyx 32\\Drivers\\Tools\\asiohost.exe\" --seconds 5\n"
           "\n"
           "exit codes:\n"
           "  0                    all well\n"
           "  2                    bad arguments\n"
           "  3                    no such driver\n"
           "  4                    the driver cannot be created\n"
           "  5                    the driver did not start up\n"
           "  6                    the sound could not be set up or started\n"
           "  7                    a check of the report failed\n"
           "  8                    the player did not stop\n"
           "\n"
           "releases, help and problem reports: " VN_HOMEPAGE_URL "\n";
}

// The quotes keep a path with spaces one word when pasted: C:\My Tools\asiohost.exe becomes "C:\My
// Tools\asiohost.exe" --seconds 5.
std::wstring HowToRunText(const std::wstring& programPath)
{
    const std::wstring quoted = L"\"" + programPath + L"\"";
    return L"asiohost checks the ASIO driver \"Vantor Calyx 32\". It is a program for the\n"
           L"command prompt: it prints a report there and ends, so a double-click shows only\n"
           L"this.\n"
           L"\n"
           L"To run it:\n"
           L"  1. Open a command prompt: press Windows+R, type cmd and press Enter.\n"
           L"  2. Paste this line (with its quotes) and press Enter:\n"
           L"\n"
           L"  " + quoted + L" --seconds 5\n"
           L"\n"
           L"     It plays a test sound for 5 seconds through the driver and reports.\n"
           L"  Other switches: --list lists the drivers, --help explains every switch.\n"
           L"\n"
           L"Press any key to close this window.\n";
}
