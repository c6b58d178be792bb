#pragma once
// What the host tool prints.
#include "DriverRegistry.h"
#include "driver/AsioTypes.h"

#include <string>
#include <vector>

// The name of a result code ("ASE_OK", ...) or its number.
std::string ResultName(ASIOError result);

void PrintDriverList(const std::vector<InstalledDriver>& drivers);

// Every query's answer, in the order hosts ask them.
void PrintDriverAnswers(IASIO& driver);
