/*
 * Joins strings into one text, rebuilds the array from a command line and searches it with a
 * linear scan. Join measures the whole text first and then appends into a buffer reserved once.
 * SplitCommandLine refills the array through RemoveAll and Add, while the other two leave it
 * unchanged.
 */
#include "foundation/VnStringArray.h"

#include "foundation/VnMap.h"

VnString VnStringArray::Join(const wchar_t* separator, bool reverse) const
{
    if (m_count == 0)
        return VnString();
    if (m_count == 1)
        return m_data[0];
    // A null separator counts as length 0, so the elements simply run together.
    int separatorLength = 0;
    if (separator != nullptr)
        while (separator[separatorLength] != 0)
            ++separatorLength;
    // Summed in 64 bits, so that many long elements cannot wrap before the limit below is tested.
    int64_t total = static_cast<int64_t>(separatorLength) * (m_count - 1);
    for (int i = 0; i < m_count; ++i)
        total += m_data[i].GetLength();
    VnString result;
    if (total > 0x3FFFFFF0)
        throw std::bad_alloc();
    if (total > 0)
    {
        result.GetBuffer(static_cast<int>(total), true, false);
        result.ReleaseBuffer(0);
    }
    for (int k = 0; k < m_count; ++k)
    {
        if (k > 0 && separatorLength > 0)
            result.Append(separator, separatorLength);
        result.Append(m_data[reverse ? m_count - 1 - k : k]);
    }
    return result;
}

void VnStringArray::SplitCommandLine(const wchar_t* text)
{
    RemoveAll();
    if (text == nullptr)
        return;
    VnString current;
    bool quoted = false;
    int backslashes = 0; // run of backslashes just before the current character
    for (const wchar_t* p = text; *p != 0; ++p)
    {
        const wchar_t c = *p;
        if (c == L'"' && (backslashes % 2) == 0)
        {
            if (quoted)
            {
                // Closing a quoted part ends the argument, even an empty one.
                Add(current);
                current.Empty();
            }
            quoted = !quoted;
            backslashes = 0;
            continue;
        }
        backslashes = (c == L'\\') ? backslashes + 1 : 0;
        // Empty pieces are dropped here, so a run of spaces adds nothing; the text a "" b gives a,
        // an empty string and b.
        if (c == L' ' && !quoted)
        {
            if (!current.IsEmpty())
                Add(current);
            current.Empty();
            continue;
        }
        current.AppendChar(c);
    }
    if (!current.IsEmpty())
        Add(current);
}

int VnStringArray::FindNoCase(const wchar_t* text) const
{
    for (int i = 0; i < m_count; ++i)
        if (VnString::CompareNoCase(m_data[i], text) == 0)
            return i;
    return -1;
}
