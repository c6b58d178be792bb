#pragma once
// The log routine. Every log line of the system goes to the tools module's
// logger and nowhere else; while the module is not loaded (always so inside
// an ASIO host) nothing is written.
#include <initializer_list>

#include "foundation/FormatArg.h"

// The logger always receives this many argument records; unused ones have type 0.
inline constexpr int kLogArgumentCount = 20;

// Level of every line the system writes.
inline constexpr int kLogLevel = 1;

// Writes one line under `category` (the class-and-operation text, e.g.
// "VnThread::Stop"); `pattern` is filled from `args` by the logger. At most
// kLogArgumentCount arguments are passed on.
void LogMessage(const wchar_t* category, const wchar_t* pattern, std::initializer_list<FormatArg> args = {});
