#pragma once
// The driver object as the class factory hands it to hosts: the driver whose
// host-call frame writes the diagnostics log while the log is on (CallLog.h).
#include "driver/VantorAsioDriver.h"

class CDiagnosedASIODriver final : public CVantorASIODriver
{
public:
    CDiagnosedASIODriver();
};

// The line the DLL's start-up writes when the log is on: the DLL's path and
// version and the player's install folder with how it was found.
void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll);
