/*
 * Loads sibling DLLs into a fixed table of slots, connects their interfaces and takes them down
 * again. A load runs from the slot check through the path choice to an interface lookup or plain
 * initialise calls, and a library that yields no expected interface is freed at once. The table is
 * reached under one loader lock, while the tools interface is also published through
 * VnSetLoadedTools, which GetToolsInterface and InitializeProductInfo read back. Unloading keeps
 * the tools until the other slots are empty, and calls into a DLL come before it is freed.
 */
#include "player/ProductModules.h"

#include "foundation/LoadedTools.h"
#include "foundation/ModuleInstance.h"
#include "foundation/VnFolders.h"
#include "foundation/VnHandles.h"
#include "player/ProcessRecord.h"
#include "foundation/ToolsInterface.h"

namespace
{
// Reached only while a LoaderGuard is held; a helper that takes an entry by reference relies on
// its caller's guard.
ProductModules g_modules;

// Created on first use; C++ guarantees that only one thread constructs it.
VnCriticalSection& LoaderSection()
{
    static VnCriticalSection section;
    return section;
}

class LoaderGuard : public VnCriticalSectionGuard
{
public:
    LoaderGuard() : VnCriticalSectionGuard(LoaderSection()) {}
};

// Does no range check: a slot from an outside caller has to pass IsValidSlot first, while the
// unload code passes named constants.
ProductModuleEntry& Slot(ProductModuleSlot slot)
{
    return g_modules.slots[static_cast<int>(slot)];
}

// An enum class value can hold any int, so both ends are tested: with kCount at 7, slots 0 to 6
// pass, and -1 or 7 would index outside the table.
bool IsValidSlot(ProductModuleSlot slot)
{
    const int index = static_cast<int>(slot);
    return index >= 0 && index < static_cast<int>(ProductModuleSlot::kCount);
}

// The stored tools-module name, each unit XOR-ed with kNameMask.
constexpr wchar_t kNameMask = 0x5A3C;
constexpr wchar_t kScrambledToolsName[11] = {
    L'V' ^ kNameMask, L'n' ^ kNameMask, L'T' ^ kNameMask, L'o' ^ kNameMask,
    L'o' ^ kNameMask, L'l' ^ kNameMask, L's' ^ kNameMask, L'.' ^ kNameMask,
    L'd' ^ kNameMask, L'l' ^ kNameMask, L'l' ^ kNameMask,
};

// Gives null when the library does not export the name. Nothing checks the signature, so Proc has
// to match the export's parameters and calling convention exactly.
template <class Proc>
Proc Lookup(const VnLoadLibrary& library, const char* name)
{
    return reinterpret_cast<Proc>(
        reinterpret_cast<void*>(GetProcAddress(library.GetHandle(), name)));
}

// Null for slots without a sibling interface; LoadSiblingModule sends only the tools and the three
// slots named here to ObtainInterface, so that null is not looked up.
const char* SiblingEntryPoint(ProductModuleSlot slot)
{
    switch (slot)
    {
    case ProductModuleSlot::kPlayer:
        return product_modules::kPlayerEntryPoint;
    case ProductModuleSlot::kImageApp:
        return product_modules::kImageAppEntryPoint;
    case ProductModuleSlot::kTelevision:
        return product_modules::kTelevisionEntryPoint;
    default:
        return nullptr;
    }
}

// A name with a backslash that names a drive (":\" after its first character)
// or a network path ("\\" at its start).
bool IsFullPath(const VnString& name)
{
    if (name.FindChar(L'\\') < 0)
        return false;
    const int length = name.GetLength();
    // "C:\a.dll" passes, while "C:a.dll" has no backslash and "sub\a.dll" no drive, so both count
    // as relative to the module folder.
    const bool drive = length >= 3 && name[1] == L':' && name[2] == L'\\';
    const bool network = length >= 2 && name[0] == L'\\' && name[1] == L'\\';
    return drive || network;
}

bool LoadLibraryFor(ProductModuleEntry& entry, const VnString& fileOrPath)
{
    if (IsFullPath(fileOrPath))
        return entry.library.Load(fileOrPath.c_str(), product_modules::kLoadFromPathFlags);
    const VnString folder = GetProcessRecord().GetModuleFolder();
    if (folder.IsEmpty())
        return entry.library.Load(fileOrPath.c_str(), product_modules::kLoadBareNameFlags);
    // No separator is put in here, so the module folder has to end with its own backslash.
    const VnString path = VnString::Concat(folder, fileOrPath);
    return entry.library.Load(path.c_str(), product_modules::kLoadFromPathFlags);
}

// Runs under the caller's guard with a freshly loaded library. Failure is reported only through
// the entry: with no interface the library is freed, and LoadSiblingModule then finds no handle.
void ObtainInterface(ProductModuleEntry& entry, ProductModuleSlot slot)
{
    if (slot == ProductModuleSlot::kTools)
    {
        auto entryPoint = Lookup<GetVnToolsDllProc>(entry.library, product_modules::kToolsEntryPoint);
        IVnTools* tools =
            entryPoint != nullptr ? entryPoint(tools_interface::kInterfaceVersion) : nullptr;
        if (tools != nullptr)
        {
            // Stored as void*, so the slot alone tells the type: the tools slot must be cast back
            // to IVnTools*, the others to IVnSiblingModule*.
            entry.moduleInterface = tools;
            tools->Attach(entry.flag, VnGetAppInstance());
            // Published only after Attach, so code that asks VnLoadedTools does not get an
            // interface that is still unattached.
            VnSetLoadedTools(tools);
        }
    }
    else
    {
        auto entryPoint = Lookup<GetVnSiblingDllProc>(entry.library, SiblingEntryPoint(slot));
        IVnSiblingModule* sibling = entryPoint != nullptr ? entryPoint() : nullptr;
        if (sibling != nullptr)
        {
            entry.moduleInterface = sibling;
            sibling->Attach(entry.flag);
        }
    }
    if (entry.moduleInterface == nullptr)
        entry.library.Free();
}

// An export that is missing is skipped without an error, so a module need not offer each of the
// names tried on it.
void CallFlagProc(ProductModuleEntry& entry, const char* name)
{
    if (entry.library.GetHandle() == nullptr)
        return;
    if (auto proc = Lookup<VnModuleFlagProc>(entry.library, name))
        proc(entry.flag);
}

void DetachSibling(ProductModuleSlot slot)
{
    LoaderGuard guard;
    ProductModuleEntry& entry = Slot(slot);
    if (entry.library.GetHandle() == nullptr && entry.moduleInterface == nullptr)
        return;
    // Detach runs code inside the DLL, so it has to come before Free; the pointer is cleared as
    // well because it would dangle afterwards.
    if (auto* sibling = static_cast<IVnSiblingModule*>(entry.moduleInterface))
        sibling->Detach(entry.flag);
    entry.moduleInterface = nullptr;
    entry.library.Free();
}

void UninitializeAndFree(ProductModuleSlot slot, const char* uninitialize)
{
    LoaderGuard guard;
    ProductModuleEntry& entry = Slot(slot);
    if (entry.library.GetHandle() == nullptr)
        return;
    if (uninitialize != nullptr)
        CallFlagProc(entry, uninitialize);
    entry.library.Free();
}

int DefaultCriticalErrorBox(const wchar_t* text, const wchar_t* caption)
{
    return MessageBoxW(nullptr, text, caption, MB_OK);
}

CriticalErrorBoxProc g_criticalErrorBox = DefaultCriticalErrorBox;

} // namespace

