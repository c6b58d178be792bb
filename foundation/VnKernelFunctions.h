#pragma once
// Kernel functions that not every system exports, looked up at run time so the
// program still loads where one is missing. An entry is null when the running
// system does not export the function; callers test it before calling.
#include <windows.h>

#include "foundation/VnLoadLibrary.h"

class VnKernelFunctions
{
public:
    // Published signatures of the functions looked up.
    using GetVolumeNameForVolumeMountPointWProc = BOOL(WINAPI*)(LPCWSTR mountPoint, LPWSTR volumeName, DWORD length);
    using CreateNamedPipeWProc = HANDLE(WINAPI*)(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                                 DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                                                 LPSECURITY_ATTRIBUTES security);
    using Wow64EnableWow64FsRedirectionProc = BOOLEAN(WINAPI*)(BOOLEAN enable);
    using IsWow64ProcessProc = BOOL(WINAPI*)(HANDLE process, PBOOL isWow64);
    using GetProcessHandleCountProc = BOOL(WINAPI*)(HANDLE process, PDWORD count);
    using GetLargePageMinimumProc = SIZE_T(WINAPI*)();
    using GetProcessDEPPolicyProc = BOOL(WINAPI*)(HANDLE process, LPDWORD flags, PBOOL permanent);
    using SetProcessDEPPolicyProc = BOOL(WINAPI*)(DWORD flags);
    using CancelSynchronousIoProc = BOOL(WINAPI*)(HANDLE thread);
    using GetSystemTimePreciseAsFileTimeProc = VOID(WINAPI*)(LPFILETIME time);

    // Loads kernel32.dll and looks up every entry.
    VnKernelFunctions();
    // Frees kernel32.dll again (the load raised its reference count).
    ~VnKernelFunctions();

    VnKernelFunctions(const VnKernelFunctions&) = delete;
    VnKernelFunctions& operator=(const VnKernelFunctions&) = delete;

    // The entries, in lookup order.
    GetVolumeNameForVolumeMountPointWProc getVolumeNameForVolumeMountPointW = nullptr;
    CreateNamedPipeWProc createNamedPipeW = nullptr;
    Wow64EnableWow64FsRedirectionProc wow64EnableWow64FsRedirection = nullptr;
    IsWow64ProcessProc isWow64Process = nullptr;
    GetProcessHandleCountProc getProcessHandleCount = nullptr;
    GetLargePageMinimumProc getLargePageMinimum = nullptr;
    GetProcessDEPPolicyProc getProcessDEPPolicy = nullptr;
    SetProcessDEPPolicyProc setProcessDEPPolicy = nullptr;
    CancelSynchronousIoProc cancelSynchronousIo = nullptr;
    GetSystemTimePreciseAsFileTimeProc getSystemTimePreciseAsFileTime = nullptr;

private:
    VnLoadLibrary kernel32_;
};
