#pragma once
// The musician's own settings of the driver: one set per user, shared by the
// 32-bit and the 64-bit driver (the user's Software key is the same in both
// registry views), under HKCU\Software\Vantor\Calyx 32 Driver. The control
// panel writes them; an administrator can set them with reg.exe as well.
// Nothing stored means the driver's built-in answers.
#include <windows.h>

#include "foundation/VnString.h"

struct DriverSettings
{
    static constexpr wchar_t kKey[] = L"Software\\Vantor\\Calyx 32 Driver";
    // REG_DWORD, 64 to 8192: the buffer size getBufferSize prefers.
    static constexpr wchar_t kPreferredBufferSizeValue[] = L"PreferredBufferSize";
    // REG_DWORD, 0 or absent: off. On: the output latency includes the
    // player's own target latency once a link has told it.
    static constexpr wchar_t kReportPlayerLatencyValue[] = L"ReportPlayerLatency";
    static constexpr long kDefaultPreferredBufferSize = 512;
    static constexpr long kLowestBufferSize = 64;
    static constexpr long kHighestBufferSize = 8192;

    // Why the preferred size is what it is.
    enum class SizeSource
    {
        stored,      // the stored value
        notStored,   // no value (or no key)
        outOfRange,  // a REG_DWORD outside 64 to 8192
        otherType,   // a value of another type or size
    };

    long preferredBufferSize = kDefaultPreferredBufferSize;
    SizeSource sizeSource = SizeSource::notStored;
    // The stored number when it was a REG_DWORD (also when out of range).
    DWORD storedSize = 0;
    bool reportPlayerLatency = false;

    // The user's settings as they are stored now.
    static DriverSettings Read();
    // Stores one value; the registry's error code (ERROR_SUCCESS when done).
    static LONG StorePreferredBufferSize(long frames);
    static LONG StoreReportPlayerLatency(bool on);

    // The log's account of the preferred size: which value was read and why
    // it is used ("512 frames (no PreferredBufferSize stored)").
    VnString SizeText() const;
    bool operator==(const DriverSettings& other) const;
};
