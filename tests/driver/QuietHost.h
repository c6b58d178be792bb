#pragma once
// A host that makes buffers but looks at no callback, and the error text as
// a host reads it: shared by the driver tests that only ask for answers.
#include "driver/AsioTypes.h"

#include <cstring>
#include <string>

namespace quiet_host
{
inline void NoSwitch(long, ASIOBool) {}
inline void NoRateChange(ASIOSampleRate) {}
inline long NoMessages(long, long, void*, double*) { return 0; }

// Callbacks that do nothing (no time-info switch).
inline ASIOCallbacks Callbacks() { return {NoSwitch, NoRateChange, NoMessages, nullptr}; }

// What getErrorMessage wrote, up to the host's buffer of kAsioErrorMessageBytes.
inline std::string HostText(IASIO& asio)
{
    char text[kAsioErrorMessageBytes + 1] = {};
    asio.getErrorMessage(text);
    return std::string(text, strnlen(text, kAsioErrorMessageBytes));
}
} // namespace quiet_host
