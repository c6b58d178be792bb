#pragma once
// The IASIO interface under the header name that host frameworks include
// (declared with the records in the driver's own ASIO header).
#include "asio.h"