IVnTools* GetToolsInterface(bool load)
{
    IVnTools* tools = VnLoadedTools();
    if (tools == nullptr && load)
    {
        LoadToolsModule(VnString());
        tools = VnLoadedTools();
    }
    return tools;
}

bool LoadToolsModule(const VnString& folder)
{
    VnString path = folder;
    EnsureTrailingBackslash(path);
    path += product_modules::kToolsModuleFileName;
    return LoadSiblingModule(path, ProductModuleSlot::kTools);
}

// A slot that is already loaded gives true without looking at fileOrPath, so a second call with
// another path keeps the first module.
bool LoadSiblingModule(const VnString& fileOrPath, ProductModuleSlot slot)
{
    if (!IsValidSlot(slot))
        return false;
    LoaderGuard guard;
    ProductModuleEntry& entry = Slot(slot);
    if (entry.library.GetHandle() != nullptr)
        return true;
    if (!LoadLibraryFor(entry, fileOrPath))
        return false;

    switch (slot)
    {
    case ProductModuleSlot::kTools:
    case ProductModuleSlot::kPlayer:
    case ProductModuleSlot::kImageApp:
    case ProductModuleSlot::kTelevision:
        ObtainInterface(entry, slot);
        break;
    case ProductModuleSlot::kReader:
    case ProductModuleSlot::kDisc:
        // Both initialisers are tried on either slot, so a library exporting both gets both calls,
        // the reader's first.
        CallFlagProc(entry, product_modules::kReaderInitialize);
        CallFlagProc(entry, product_modules::kDiscInitialize);
        break;
    default:
        break;
    }
    // The handle is read again because ObtainInterface may have freed the library after a
    // successful load.
    return entry.library.GetHandle() != nullptr;
}

