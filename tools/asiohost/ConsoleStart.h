#pragma once
// The host tool started without a command prompt: a double-click (or a
// shortcut) gives it a console window of its own that closes as soon as the
// program ends, so it explains itself and waits for a key instead.
#include <string>

// True when the console is this process's alone and has a window a person
// can read and type in: no command prompt shares it, and neither standard
// input nor output is redirected (a caller reading the output, or a console
// without a window, must never be made to wait).
bool HasOwnConsoleWindow();

// Writes `text` to the console as wide characters, so that any path shows
// as it is whatever the console's code page.
void WriteToConsole(const std::wstring& text);

// Blocks until a key is pressed in the console (or its input is gone).
void WaitForKey();

// The full path of this program.
std::wstring ProgramPath();
