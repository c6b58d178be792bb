#include "foundation/VnRegistryKey.h"

#include <cstring>

namespace
{
// Registry key names have at most 255 characters; the buffer holds one such
// name and its terminator.
constexpr DWORD kSubkeyNameSlots = 256;
} // namespace

bool VnRegistryKey::Open(HKEY root, const wchar_t* path, REGSAM access)
{
    Close();
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, access, &key) != ERROR_SUCCESS)
        return false;
    key_ = key;
    return true;
}

void VnRegistryKey::Close()
{
    if (key_ != nullptr)
    {
        RegCloseKey(key_);
        key_ = nullptr;
    }
}

bool VnRegistryKey::ReadText(const wchar_t* valueName, DWORD size, VnString& out) const
{
    // Stored text need not end with a terminator, nor have an even byte
    // count: the buffer is cleared first and terminated at the first even
    // byte offset not below the data's size.
    const int slots = static_cast<int>((size + 1) / 2 + 1);
    wchar_t* buffer = out.GetBuffer(slots, true, false);
    memset(buffer, 0, static_cast<size_t>(slots) * sizeof(wchar_t));
    DWORD got = size;
    const LONG status = RegQueryValueExW(key_, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &got);
    if (status != ERROR_SUCCESS || got > size)
    {
        buffer[0] = L'\0';
        out.ReleaseBuffer(0);
        return false;
    }
    buffer[(got + 1) / 2] = L'\0';
    out.ReleaseBuffer(-1);
    return true;
}

VnString VnRegistryKey::ReadRegistryValue(const wchar_t* valueName) const
{
    VnString result;
    if (key_ == nullptr)
        return result;
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key_, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return result;

    switch (type)
    {
    case REG_SZ:
    case REG_EXPAND_SZ:
        ReadText(valueName, size, result);
        break;
    case REG_DWORD:
    {
        // Read again: the value may have been rewritten since the first query.
        DWORD value = 0;
        DWORD valueSize = sizeof(value);
        DWORD typeNow = REG_NONE;
        const LONG status =
            RegQueryValueExW(key_, valueName, nullptr, &typeNow, reinterpret_cast<BYTE*>(&value), &valueSize);
        if (typeNow == REG_SZ && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA))
        {
            VnString text;
            ReadText(valueName, valueSize, text);
            result.SetInt(text.ToInt());
        }
        else if (status == ERROR_SUCCESS && typeNow == REG_DWORD)
        {
            result.SetInt(static_cast<int64_t>(value));
        }
        else
        {
            result = L"0";
        }
        break;
    }
    default:
        break;
    }
    return result;
}

bool VnRegistryKey::EnumSubkey(int index, VnString& name) const
{
    name.Empty();
    if (key_ == nullptr)
        return false;
    wchar_t buffer[kSubkeyNameSlots];
    if (RegEnumKeyW(key_, static_cast<DWORD>(index), buffer, kSubkeyNameSlots) != ERROR_SUCCESS)
        return false;
    name = buffer;
    return true;
}
