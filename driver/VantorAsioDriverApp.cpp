#include "driver/VantorAsioDriverApp.h"

#include "driver/DiagnosedDriver.h"
#include "foundation/VnFolders.h"
#include "foundation/VnStringManager.h"
#include "player/LaunchFolder.h"
#include "player/ProcessRecord.h"
#include "player/ProductModules.h"

namespace
{
// A DLL in one of these build folders leaves the install folder to the
// process record's own lookup.
constexpr wchar_t kDebugFolder[] = L"\\Debug\\";
constexpr wchar_t kReleaseFolder[] = L"\\Release\\";

bool EndsWithNoCase(const VnString& text, const wchar_t* tail)
{
    const int length = static_cast<int>(wcslen(tail));
    return text.GetLength() >= length && VnString::CompareNoCase(text.c_str() + text.GetLength() - length, tail) == 0;
}

// Constructed during the DLL's static initialisation, before its entry point
// first runs; destroyed at the end of the process or when the DLL unloads.
CVantorASIODriverApp theApp;
} // namespace

CVantorASIODriverApp& CVantorASIODriverApp::Instance()
{
    return theApp;
}

// The factory is a part of the application object: defined here, so that the
// factory's own file needs nothing of the object that holds it.
CVantorClassFactory& CVantorClassFactory::Instance()
{
    return theApp;
}

CVantorASIODriverApp::CVantorASIODriverApp() = default;

CVantorASIODriverApp::~CVantorASIODriverApp()
{
    OutputDebugStringW(L"~CVantorASIODriverApp");
}

VnString CVantorASIODriverApp::InstallFolderFor(const VnString& folder)
{
    if (folder.IsEmpty() || EndsWithNoCase(folder, kDebugFolder) || EndsWithNoCase(folder, kReleaseFolder))
        return VnString();
    VnString parent = folder;
    while (parent.EndsWithBackslash())
        parent.Crop(0, 1);
    const int slash = parent.ReverseFindChar(L'\\');
    return slash >= 0 ? parent.Left(slash + 1) : VnString();
}

bool CVantorASIODriverApp::InitInstance()
{
    // The DLL expects to sit in a subfolder of the player's installation: the
    // player is launched from the parent of this DLL's folder. A record
    // another module filled in keeps its folder; whether the player may be
    // started from that one is decided at each launch (LaunchFolder.h).
    const VnString installFolder = InstallFolderFor(GetModuleFolder());
    SetOwnInstallFolder(installFolder);
    if (!installFolder.IsEmpty())
        SetInstallFolder(installFolder, true, true);
    GetStringManager()->RebuildTables(true);
    LogDriverLoad(GetModulePath(), installFolder);
    return !NeedsProductModule() || LoadProductModule();
}

bool CVantorASIODriverApp::ExitInstance()
{
    OutputDebugStringW(L"ExitInstance");
    UnloadProductModules(true);
    UnregisterWindowClasses();
    return true;
}

bool CVantorASIODriverApp::LoadProductModule()
{
    return InitializeProductInfo(VnString());
}

bool CVantorASIODriverApp::Hook11()
{
    return true;
}

void CVantorASIODriverApp::Hook12()
{
}

bool CVantorASIODriverApp::NeedsProductModule()
{
    return false;
}
