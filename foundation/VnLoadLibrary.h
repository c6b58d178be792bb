#pragma once
// Holder of one loaded module.
#include <windows.h>

#include <cstdint>

class VnLoadLibrary
{
public:
    // This holder's own flag bit: log a failed load through the log routine.
    // The other bits are LoadLibraryExW flags.
    static constexpr uint32_t kLogFailure = 0x80000000u;

    VnLoadLibrary() = default;
    // The module stays loaded unless Free is called: holders live in tables
    // that decide themselves when a module goes.
    ~VnLoadLibrary() = default;

    VnLoadLibrary(const VnLoadLibrary&) = delete;
    VnLoadLibrary& operator=(const VnLoadLibrary&) = delete;

    // Frees any held module, then loads `file`. A null or empty name fails
    // without asking the system. Every failed load prints a line to the
    // standard output; with kLogFailure it is logged as well.
    bool Load(const wchar_t* file, uint32_t flags);

    // FreeLibrary on the held module; its result, or 0 when nothing was held.
    BOOL Free();

    HMODULE GetHandle() const { return module_; }
    bool IsLoaded() const { return module_ != nullptr; }

private:
    HMODULE module_ = nullptr;
};
