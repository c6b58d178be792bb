// Measures, side by side in one run:
//  1. a ping-pong with a server process over a message pipe, with the sizes
//     of the driver's messages ("strt", "fmt1", a 2 x 64 data block, a
//     16 x 8192 data block), each answered by a typical reply: once through
//     WritePipe/ReadPipe (overlapped, with time-outs) and once with plain
//     blocking WriteFile/ReadFile on a second handle to the same pipe; the
//     ratio is what the overlapped-with-timeout path costs;
//  2. reading a typical start-of-link reply (LoadFromUtf8 and the four keys)
//     against memcpy of its bytes.
// The program is its own server: started with --serve <name> it answers
// every message of two clients with the reply.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchOutcome.h"
#include "foundation/VnBuffer.h"
#include "link/AudioInputProtocol.h"
#include "link/VnIpcClient.h"

namespace
{
// These bytes are both the server's answer to each message and the input of Parsing. Every use
// takes sizeof kReply - 1, which leaves out the terminating zero, so 162 bytes travel.
const char kReply[] =
    "<VNIPC version=\"1.0\">\r\n"
    "<Item Name=\"Result\">1</Item>\r\n"
    "<Item Name=\"Version\">2</Item>\r\n"
    "<Item Name=\"TargetLatencyMS\">50</Item>\r\n"
    "<Item Name=\"Zone\">0</Item>\r\n"
    "</VNIPC>\r\n";

// Being volatile, it forces each addition to be carried out, so the optimiser cannot drop the
// measured loops as having no effect.
volatile size_t g_sink = 0;

double Now()
{
    // The counter's frequency is fixed while the system runs, so the first call queries it once
    // and later calls reuse it.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Best of several runs: the machines are shared and noisy.
template <class F>
double Best(int runs, F&& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
    {
        const double start = Now();
        // A failed run ends the measurement at once. No elapsed time can be negative, so PingPong
        // recognises failure by a value below zero.
        if (!run())
            return -1.0;
        const double elapsed = Now() - start;
        if (elapsed < best)
            best = elapsed;
    }
    return best;
}

// ------------------------------------------------------------ server side

void ServeOne(HANDLE pipe)
{
    // A client may connect between CreateNamedPipeW and this call. ConnectNamedPipe then returns
    // FALSE with ERROR_PIPE_CONNECTED, although the connection stands and can be served.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        return;
    std::vector<char> message(1 << 20);
    for (;;)
    {
        DWORD got = 0;
        BOOL ok = ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), &got, nullptr);
        // In message mode a message longer than the buffer arrives in pieces, each but the last
        // reported as ERROR_MORE_DATA. Reading on until the last piece keeps the rule of one reply
        // per message; the pieces may overwrite each other because the content is not used.
        while (!ok && GetLastError() == ERROR_MORE_DATA)
            ok = ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), &got, nullptr);
        // This is also the normal way out: once the client closes its handle, the pending read
        // fails.
        if (!ok)
            break;
        DWORD written = 0;
        if (!WriteFile(pipe, kReply, sizeof kReply - 1, &written, nullptr))
            break;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

int Serve(const std::wstring& name)
{
    const std::wstring full = L"\\\\.\\pipe\\" + name;
    HANDLE pipes[2];
    for (HANDLE& pipe : pipes)
    {
        // Both instances are created without FILE_FLAG_OVERLAPPED, so each thread can simply block
        // in its calls. The limit of 2 matches the two clients; the suggested buffer sizes are 64
        // KiB outbound and 1 MiB inbound.
        pipe = CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                2, 1 << 16, 1 << 20, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return 2;
    }
    std::thread first(ServeOne, pipes[0]);
    std::thread second(ServeOne, pipes[1]);
    // The process lives until both clients have been served, and PingPong waits for that exit.
    first.join();
    second.join();
    return 0;
}

// ------------------------------------------------------------ client side

// The exit code of a run that measured nothing (bench/BenchOutcome.h); this
// benchmark has no goals.
constexpr int kFailed = static_cast<int>(bench::Outcome::failed);

