#pragma once
// The array of strings. Elements follow the sharing rule of VnString: Add
// stores a copy that shares the source buffer where it may.
#include "foundation/VnArray.h"
#include "foundation/VnString.h"

class VnStringArray : public VnArray<VnString, const VnString&>
{
public:
    VnStringArray() = default;
    ~VnStringArray() override { RemoveAll(); }
    VnStringArray(VnStringArray&&) noexcept = default;
    VnStringArray& operator=(VnStringArray&&) noexcept = default;

    // The elements in index order (from the last with `reverse`) with
    // `separator` between each two; one element: a copy of it.
    VnString Join(const wchar_t* separator, bool reverse = false) const;

    // Replaces the contents with the arguments of a command line: spaces
    // outside quotes separate; a quote preceded by an odd number of
    // backslashes is an ordinary character (the backslashes stay); any other
    // quote toggles the quoted state and is dropped, and closing a quoted
    // part ends the argument even when it is empty.
    void SplitCommandLine(const wchar_t* text);

    // Index of the first element equal to `text` without regard to case, or -1.
    int FindNoCase(const wchar_t* text) const;
};
