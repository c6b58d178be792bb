/*
 * Forwards calls to the VnString whose pointer it was built with and does not free; Set alone adds
 * logic, choosing by the count.
 */
#include "foundation/VnDllString.h"

#include "foundation/VnStringManager.h"

const wchar_t* VnDllString::GetText()
{
    return m_target->c_str();
}

void VnDllString::Set(const wchar_t* text, int count)
{
    // Tested first, since the check below would take -1 for an empty text.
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
    // An exact-size private buffer of the target's manager receives the characters.
    *m_target = VnString::Adopt(m_target->GetManager()->Create(text, count, count, true, true, true));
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
