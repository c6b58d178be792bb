#pragma once
// Reader of one open registry key: values as text, subkeys by index.
#include <windows.h>

#include "foundation/VnString.h"

class VnRegistryKey
{
public:
    VnRegistryKey() = default;
    ~VnRegistryKey() { Close(); }

    VnRegistryKey(const VnRegistryKey&) = delete;
    VnRegistryKey& operator=(const VnRegistryKey&) = delete;

    // Closes any held key, then opens `path` under `root`; true when it opened.
    bool Open(HKEY root, const wchar_t* path, REGSAM access = KEY_READ);
    void Close();
    bool IsOpen() const { return key_ != nullptr; }
    HKEY GetHandle() const { return key_; }

    // The value as text: REG_SZ and REG_EXPAND_SZ as stored (references are
    // not expanded), REG_DWORD as its unsigned decimal text. Empty for any
    // other type, a missing value or no key. A null name reads the default value.
    VnString ReadRegistryValue(const wchar_t* valueName) const;

    // The name of the subkey at `index` in `name` (emptied first); false when
    // there is no such subkey or no key.
    bool EnumSubkey(int index, VnString& name) const;

private:
    bool ReadText(const wchar_t* valueName, DWORD size, VnString& out) const;

    HKEY key_ = nullptr;
};
