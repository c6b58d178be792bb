#pragma once
// The driver's control panel: a modal dialog, from the driver's own
// resources, where the musician picks the preferred buffer size, turns the
// diagnostics log on or off and the player's latency in the reported
// latency, and sees where the player is started from and the driver's
// version. The dialog only shows and collects: the driver applies the
// choice once it has closed.
#include <windows.h>

#include <cstdint>

#include "foundation/VnString.h"

struct PanelFacts
{
    uint32_t sampleRate = 44100;
    long bufferSize = 512;           // the preferred size now
    bool reportPlayerLatency = false;
    bool logOn = false;
    VnString logPath;                // where the log file is or would be; empty: nowhere
    VnString playerFolder;           // where the player is started from; empty: none known
    bool playerRunning = false;
    VnString version;                // "Version 1.2.0.0, 32-bit driver"
};

struct PanelChoice
{
    long bufferSize = 512;
    bool reportPlayerLatency = false;
    bool logOn = false;
};

enum class PanelResult
{
    ok,
    cancelled,
    notShown, // the dialog could not be made (its resource, or the system refused)
};

// The buffer sizes the list offers; the current one is added when it is
// another.
inline constexpr long kPanelBufferSizes[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192};

// Shows the dialog modally, owned by `owner` (or by nobody), in its own
// modal loop: the calling thread needs no message loop of its own. `choice`
// is filled when the result is ok.
PanelResult ShowControlPanel(HWND owner, const PanelFacts& facts, PanelChoice& choice);

// A list entry: "256 frames (5.8 ms)", the time at `rate` with one decimal
// and a point whatever the locale.
VnString BufferSizeText(long frames, uint32_t rate);
