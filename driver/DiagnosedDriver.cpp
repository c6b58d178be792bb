#include "driver/DiagnosedDriver.h"

#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "player/LaunchFolder.h"
#include "player/ProcessRecord.h"

CDiagnosedASIODriver::CDiagnosedASIODriver() : CVantorASIODriver(DriverCallLog::Logging::on) {}

namespace
{
CDiagnosticsLog& Log() { return CDiagnosticsLog::Instance(); }
} // namespace

void LogDriverLoad(const VnString& dllPath, const VnString& folderBesideDll)
{
    CDiagnosticsLog& log = Log();
    if (!log.Refresh())
        return;
    ProcessRecordHolder& record = GetProcessRecord();
    const VnString folder = record.GetInstallFolder();
    const wchar_t* how = folder.IsEmpty()                                  ? L"none found"
                         : !folderBesideDll.IsEmpty() && record.InitialisedHere() ? L"the parent of the driver's folder"
                         : record.IsPortable()                              ? L"portable marker"
                         : record.InitialisedHere()                         ? L"installations key"
                                                                            : L"set by another module";
    log.Write(L"load: %s, version %s (driver version %d)", {dllPath, VN_FILE_VERSION_TEXT, kDriverVersion});
    log.Write(L"load: install folder \"%s\" (%s)", {folder, how});
    const LaunchFolderChoice launch = ChoosePlayerLaunchFolder();
    if (!launch.passedOverFolder.IsEmpty())
        log.Write(L"load: that folder is neither this driver's nor a registered installation: the player is not "
                  L"started from there, but from \"%s\"",
                  {launch.folder.IsEmpty() ? VnString(L"(no folder)") : launch.folder});
    else if (launch.source == LaunchFolderSource::recordRegistered)
        log.Write(L"load: that folder is a registered installation: the player is started from there");
}
