#pragma once
// What the driver relies on from the media player, in one place: names, the
// window class, the pipe, the registry key and the command channel. The
// reference player in tools/ honours the same constants.
#include <cstdint>

namespace player_contract
{
// The player's executable in its install folder.
inline constexpr wchar_t kExecutableName[] = L"Calyx 32.exe";
// Class of the player's top-level main window; it exists exactly while the player runs.
inline constexpr wchar_t kMainWindowClass[] = L"QDFrame";

// Audio input server: a message-type named pipe "\\.\pipe\" + server name.
inline constexpr wchar_t kAudioInputServerName[] = L"Vantor Audio Input Server";
inline constexpr wchar_t kPipeNamePattern[] = L"\\\\.\\pipe\\%s";

// Installations: one subkey per installation with a "Path" value (HKLM).
inline constexpr wchar_t kInstallationsKey[] = L"Software\\Vantor\\Orbis\\Installations";
inline constexpr wchar_t kInstallationPathValue[] = L"Path";
// Marker beside an executable that makes its folder the (portable) install folder.
inline constexpr wchar_t kPortableMarker[] = L"Portable.dat";

// Command channel: shared memory named <channel base> + " FC_IPC", beginning
// with "VNPS" once the player has set it up, and a message posted to the main window.
inline constexpr wchar_t kCommandChannelSuffix[] = L" FC_IPC";
// A named lock of the tools module is a named mutex whose name is the lock
// name itself; the reference player takes the post lock the same way.
// The channel base name is product text 4 of the tools module's product
// information; the tools-module stand-in and the reference player use this one.
inline constexpr wchar_t kCommandChannelBaseName[] = L"Vantor Calyx";
inline constexpr int kProductTextCommandChannel = 4;
inline constexpr uint32_t kPostStringMessage = 0x87D0;  // WM_APP + 2000
inline constexpr uint32_t kPostStringBlockSize = 16396; // 12-byte header + 16384-byte ring
inline constexpr uint32_t kPostStringRingSize = 16384;
inline constexpr char kPostStringMagic[4] = {'V', 'N', 'P', 'S'};
inline constexpr wchar_t kPostLockPrefix[] = L"Post String Lock - ";
inline constexpr wchar_t kCommandLockName[] = L"Vantor File Command Lock";
// Temporary files that carry long command lines.
inline constexpr wchar_t kPostFilePrefix[] = L"PostMessage";
inline constexpr wchar_t kPostFileExtension[] = L"pmd";

// Command lines the driver sends.
inline constexpr wchar_t kPlaybackStopCommand[] = L"/CXWS/v1/Playback/Stop";
} // namespace player_contract
