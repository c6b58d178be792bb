/*
 * Loads the user's driver settings from the registry, stores them one value at a time and words
 * the log's account of the buffer size. Read starts from the built-in defaults and replaces them
 * only with usable numbers, so a missing key or a bad value still gives a complete set. It notes
 * in sizeSource how the size was settled, and SizeText words that without reading the registry
 * again. A stored value reaches a DriverSettings object only through a later Read.
 */
#include "driver/DriverSettings.h"

#include "foundation/VnRegistryKey.h"

namespace
{
// One REG_DWORD of the settings key; false when it is absent or not a
// four-byte REG_DWORD (`otherType` then says whether something else is there).
bool ReadNumber(HKEY key, const wchar_t* name, DWORD& value, bool& otherType)
{
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    DWORD read = 0;
    const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &bytes);
    otherType = false;
    if (result == ERROR_FILE_NOT_FOUND)
        return false;
    // A value longer than four bytes fails with ERROR_MORE_DATA and so counts as another type, as
    // does any other failed read; `value` keeps what the caller put there.
    if (result != ERROR_SUCCESS || type != REG_DWORD || bytes != sizeof(DWORD))
    {
        otherType = true;
        return false;
    }
    value = read;
    return true;
}

// Creates the key when it is not there yet, so the first store needs no setup.
LONG StoreNumber(const wchar_t* name, DWORD value)
{
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, DriverSettings::kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    result = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return result;
}
} // namespace

DriverSettings DriverSettings::Read()
{
    DriverSettings settings;
    VnRegistryKey opened;
    if (!opened.Open(HKEY_CURRENT_USER, kKey, KEY_QUERY_VALUE))
        return settings;
    const HKEY key = opened.GetHandle();
    DWORD size = 0;
    bool otherType = false;
    if (ReadNumber(key, kPreferredBufferSizeValue, size, otherType))
    {
        // Kept before the range check, so that SizeText can name a rejected number: a stored 16
        // leaves the preferred size at 512 and storedSize at 16.
        settings.storedSize = size;
        if (size >= static_cast<DWORD>(kLowestBufferSize) && size <= static_cast<DWORD>(kHighestBufferSize))
        {
            settings.preferredBufferSize = static_cast<long>(size);
            settings.sizeSource = SizeSource::stored;
        }
        else
        {
            settings.sizeSource = SizeSource::outOfRange;
        }
    }
    else if (otherType)
    {
        settings.sizeSource = SizeSource::otherType;
    }
    DWORD latency = 0;
    // Any nonzero number means on; an absent or mistyped value leaves it off, and otherType is not
    // looked at here.
    if (ReadNumber(key, kReportPlayerLatencyValue, latency, otherType))
        settings.reportPlayerLatency = latency != 0;
    return settings;
}

LONG DriverSettings::StorePreferredBufferSize(long frames)
{
    // Refused before the registry is touched, so the value stored earlier stays.
    if (frames < kLowestBufferSize || frames > kHighestBufferSize)
        return ERROR_INVALID_PARAMETER;
    return StoreNumber(kPreferredBufferSizeValue, static_cast<DWORD>(frames));
}

LONG DriverSettings::StoreReportPlayerLatency(bool on)
{
    return StoreNumber(kReportPlayerLatencyValue, on ? 1u : 0u);
}

static_assert(DriverSettings::kLowestBufferSize == 64 && DriverSettings::kHighestBufferSize == 8192,
              "the log's text names the range");

VnString DriverSettings::SizeText() const
{
    switch (sizeSource)
    {
    case SizeSource::stored:
        return VnString::Formatted(L"%d frames (stored %s)", preferredBufferSize, kPreferredBufferSizeValue);
    case SizeSource::outOfRange:
        return VnString::Formatted(L"%d frames (stored %s %u is outside 64 to 8192)", preferredBufferSize,
                                   kPreferredBufferSizeValue, storedSize);
    case SizeSource::otherType:
        return VnString::Formatted(L"%d frames (stored %s is not a REG_DWORD)", preferredBufferSize,
                                   kPreferredBufferSizeValue);
    case SizeSource::notStored:
    default:
        return VnString::Formatted(L"%d frames (no %s stored)", preferredBufferSize, kPreferredBufferSizeValue);
    }
}

bool DriverSettings::operator==(const DriverSettings& other) const
{
    // storedSize counts too: stored 16 and stored 32 both give 512 frames and outOfRange, yet
    // compare as different.
    return preferredBufferSize == other.preferredBufferSize && sizeSource == other.sizeSource &&
           storedSize == other.storedSize && reportPlayerLatency == other.reportPlayerLatency;
}
