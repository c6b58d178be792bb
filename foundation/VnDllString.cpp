#include "foundation/VnDllString.h"

const wchar_t* VnDllString::GetText()
{
    return m_target->c_str();
}

void VnDllString::Set(const wchar_t* text, int count)
{
    if (count == -1)
    {
        m_target->Set(text, -1);
        return;
    }
    if (count < 1 || text == nullptr)
    {
        m_target->Empty();
        return;
    }
    wchar_t* p = m_target->GetBuffer(count, true, false);
    for (int i = 0; i < count; ++i)
        p[i] = text[i];
    m_target->ReleaseBuffer(count);
}

void VnDllString::Empty()
{
    m_target->Empty();
}

wchar_t* VnDllString::GetBuffer(int length, bool keepContent)
{
    return m_target->GetBuffer(length, false, keepContent);
}

void VnDllString::ReleaseBuffer(int length)
{
    m_target->ReleaseBuffer(length);
}
