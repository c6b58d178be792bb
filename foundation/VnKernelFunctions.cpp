#include "foundation/VnKernelFunctions.h"

namespace
{
// GetProcAddress takes narrow names in the ANSI code page; a name that does not
// convert is looked up as null, which finds nothing.
FARPROC LookUp(HMODULE module, const wchar_t* name)
{
    char narrow[64];
    const int needed = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    const bool converted = needed > 0 && needed + 1 <= static_cast<int>(sizeof(narrow)) &&
                           WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, needed + 1, nullptr, nullptr) > 0;
    return GetProcAddress(module, converted ? narrow : nullptr);
}

// FARPROC is the generic function type; the published signature is restored
// through the one function-pointer type every compiler accepts as a bridge.
template <typename Proc>
void Resolve(HMODULE module, const wchar_t* name, Proc& entry)
{
    entry = reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(LookUp(module, name)));
}
} // namespace

VnKernelFunctions::VnKernelFunctions()
{
    if (!kernel32_.Load(L"kernel32.dll", 0))
        return;
    const HMODULE module = kernel32_.GetHandle();
    Resolve(module, L"GetVolumeNameForVolumeMountPointW", getVolumeNameForVolumeMountPointW);
    Resolve(module, L"CreateNamedPipeW", createNamedPipeW);
    Resolve(module, L"Wow64EnableWow64FsRedirection", wow64EnableWow64FsRedirection);
    Resolve(module, L"IsWow64Process", isWow64Process);
    Resolve(module, L"GetProcessHandleCount", getProcessHandleCount);
    Resolve(module, L"GetLargePageMinimum", getLargePageMinimum);
    Resolve(module, L"GetProcessDEPPolicy", getProcessDEPPolicy);
    Resolve(module, L"SetProcessDEPPolicy", setProcessDEPPolicy);
    Resolve(module, L"CancelSynchronousIo", cancelSynchronousIo);
    Resolve(module, L"GetSystemTimePreciseAsFileTime", getSystemTimePreciseAsFileTime);
}

VnKernelFunctions::~VnKernelFunctions()
{
    kernel32_.Free();
}
