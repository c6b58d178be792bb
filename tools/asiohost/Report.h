#pragma once
// What the host tool prints.
#include "DriverRegistry.h"
#include "driver/AsioTypes.h"

#include <string>
#include <vector>

// The name of a result code ("ASE_OK", ...) or its number.
std::string ResultName(ASIOError result);

void PrintDriverList(const std::vector<InstalledDriver>& drivers);

// The driver's text for its last failure (getErrorMessage), read within the
// published 124 bytes; empty when it has none.
std::string DriverErrorText(IASIO& driver);
// "why", followed by the driver's text when it has one.
std::string WithDriverError(IASIO& driver, const std::string& why);

// Every query's answer, in the order hosts ask them.
void PrintDriverAnswers(IASIO& driver);
