#pragma once
// A program squatting on the player's pipe name, played by this test process:
// instances of "\\.\pipe\Vantor Audio Input Server" that accept every client,
// read (and count) whatever it writes, and listen again once it has gone. No
// window, no reply. Ended, with its thread, by its destructor.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace faults
{
class ForeignPipeServer
{
public:
    // `openMode`: PIPE_ACCESS_DUPLEX, or PIPE_ACCESS_INBOUND for a pipe that
    // refuses a client asking to read and write.
    explicit ForeignPipeServer(DWORD openMode = PIPE_ACCESS_DUPLEX, int instances = 1)
    {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (int i = 0; i < instances; ++i)
        {
            Instance instance;
            instance.pipe = CreateNamedPipeW(L"\\\\.\\pipe\\Vantor Audio Input Server", openMode | FILE_FLAG_OVERLAPPED,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                             PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
            if (instance.pipe == INVALID_HANDLE_VALUE)
            {
                created_ = false;
                continue;
            }
            instance.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            instances_.push_back(instance);
        }
        if (created_ && !instances_.empty())
            thread_ = std::thread([this] { Serve(); });
    }
    ~ForeignPipeServer()
    {
        SetEvent(stop_);
        if (thread_.joinable())
            thread_.join();
        for (Instance& instance : instances_)
        {
            CloseHandle(instance.pipe);
            CloseHandle(instance.event);
        }
        CloseHandle(stop_);
    }
    ForeignPipeServer(const ForeignPipeServer&) = delete;
    ForeignPipeServer& operator=(const ForeignPipeServer&) = delete;

    bool Created() const { return created_ && !instances_.empty(); }
    int Clients() const { return clients_.load(); }
    uint64_t Bytes() const { return bytes_.load(); }

private:
    struct Instance
    {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        HANDLE event = nullptr;
        OVERLAPPED overlapped = {};
        bool connected = false;
        char buffer[4096];
    };

    // Starts the instance's next step: listening, or reading from its client.
    void Begin(Instance& instance)
    {
        for (;;)
        {
            ResetEvent(instance.event);
            instance.overlapped = {};
            instance.overlapped.hEvent = instance.event;
            if (!instance.connected)
            {
                if (ConnectNamedPipe(instance.pipe, &instance.overlapped) || GetLastError() == ERROR_PIPE_CONNECTED)
                {
                    instance.connected = true;
                    ++clients_;
                    continue;
                }
                if (GetLastError() == ERROR_IO_PENDING)
                    return;
                DisconnectNamedPipe(instance.pipe);
                continue;
            }
            DWORD got = 0;
            if (ReadFile(instance.pipe, instance.buffer, sizeof instance.buffer, &got, &instance.overlapped) ||
                GetLastError() == ERROR_MORE_DATA)
            {
                bytes_ += got;
                continue;
            }
            if (GetLastError() == ERROR_IO_PENDING)
                return;
            // The client has gone: listen again.
            DisconnectNamedPipe(instance.pipe);
            instance.connected = false;
        }
    }

    void Serve()
    {
        for (Instance& instance : instances_)
            Begin(instance);
        std::vector<HANDLE> events{stop_};
        for (Instance& instance : instances_)
            events.push_back(instance.event);
        for (;;)
        {
            const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0 || woke >= WAIT_OBJECT_0 + events.size())
                break;
            Instance& instance = instances_[woke - WAIT_OBJECT_0 - 1];
            DWORD got = 0;
            const BOOL done = GetOverlappedResult(instance.pipe, &instance.overlapped, &got, FALSE);
            if (!instance.connected)
            {
                if (done)
                {
                    instance.connected = true;
                    ++clients_;
                }
                else
                {
                    DisconnectNamedPipe(instance.pipe);
                }
            }
            else if (done || GetLastError() == ERROR_MORE_DATA)
            {
                bytes_ += got;
            }
            else
            {
                DisconnectNamedPipe(instance.pipe);
                instance.connected = false;
            }
            Begin(instance);
        }
        for (Instance& instance : instances_)
        {
            CancelIo(instance.pipe);
            DWORD ignored = 0;
            GetOverlappedResult(instance.pipe, &instance.overlapped, &ignored, TRUE);
        }
    }

    HANDLE stop_ = nullptr;
    bool created_ = true;
    std::vector<Instance> instances_;
    std::thread thread_;
    std::atomic<int> clients_{0};
    std::atomic<uint64_t> bytes_{0};
};
} // namespace faults
