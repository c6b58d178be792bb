#pragma once
// A debug-output listener of the system's kind in this process: the
// "DBWIN_BUFFER" mapping and its two events, and a thread that takes every
// text written into the buffer. Keeps the texts this process wrote.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DebugOutputListener
{
public:
    DebugOutputListener();
    ~DebugOutputListener();
    DebugOutputListener(const DebugOutputListener&) = delete;
    DebugOutputListener& operator=(const DebugOutputListener&) = delete;

    // Whether the mapping and the events were made (false when another
    // listener already has them).
    bool Listening() const { return m_thread.joinable(); }
    // How many of this process's texts equal `text`.
    int Count(const std::string& text) const;

private:
    void Run();

    HANDLE m_mapping = nullptr;
    HANDLE m_bufferReady = nullptr;
    HANDLE m_dataReady = nullptr;
    void* m_view = nullptr;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
    std::thread m_thread;
};
