#pragma once
// Bytes placed to end exactly where an inaccessible page begins, so that a
// read past the end faults at once instead of passing unnoticed.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

// Two pages; the second has no access. Data is placed to end at its start.
class GuardedPage
{
public:
    GuardedPage()
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_page = info.dwPageSize;
        m_base = static_cast<uint8_t*>(VirtualAlloc(nullptr, m_page * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (m_base != nullptr)
            VirtualProtect(m_base + m_page, m_page, PAGE_NOACCESS, &old);
    }
    ~GuardedPage()
    {
        if (m_base != nullptr)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool Valid() const { return m_base != nullptr; }
    const char* PlaceBytes(const std::string& bytes)
    {
        uint8_t* at = m_base + m_page - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return reinterpret_cast<const char*>(at);
    }
    const wchar_t* PlaceWide(const std::wstring& text) // with its terminator as the last unit
    {
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        wchar_t* at = reinterpret_cast<wchar_t*>(m_base + m_page - bytes);
        std::memcpy(at, text.c_str(), bytes);
        return at;
    }

private:
    uint8_t* m_base = nullptr;
    size_t m_page = 0;
};