bool InitializeProductInfo(const VnString& productName)
{
    IVnTools* tools = VnLoadedTools();
    // Product information that already exists ends the call here, and productName is then not
    // used.
    if (tools != nullptr && tools->GetProductInfo(false) != nullptr)
        return true;

    tools = GetToolsInterface(true);
    // The module may replace the caller's (allocated, empty) string with its reason.
    BSTR error = SysAllocString(L"");
    bool initialized = false;
    if (tools != nullptr)
    {
        if (IVnProductInfo* info = tools->GetProductInfo(true))
            initialized = info->Initialize(productName.c_str(), &error, 0, 0);
    }
    const VnSysString errorText(error);
    if (initialized)
    {
        tools->FinishInitialization(0);
        return true;
    }

    VnString reason;
    if (tools == nullptr)
        reason = product_modules::kToolsLoadFailedText;
    else
    {
        reason = errorText.Text();
        // The reason stays empty when the module offers no product information object or fails
        // without giving a text; the general message then stands in for it.
        if (reason.IsEmpty())
            reason = product_modules::kUnknownProductInfoErrorText;
    }
    const VnString modulePath = GetModulePath();
    VnString message;
    message.Format(product_modules::kCriticalErrorPattern, modulePath, reason);
    g_criticalErrorBox(message.c_str(), product_modules::kCriticalErrorCaption);
    return false;
}

// The lock is taken anew for each step, not held across the whole sequence. Emptied slots are
// skipped, so a second call finds nothing left to detach or free.
void UnloadProductModules(bool notifyTools)
{
    {
        LoaderGuard guard;
        ProductModuleEntry& tools = Slot(ProductModuleSlot::kTools);
        if (notifyTools && tools.moduleInterface != nullptr)
            static_cast<IVnTools*>(tools.moduleInterface)->NotifyUnloading(VnGetAppInstance());
    }
    UninitializeAndFree(ProductModuleSlot::kDisc, product_modules::kDiscUninitialize);
    DetachSibling(ProductModuleSlot::kPlayer);
    DetachSibling(ProductModuleSlot::kTelevision);
    // This slot has no uninitialise export to call, so null is passed and the library is just
    // freed.
    UninitializeAndFree(ProductModuleSlot::kFurther, nullptr);
    DetachSibling(ProductModuleSlot::kImageApp);
    UninitializeAndFree(ProductModuleSlot::kReader, product_modules::kReaderUninitialize);
    {
        LoaderGuard guard;
        ProductModuleEntry& entry = Slot(ProductModuleSlot::kTools);
        if (auto* tools = static_cast<IVnTools*>(entry.moduleInterface))
        {
            // Withdrawn before the detach: no user reaches a module that is going away.
            if (VnLoadedTools() == tools)
                VnSetLoadedTools(nullptr);
            tools->Detach(entry.flag, VnGetAppInstance());
        }
        entry.moduleInterface = nullptr;
        entry.library.Free();
    }
}

// No reference is added for the caller, so the handle is good only until the slot is unloaded.
HMODULE GetProductModuleHandle(ProductModuleSlot slot)
{
    if (!IsValidSlot(slot))
        return nullptr;
    LoaderGuard guard;
    return Slot(slot).library.GetHandle();
}

VnString StoredToolsModuleName()
{
    wchar_t name[12];
    // XOR with the same mask twice gives the unit back: 0x0056 is stored as 0x5A6A, and 0x5A6A ^
    // 0x5A3C is 0x0056 again. The twelfth unit is left for the terminator.
    for (int i = 0; i < 11; ++i)
        name[i] = static_cast<wchar_t>(kScrambledToolsName[i] ^ kNameMask);
    name[11] = L'\0';
    return VnString(name);
}

// Null puts the default box back, so the stored pointer is never null and InitializeProductInfo
// can call it unchecked. Passing the returned value in later restores the earlier function.
CriticalErrorBoxProc SetCriticalErrorBox(CriticalErrorBoxProc box)
{
    CriticalErrorBoxProc previous = g_criticalErrorBox;
    g_criticalErrorBox = box != nullptr ? box : DefaultCriticalErrorBox;
    return previous;
}
