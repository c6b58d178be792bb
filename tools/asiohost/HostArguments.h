#pragma once
// The host tool's command line.
#include <string>
#include <vector>

struct HostArguments
{
    bool listOnly = false;                        // --list: only list the drivers
    std::wstring driverName = L"Vantor Calyx 32"; // --driver NAME
    bool help = false;                            // --help

    // Streaming, when --seconds is given.
    bool stream = false;
    double seconds = 0.0;           // --seconds S
    long channels = 2;              // --channels N
    long bufferFrames = 0;          // --buffer FRAMES; 0: the driver's preferred size
    unsigned long sampleRate = 0;   // --rate HZ; 0: keep the driver's rate
    bool timeInfo = true;           // --time-info on|off
    std::wstring compareWav;        // --compare-wav FILE
    std::wstring compareWavDir;     // --compare-wav-dir DIR: its newest stream-*.wav

    bool stopPlayer = false;        // --stop-player: close the player at the end
};

struct ParsedArguments
{
    bool ok = false;
    std::wstring error; // why parsing failed
    HostArguments arguments;
};

// Limits of the values the tool accepts.
inline constexpr long kMaxHostChannels = 64;
inline constexpr long kMaxHostBufferFrames = 1 << 20;
// The rates are the driver's: whole Hz that the stream's format holds
// (1 to 2^23 - 1); the player may take fewer of them.
inline constexpr unsigned long kMinHostRate = 1;
inline constexpr unsigned long kMaxHostRate = 8388607;
inline constexpr double kMaxHostSeconds = 3600.0;

// `args` excludes the program name.
ParsedArguments ParseHostArguments(const std::vector<std::wstring>& args);

// Usage text for --help and for errors.
const char* HostUsage();

// What a double-click on the program shows: how to run it from a command
// prompt, with a whole command line naming `programPath` in quotes.
std::wstring HowToRunText(const std::wstring& programPath);
