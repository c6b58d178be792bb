// The pipe client against a real server in another process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestServer.h"
#include "foundation/VnBuffer.h"
#include "foundation/VnTimer.h"
#include "link/VnIpcClient.h"

namespace
{
// A client for one test server, with the connection it opened.
struct Link
{
    explicit Link(const LinkTestServer& server) : client(VnString(server.Name().c_str())) {}

    bool Connect()
    {
        connection.pipe = client.ConnectPipe();
        return connection.pipe != INVALID_HANDLE_VALUE;
    }
    bool Write(const std::string& bytes, uint32_t timeoutMs = 5000)
    {
        return VnIpcClient::WritePipe(&connection, bytes.data(), static_cast<uint32_t>(bytes.size()), timeoutMs);
    }
    bool Read(std::string& bytes)
    {
        const bool ok = VnIpcClient::ReadPipe(&connection, reply);
        bytes.assign(reinterpret_cast<const char*>(reply.Data()), static_cast<size_t>(reply.Size()));
        return ok;
    }

    VnIpcClient client;
    VnPipeConnection connection{&client, INVALID_HANDLE_VALUE};
    VnBuffer reply;
};

double TimeConnect(Link& link, bool& connected)
{
    VnTimer timer;
    timer.Start();
    connected = link.Connect();
    return timer.ElapsedMs(false);
}

std::string Fill(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

bool IsWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
} // namespace

TEST(PipeTransport, ExchangesWholeMessagesInOrder)
{
    LinkTestServer server(L"--reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());

    // Message boundaries survive: each write comes back as exactly one reply.
    const std::vector<std::string> messages = {"strt", std::string(1, '\0'), Fill(16384), "x"};
    for (const std::string& m : messages)
        ASSERT_TRUE(link.Write(m));
    for (const std::string& m : messages)
    {
        std::string got;
        ASSERT_TRUE(link.Read(got));
        EXPECT_EQ(got, m);
    }
}

// The buffer-switch loop reads every reply into one buffer and must not
// allocate: a buffer that already has room keeps its block, and only its size
// changes.
TEST(PipeTransport, ReadPipeKeepsTheStorageOfABufferThatHasRoom)
{
    LinkTestServer server(L"--reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());

    std::string got;
    ASSERT_TRUE(link.Write("first"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(link.reply.Capacity(), 16384);
    const uint8_t* block = link.reply.Data();

    ASSERT_TRUE(link.Write("22"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "22");
    EXPECT_EQ(link.reply.Size(), 2);
    EXPECT_EQ(link.reply.Data(), block);

    // A larger block from earlier use is kept too (a freed and re-made block
    // would be 16384 bytes).
    VnBuffer roomy;
    roomy.Reserve(20000, false, 0, true);
    const uint8_t* roomyBlock = roomy.Data();
    ASSERT_TRUE(link.Write("333"));
    ASSERT_TRUE(VnIpcClient::ReadPipe(&link.connection, roomy));
    EXPECT_EQ(roomy.Size(), 3);
    EXPECT_EQ(roomy.Capacity(), 20000);
    EXPECT_EQ(roomy.Data(), roomyBlock);
    EXPECT_EQ(std::memcmp(roomy.Data(), "333", 3), 0);

    // A failed read keeps the block as well and leaves the size at 0.
    VnPipeConnection closed{&link.client, INVALID_HANDLE_VALUE};
    EXPECT_FALSE(VnIpcClient::ReadPipe(&closed, roomy));
    EXPECT_EQ(roomy.Size(), 0);
    EXPECT_EQ(roomy.Data(), roomyBlock);
}

TEST(PipeTransport, ConnectWaitsForAServerThatCreatesItsPipeLate)
{
    LinkTestServer server(L"--create-delay 1500 --reply echo", false);
    ASSERT_TRUE(server.Started());
    Link link(server);
    bool connected = false;
    const double ms = TimeConnect(link, connected);
    ASSERT_TRUE(connected);
    EXPECT_GE(ms, 1000.0);
    std::string got;
    ASSERT_TRUE(link.Write("late"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "late");
}

TEST(PipeTransport, ConnectRetriesABusyPipeUntilAnInstanceIsFree)
{
    LinkTestServer server(L"--busy 1000 --reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    bool connected = false;
    const double ms = TimeConnect(link, connected);
    ASSERT_TRUE(connected);
    EXPECT_GE(ms, 700.0);
}

// Both ten-second bounds, run side by side to keep the suite short.
TEST(PipeTransport, ConnectGivesUpAfterTenSecondsWhenThePipeNeverAppearsOrStaysBusy)
{
    struct Case
    {
        const wchar_t* switches;
        bool connected = true;
        double ms = 0;
    };
    Case cases[] = {{L"--never-create"}, {L"--busy 0"}};
    std::vector<std::unique_ptr<LinkTestServer>> servers;
    for (Case& c : cases)
        servers.push_back(std::make_unique<LinkTestServer>(c.switches));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            Link link(*servers[i]);
            cases[i].ms = TimeConnect(link, cases[i].connected);
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_TRUE(servers[i]->Started());
        EXPECT_FALSE(cases[i].connected);
        EXPECT_GE(cases[i].ms, 10000.0);
        EXPECT_LT(cases[i].ms, 13000.0);
    }
}

TEST(PipeTransport, ConnectStopsWaitingOnceTheServerProcessHasExited)
{
    // The server never creates its pipe and ends itself after one second.
    LinkTestServer server(L"--never-create --lifetime 1000");
    ASSERT_TRUE(server.Started());
    Link link(server);
    link.client.process = server.DuplicateProcess();
    ASSERT_NE(link.client.process, nullptr);
    bool connected = true;
    const double ms = TimeConnect(link, connected);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(server.WaitForExit(0));
    EXPECT_GE(ms, 500.0);
    EXPECT_LT(ms, 4000.0); // far from the ten-second bound

    link.client.CloseProcess();
    EXPECT_EQ(link.client.process, nullptr);
    link.client.CloseProcess(); // a second close is harmless
}

TEST(PipeTransport, ByteModePipeIsRefused)
{
    LinkTestServer server(L"--byte-mode");
    ASSERT_TRUE(server.Started());
    Link link(server);
    bool connected = true;
    const double ms = TimeConnect(link, connected);
    EXPECT_FALSE(connected);
    EXPECT_LT(ms, 5000.0); // given up at once, not retried to the bound
    // The handle was closed again: the server saw its client leave and ended.
    EXPECT_TRUE(server.WaitForExit(5000));
}

TEST(PipeTransport, ReplyOf16KiBIsReadWholeAndALongerOneIsDrained)
{
    LinkTestServer server(L"--reply fill:16384 --reply fill:16385 --reply hex:4F4B --reply fill:1");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    std::string got;

    ASSERT_TRUE(link.Write("1"));
    EXPECT_TRUE(link.Read(got));
    EXPECT_EQ(got, Fill(16384));

    ASSERT_TRUE(link.Write("2"));
    EXPECT_FALSE(link.Read(got));
    EXPECT_EQ(link.reply.Size(), 0);

    // The next read starts at the next message, not at the tail of the long one.
    ASSERT_TRUE(link.Write("3"));
    EXPECT_TRUE(link.Read(got));
    EXPECT_EQ(got, "OK");
    ASSERT_TRUE(link.Write("4"));
    EXPECT_TRUE(link.Read(got));
    EXPECT_EQ(got, "a");
}

TEST(PipeTransport, ASlowReplyWithinTheBoundIsWaitedFor)
{
    LinkTestServer server(L"--reply-delay 1500 --reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.Write("slow"));
    VnTimer timer;
    timer.Start();
    std::string got;
    EXPECT_TRUE(link.Read(got));
    EXPECT_GE(timer.ElapsedMs(false), 1000.0);
    EXPECT_EQ(got, "slow");
}

TEST(PipeTransport, ReadTimesOutAfterTenSecondsAndThePipeStaysUsable)
{
    LinkTestServer server(L"--reply none --reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    std::string got = "stale";

    ASSERT_TRUE(link.Write("unanswered"));
    VnTimer timer;
    timer.Start();
    EXPECT_FALSE(link.Read(got));
    const double ms = timer.ElapsedMs(false);
    EXPECT_GE(ms, 9900.0);
    EXPECT_LT(ms, 12000.0);
    EXPECT_TRUE(got.empty());

    // The cancelled read took nothing away: the next reply arrives whole.
    ASSERT_TRUE(link.Write("answered"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "answered");
}

TEST(PipeTransport, WriteTheServerDoesNotDrainTimesOutAndThePipeStaysUsable)
{
    LinkTestServer server(L"--no-drain 2500 --in-buffer 4096 --reply echo");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());

    VnTimer timer;
    timer.Start();
    EXPECT_FALSE(link.Write(std::string(1 << 20, 'z'), 300));
    const double ms = timer.ElapsedMs(false);
    EXPECT_GE(ms, 290.0);
    EXPECT_LT(ms, 2000.0);

    ASSERT_TRUE(link.Write("after", 10000));
    std::string got;
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "after");
}

TEST(PipeTransport, WaitOverlappedCancelsAndCompletesTheOperationOnTimeOut)
{
    LinkTestServer server(L"--reply none");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    char buffer[64];
    DWORD count = 123;
    ASSERT_FALSE(ReadFile(link.connection.pipe, buffer, sizeof buffer, &count, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(VnIpcClient::WaitOverlapped(link.connection.pipe, count, overlapped, 100, event));
    // Back from the wait, the read is over: the record and buffer are free.
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_EQ(count, 0u);
    CloseHandle(event);
}

TEST(PipeTransport, AbortEventEndsTheWaitsAtOnce)
{
    // A server that never answers: the reply wait would last its 10 s.
    LinkTestServer server(L"--reply none");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    VnEvent abort;
    ASSERT_TRUE(abort.Create(true, false));
    std::thread setter([&] {
        Sleep(200);
        abort.Set();
    });
    VnBuffer reply;
    VnTimer timer;
    timer.Start();
    EXPECT_FALSE(VnIpcClient::ReadPipe(&link.connection, reply, abort.Get()));
    const double readMs = timer.ElapsedMs(false);
    setter.join();
    EXPECT_GE(readMs, 150.0);
    EXPECT_LT(readMs, 2000.0);
    EXPECT_EQ(reply.Size(), 0);

    // Already set: the next operation gives way before it waits at all.
    timer.Start();
    EXPECT_FALSE(VnIpcClient::ReadPipe(&link.connection, reply, abort.Get()));
    EXPECT_LT(timer.ElapsedMs(false), 1000.0);
    // Without the abort event the link is usable as before.
    EXPECT_TRUE(link.Write("still there"));
}

TEST(PipeTransport, AfterTheServerHasGoneWritesAndReadsFail)
{
    LinkTestServer server(L"--reply echo --messages 1");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    std::string got;
    ASSERT_TRUE(link.Write("last"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "last");
    ASSERT_TRUE(server.WaitForExit(5000));

    VnTimer timer;
    timer.Start();
    EXPECT_FALSE(link.Write("gone", 5000));
    EXPECT_FALSE(link.Read(got));
    EXPECT_LT(timer.ElapsedMs(false), 2000.0); // a broken pipe fails at once
}

TEST(PipeTransport, OperationsOnAMissingPipeFailAndEmptyTheReply)
{
    VnIpcClient client(VnString(L"unused"));
    VnPipeConnection closed{&client, INVALID_HANDLE_VALUE};
    VnBuffer reply;
    reply.Append("old", 3);
    EXPECT_FALSE(VnIpcClient::WritePipe(&closed, "x", 1, 100));
    EXPECT_FALSE(VnIpcClient::ReadPipe(&closed, reply));
    EXPECT_EQ(reply.Size(), 0);
    EXPECT_FALSE(VnIpcClient::WritePipe(nullptr, "x", 1, 100));
    EXPECT_FALSE(VnIpcClient::ReadPipe(nullptr, reply));
}

TEST(PipeTransport, TheServerMayIdentifyButNotImpersonateTheClient)
{
    if (IsWine())
        GTEST_SKIP() << "Wine does not model impersonation levels of pipe clients";
    LinkTestServer server(L"--reply level");
    ASSERT_TRUE(server.Started());
    Link link(server);
    ASSERT_TRUE(link.Connect());
    std::string got;
    ASSERT_TRUE(link.Write("who"));
    ASSERT_TRUE(link.Read(got));
    EXPECT_EQ(got, "identification");
}
