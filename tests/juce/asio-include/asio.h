#pragma once
// The ASIO records, constants and result codes under the header name that
// host frameworks include. They are the driver's own declarations, so the
// test host compiles against exactly the layout the driver answers with;
// this header only adds the names a host uses that the driver never needs.
#include "driver/AsioTypes.h"

// IASIO::future selector of the drop-out extension: a host asks whether the
// driver reports overloads (the driver answers ASE_NotPresent).
inline constexpr long kAsioCanReportOverload = 0x24042012;
