#pragma once
// Who the driver is: its COM class identifier and the names hosts see.
#include <windows.h>

// The only class this DLL serves. ASIO hosts also pass it as the interface
// identifier when they create the driver.
inline constexpr GUID kDriverClassId = {
    0x7D2A4C61, 0x93E8, 0x4B05, {0xA1, 0xF7, 0x6E, 0x0B, 0x5C, 0x8D, 0x29, 0x13}};
// The same identifier in the registry's braced text form.
inline constexpr wchar_t kDriverClassIdText[] = L"{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}";

// The driver's name: its key under SOFTWARE\ASIO, its description and the
// name getDriverName reports.
inline constexpr wchar_t kDriverName[] = L"Vantor Calyx 32";

inline constexpr long kDriverVersion = 1;

// The DLL's file name: the 32-bit and the 64-bit driver sit side by side in
// the player's Drivers folder, registered in the registry view of their own
// bitness under the same class identifier and name.
#if defined(_WIN64)
inline constexpr wchar_t kDriverFileName[] = L"VantorCalyx64.dll";
#else
inline constexpr wchar_t kDriverFileName[] = L"VantorCalyx32.dll";
#endif
