#pragma once
// How many handles this process holds, for the test and soak programs that
// check that nothing leaks. Header-only: the programs share no library.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

// One entry of the system handle table (information class 16): 16 bytes on
// 32-bit Windows, 24 on 64-bit (the object pointer at 8, aligned to its size).
struct SystemHandleEntry
{
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectTypeIndex;
    UCHAR handleAttributes;
    USHORT handleValue;
    PVOID object;
    ULONG grantedAccess;
};
static_assert(sizeof(SystemHandleEntry) == (sizeof(void*) == 8 ? 24 : 16), "handle table entry");
// The table: a 32-bit entry count, then the entries at their own alignment.
struct SystemHandleTable
{
    ULONG count;
    SystemHandleEntry first;
};

// Handles open in this process. GetProcessHandleCount where the system
// answers it; Wine reports 0 there, so the count is then taken from the
// system handle table instead.
inline DWORD ProcessHandleCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return count;

    using QueryProc = LONG(WINAPI*)(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned);
    const auto query = reinterpret_cast<QueryProc>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return 0;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<unsigned char> buffer(1 << 16);
    LONG status = kInfoLengthMismatch;
    while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr)) ==
           kInfoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status < 0)
        return 0;
    ULONG entries = 0;
    std::memcpy(&entries, buffer.data(), sizeof(entries));
    const unsigned char* first = buffer.data() + offsetof(SystemHandleTable, first);
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    for (ULONG i = 0; i < entries; ++i)
    {
        SystemHandleEntry entry;
        std::memcpy(&entry, first + i * sizeof(entry), sizeof(entry));
        if (entry.processId == self)
            ++count;
    }
    return count;
}
