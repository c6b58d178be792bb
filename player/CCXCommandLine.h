#pragma once
// Hands one command line to the running player, starting the player first
// when it is not running. Needs the tools module: without it nothing happens.
#include "foundation/VnString.h"

namespace command_line
{
inline constexpr wchar_t kPlayPrefix[] = L"/Play ";
inline constexpr wchar_t kPlayReplacePrefix[] = L"/PlayReplace ";
inline constexpr wchar_t kTreePathMarker[] = L"TREEPATH=";
// Command lines this long (or longer) are never passed as a program argument.
inline constexpr int kMaxArgumentLength = 1024;
inline constexpr int kCommandLockTimeoutMs = 10000;
inline constexpr double kPlayerStartWaitMs = 5000.0;
inline constexpr unsigned kPlayerStartPollMs = 20;
inline constexpr long long kPostingTimeoutMs = 10000;
inline constexpr unsigned kPostingRetryMs = 100;
} // namespace command_line

class CCXCommandLine
{
public:
    // True once the command lock was obtained, whatever became of the delivery;
    // false without the tools module or its product information, or when the
    // lock stays taken for 10 s.
    static bool Execute(VnString commandLine);
};
