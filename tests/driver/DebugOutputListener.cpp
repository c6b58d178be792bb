/*
 * Plays the reader's side of the system's debug-output protocol. The constructor makes the named
 * mapping and events and starts a thread only if the mapping is new; the thread signals a free
 * buffer, waits for data, copies the text and signals again. The destructor joins the thread
 * before it unmaps the view that the thread reads.
 */
#include "tests/driver/DebugOutputListener.h"

#include <algorithm>
#include <cstring>

namespace
{
// The buffer: the writer's process id, then its zero-terminated narrow text.
constexpr DWORD kBufferBytes = 4096;
constexpr DWORD kPollMs = 20;
} // namespace

DebugOutputListener::DebugOutputListener()
{
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferBytes, L"DBWIN_BUFFER");
    // Opening an existing mapping also succeeds; only the error code, read at once, tells the two
    // apart.
    const bool first = m_mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    m_bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    m_dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    if (m_mapping != nullptr)
        m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, kBufferBytes);
    if (first && m_view != nullptr && m_bufferReady != nullptr && m_dataReady != nullptr)
        m_thread = std::thread([this] { Run(); });
}

DebugOutputListener::~DebugOutputListener()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_view != nullptr)
        UnmapViewOfFile(m_view);
    for (HANDLE handle : {m_mapping, m_bufferReady, m_dataReady})
        if (handle != nullptr)
            CloseHandle(handle);
}

void DebugOutputListener::Run()
{
    const DWORD self = GetCurrentProcessId();
    const auto* buffer = static_cast<const char*>(m_view);
    SetEvent(m_bufferReady);
    while (!m_stop)
    {
        // The timeout lets an idle loop notice m_stop.
        if (WaitForSingleObject(m_dataReady, kPollMs) != WAIT_OBJECT_0)
            continue;
        DWORD writer = 0;
        std::memcpy(&writer, buffer, sizeof writer);
        const char* text = buffer + sizeof writer;
        const size_t length = strnlen(text, kBufferBytes - sizeof writer);
        if (writer == self)
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_texts.emplace_back(text, length);
        }
        // Signalled for other processes' texts too, since writers wait for this event before they
        // use the buffer.
        SetEvent(m_bufferReady);
    }
}

int DebugOutputListener::Count(const std::string& text) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(std::count(m_texts.begin(), m_texts.end(), text));
}
