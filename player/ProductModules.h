#pragma once
// The product-module loader: the player's sibling DLLs (above all the tools
// module) loaded from the player's installation, their interfaces obtained
// and attached, and everything detached and freed again in a fixed order.
#include <windows.h>

#include "foundation/VnLoadLibrary.h"
#include "foundation/VnString.h"

struct IVnTools;

namespace product_modules
{
// The tools module's file name (our choice; see StoredToolsModuleName).
inline constexpr wchar_t kToolsModuleFileName[] = L"VnTools.dll";

// Entry points, each looked up by name with GetProcAddress.
inline constexpr char kToolsEntryPoint[] = "GetVnToolsDLL";
inline constexpr char kPlayerEntryPoint[] = "GetVnPlayerDLL";
inline constexpr char kImageAppEntryPoint[] = "GetVnImageAppDLL";
inline constexpr char kTelevisionEntryPoint[] = "GetVnTelevisionDLL";
inline constexpr char kReaderInitialize[] = "VnReaderInitialize";
inline constexpr char kDiscInitialize[] = "VnDiscInitialize";
inline constexpr char kReaderUninitialize[] = "VnReaderUninitialize";
inline constexpr char kDiscUninitialize[] = "VnDiscUninitialize";

// LoadLibraryExW flags: a module named by a folder or a full path is loaded
// with its own folder searched first for its dependencies; a bare name is
// searched only in the application folder, the system folder and the folders
// added for the process, never in the current directory or along PATH, so a
// DLL planted in the host's working folder is never loaded.
inline constexpr DWORD kLoadFromPathFlags = LOAD_WITH_ALTERED_SEARCH_PATH;
inline constexpr DWORD kLoadBareNameFlags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// The message box shown when the product information cannot be set up.
inline constexpr wchar_t kCriticalErrorCaption[] = L"Critical Error";
inline constexpr wchar_t kCriticalErrorPattern[] =
    L"The following module has failed to load:\r\n%s\r\n\r\nIt has reported the following "
    L"error:\r\n\r\n%s\r\n\r\nPlease reinstall the latest version of the program.";
inline constexpr wchar_t kToolsLoadFailedText[] = L"Failed to load VnTools";
inline constexpr wchar_t kUnknownProductInfoErrorText[] = L"Unknown error loading product information";
} // namespace product_modules

// Interface of the player, image-application and television modules: all this
// module does with them is attach and detach.
struct IVnSiblingModule
{
    virtual void Attach(unsigned char flag) = 0;
    virtual void Detach(unsigned char flag) = 0;

protected:
    ~IVnSiblingModule() = default;
};

extern "C" typedef IVnSiblingModule*(__cdecl* GetVnSiblingDllProc)();
// "VnReaderInitialize", "VnDiscInitialize", "VnReaderUninitialize", "VnDiscUninitialize".
extern "C" typedef void(__cdecl* VnModuleFlagProc)(unsigned char flag);

enum class ProductModuleSlot : int
{
    kTools = 0,
    kPlayer,
    kImageApp,
    kTelevision,
    kReader,
    kDisc,
    kFurther, // only ever freed
    kCount
};

// One sibling module: the loaded library, the flag byte handed to its
// initialisation and uninitialisation (always 0 here), and its interface
// (IVnTools* for the tools slot, IVnSiblingModule* for the player, image-
// application and television slots, none for the others).
struct ProductModuleEntry
{
    VnLoadLibrary library;
    unsigned char flag = 0;
    void* moduleInterface = nullptr;
};

// The process-wide table of this module's sibling modules. Loads and unloads
// are serialised by one critical section.
struct ProductModules
{
    ProductModuleEntry slots[static_cast<int>(ProductModuleSlot::kCount)];
};

// The tools interface, or null. With `load` and no interface yet, the tools
// module is loaded from the process record's module folder first.
IVnTools* GetToolsInterface(bool load);

// Loads the tools module from `folder` (empty: the process record's module folder).
bool LoadToolsModule(const VnString& folder);

// Loads a sibling module into `slot`: a full path (drive or network path) is
// loaded unchanged, anything else from the process record's module folder.
// True when the slot holds a loaded module afterwards.
bool LoadSiblingModule(const VnString& fileOrPath, ProductModuleSlot slot);

// Sets up the tools module's product information; on failure the "Critical
// Error" message box names this module and the reason, and the result is false.
bool InitializeProductInfo(const VnString& productName);

// Detaches and frees every loaded sibling module, the tools module last. With
// `notifyTools`, the tools module is told first that this module is unloading.
void UnloadProductModules(bool notifyTools);

// The module the slot holds, or null.
HMODULE GetProductModuleHandle(ProductModuleSlot slot);

// The tools module's name as the program stores it, restored from its
// scrambled form (11 UTF-16 units, each XOR-ed with a fixed mask).
VnString StoredToolsModuleName();

// The one way to the critical-error message box. The default shows
// MessageBoxW (no owner, OK button); tests install their own so that no test
// ever waits on a dialog. Returns the previous function.
using CriticalErrorBoxProc = int (*)(const wchar_t* text, const wchar_t* caption);
CriticalErrorBoxProc SetCriticalErrorBox(CriticalErrorBoxProc box);