HANDLE OpenBlocking(const std::wstring& name)
{
    const std::wstring full = L"\\\\.\\pipe\\" + name;
    // The pipe may not exist yet while the server process starts, or its free instance may not be
    // ready. 2000 tries with 5 ms pauses allow at least 10 seconds.
    for (int i = 0; i < 2000; ++i)
    {
        HANDLE pipe = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
        {
            // A client handle starts in byte-read mode even on a message pipe. Without the switch,
            // a read would not be bound to message limits.
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        Sleep(5);
    }
    return INVALID_HANDLE_VALUE;
}

int PingPong(const std::wstring& self)
{
    const std::wstring name = L"VnPipeBench " + std::to_wstring(GetCurrentProcessId());
    std::wstring command = L"\"" + self + L"\" --serve \"" + name + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION server{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &server))
    {
        std::printf("cannot start the server process (error %lu)\n", GetLastError());
        return kFailed;
    }
    CloseHandle(server.hThread);

    VnIpcClient client(VnString(name.c_str()));
    client.process = server.hProcess;
    VnPipeConnection connection(&client, client.ConnectPipe());
    HANDLE plain = OpenBlocking(name);
    client.process = nullptr;
    int status = 0;
    if (connection.pipe == INVALID_HANDLE_VALUE || plain == INVALID_HANDLE_VALUE)
    {
        std::printf("cannot connect to the server process\n");
        status = kFailed;
    }
    else
    {
        struct Size
        {
            const char* what;
            int bytes;
            int exchanges;
        };
        const Size sizes[] = {
            {"strt (24 B)", static_cast<int>(audio_input::kStartMessageBytes), 2000},
            {"fmt1 (32 B)", static_cast<int>(audio_input::kFormatMessageBytes), 2000},
            {"data 2 ch x 64", 16 + audio_input::DataPayloadBytes(0, 2, 32, 64), 2000},
            {"data 16 ch x 8192", 16 + audio_input::DataPayloadBytes(0, 16, 32, 8192), 100},
        };
        std::printf("ping-pong with a server process, each message answered by a %u-byte reply\n",
                    static_cast<unsigned>(sizeof kReply - 1));
        std::printf("%-20s %16s %16s %8s\n", "message", "WritePipe/Read", "WriteFile/Read", "ratio");
        VnBuffer reply;
        std::vector<char> plainReply(VnIpcClient::kMaxReplyBytes);
        for (const Size& size : sizes)
        {
            std::vector<uint8_t> message(static_cast<size_t>(size.bytes), 0x5A);
            auto overlapped = [&] {
                for (int i = 0; i < size.exchanges; ++i)
                    if (!VnIpcClient::WritePipe(&connection, message.data(), static_cast<uint32_t>(message.size()), 10000) ||
                        !VnIpcClient::ReadPipe(&connection, reply))
                        return false;
                return true;
            };
            auto blocking = [&] {
                for (int i = 0; i < size.exchanges; ++i)
                {
                    DWORD n = 0;
                    if (!WriteFile(plain, message.data(), static_cast<DWORD>(message.size()), &n, nullptr) ||
                        !ReadFile(plain, plainReply.data(), static_cast<DWORD>(plainReply.size()), &n, nullptr))
                        return false;
                }
                return true;
            };
            overlapped();
            blocking();
            const double a = Best(5, overlapped);
            const double b = Best(5, blocking);
            if (a < 0 || b < 0)
            {
                std::printf("%-20s exchange failed\n", size.what);
                status = kFailed;
                break;
            }
            std::printf("%-20s %13.1f us %13.1f us %8.2f\n", size.what, a * 1e6 / size.exchanges,
                        b * 1e6 / size.exchanges, a / b);
        }
    }
    if (plain != INVALID_HANDLE_VALUE)
        CloseHandle(plain);
    CloseHandle(connection.pipe);
    connection.pipe = INVALID_HANDLE_VALUE;
    if (WaitForSingleObject(server.hProcess, 10000) != WAIT_OBJECT_0)
    {
        TerminateProcess(server.hProcess, 9);
        WaitForSingleObject(server.hProcess, 5000);
    }
    CloseHandle(server.hProcess);
    return status;
}

void Parsing()
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(kReply);
    const size_t length = sizeof kReply - 1;
    // A copy takes far less time than a parse, so it is repeated 100 times as often to give a span
    // the clock can measure well.
    const int replies = 20000;
    const int copies = 2000000;
    std::vector<uint8_t> target(length);
    const double parse = Best(5, [&] {
        for (int i = 0; i < replies; ++i)
            g_sink = g_sink + static_cast<size_t>(audio_input::ReadStartReply(bytes, length).zone + 1);
        return true;
    });
    const double copy = Best(5, [&] {
        for (int i = 0; i < copies; ++i)
        {
            std::memcpy(target.data(), bytes, length);
            // Reading a changing byte of the target makes the copied data count, so the memcpy
            // cannot be removed.
            g_sink = g_sink + target[static_cast<size_t>(i) % length];
        }
        return true;
    });
    // Each total is divided by its own count: 0.1 s for 20000 parses is 5 us, 0.02 s for 2000000
    // copies is 0.01 us, a ratio of 500.
    const double perParse = parse / replies;
    const double perCopy = copy / copies;
    std::printf("\nreading a %u-byte start-of-link reply (LoadFromUtf8 and its four keys)\n",
                static_cast<unsigned>(length));
    std::printf("%-20s %13.2f us\n%-20s %13.4f us\n%-20s %13.0f\n", "per reply", perParse * 1e6, "memcpy of its bytes",
                perCopy * 1e6, "ratio", perParse / perCopy);
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wstring(argv[1]) == L"--serve")
        return Serve(argv[2]);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The program starts its own executable as the server. Parsing needs no pipe and runs even if
    // the ping-pong failed; the exit code reflects the ping-pong alone.
    const int status = PingPong(self);
    Parsing();
    return status;
}
