#pragma once
// Starting another program through the Windows shell, without waiting for it.
#include <cstdint>

#include "foundation/VnString.h"

class VnStringArray;

// The launch options every caller passes. The launch does not read them; they
// are kept as the record the call sites fix.
struct LaunchOptions
{
    int32_t values[12];

    static constexpr LaunchOptions Default() { return {{1, 0, 0, 0, 0x20, 0, -1, 0, 0, 0, 0, 1}}; }
};

// Starts the program at `path` with the arguments joined by
// single spaces (no quoting is added) as its parameter text. True when the
// shell reports that it started; the program's own success is not observed,
// and no handle to it is kept. Only a full path (drive or network) is
// started: any other name would make the shell search the working folder
// and the search path, so it gives false with nothing started.
// `systemError` (may be null) receives the system's error code of a launch
// that failed (ERROR_BAD_PATHNAME for a name that is not a full path), 0
// for one that started.
bool RunProgram(const VnString& path, const VnStringArray* arguments, const LaunchOptions& options,
                unsigned long* systemError = nullptr);
