// A C++ exception inside a host call (here: the channel buffers running out
// of memory, or failing otherwise) ends the call with an error result and a
// text; it never reaches the host, and the stream stays as it was.
#include "driver/DiagnosedDriver.h"
#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "tests/driver/StreamingTestHost.h"
#include "tests/driver/StreamingTestSupport.h"
#include "tests/player_standin/PlayerHarness.h"
#include "tests/driver/QuietHost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

using streaming_test::EnvironmentScope;
using streaming_test::StreamingTestHost;
using standin::PlayerProcess;
using standin::ScratchFolder;

namespace
{
int g_buffersBeforeFailure = 0;

template <typename Failure>
std::unique_ptr<VnBuffer> FailingBuffer(int bytes)
{
    if (g_buffersBeforeFailure-- <= 0)
        throw Failure("no buffer");
    auto buffer = std::make_unique<VnBuffer>();
    buffer->Reserve(bytes, VnBuffer::kZeroFill);
    return buffer;
}

// bad_alloc has no constructor from a text.
struct OutOfMemory : std::bad_alloc
{
    explicit OutOfMemory(const char*) {}
};

using quiet_host::HostText;

void NoMemoryForTheDroppedBlocks(DriverErrorReason reason)
{
    if (reason == DriverErrorReason::blocksDropped)
        throw OutOfMemory("no text");
}

class HostCallException : public ::testing::Test
{
protected:
    HostCallException() : profile_(L"USERPROFILE", profileFolder_.Path()) {}
    void TearDown() override
    {
        SetChannelBufferMaker(nullptr);
        DriverCallLog::SetLineFault(nullptr);
        DriverError::SetTextFault(nullptr);
        DeleteFileW(LogPath().c_str());
        CDiagnosticsLog::Instance().Refresh();
    }
    std::wstring LogPath() const { return profileFolder_.File(CDiagnosticsLog::kFileName); }
    bool TurnLogOn()
    {
        HANDLE file = CreateFileW(LogPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(file);
        return CDiagnosticsLog::Instance().Refresh();
    }
    std::string LogText() const
    {
        std::ifstream in(LogPath().c_str(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ScratchFolder profileFolder_;
    EnvironmentScope profile_;
};
} // namespace

TEST_F(HostCallException, ABufferThatCannotBeMadeFailsCreateBuffersAndKeepsTheStream)
{
    struct Case
    {
        const char* what;
        ChannelBufferMaker maker;
        ASIOError result;
        DriverErrorReason reason;
        const char* text;
    };
    const Case cases[] = {
        {"out of memory", &FailingBuffer<OutOfMemory>, ASE_NoMemory, DriverErrorReason::outOfMemory,
         "createBuffers ran out of memory and was not done. Close some programs, then try again."},
        {"another exception", &FailingBuffer<std::runtime_error>, ASE_HWMalfunction, DriverErrorReason::callFailed,
         "createBuffers failed inside the driver and was not done. Select the driver again in the audio program."},
    };
    ASSERT_TRUE(TurnLogOn());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto* driver = new CDiagnosedASIODriver();
        driver->AddRef();
        ASIOCallbacks callbacks = quiet_host::Callbacks();
        ASIOBufferInfo made[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
        ASSERT_EQ(driver->createBuffers(made, 2, 64, &callbacks), ASE_OK);

        // The third of four buffers fails.
        g_buffersBeforeFailure = 2;
        SetChannelBufferMaker(c.maker);
        int untouched = 0;
        ASIOBufferInfo refused[4] = {};
        for (long ch = 0; ch < 4; ++ch)
            refused[ch] = {ASIOFalse, ch, {&untouched, &untouched}};
        EXPECT_EQ(driver->createBuffers(refused, 4, 128, &callbacks), c.result);
        SetChannelBufferMaker(nullptr);
        EXPECT_EQ(driver->LastError().Reason(), c.reason);
        EXPECT_EQ(HostText(*driver), c.text);
        for (const ASIOBufferInfo& info : refused)
            EXPECT_TRUE(info.buffers[0] == &untouched && info.buffers[1] == &untouched)
                << "the host's records of a refused creation were written";

        // The stream made before is there as it was made.
        EXPECT_EQ(driver->State(), StreamState::prepared);
        EXPECT_EQ(driver->BufferSize(), 64);
        EXPECT_EQ(driver->Format().channels, 2u);
        long in = 0, out = 0;
        EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, 64);
        // ... and the driver goes on answering.
        ASIOBufferInfo again[4] = {};
        for (long ch = 0; ch < 4; ++ch)
            again[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
        EXPECT_EQ(driver->createBuffers(again, 4, 128, &callbacks), ASE_OK);
        EXPECT_NE(again[3].buffers[1], nullptr);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(driver->State(), StreamState::initialised);
        driver->Release();
    }
    // The frame wrote the call, its result and why.
    const std::string log = LogText();
    EXPECT_NE(log.find("createBuffers -> ASE_NoMemory"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("failure: ") + cases[0].text), std::string::npos) << log;
    EXPECT_NE(log.find("createBuffers -> ASE_HWMalfunction"), std::string::npos) << log;
}

// Calls whose answer is not a result code keep their own answer when memory
// runs out in their log lines (the only part of them that allocates): init
// answers false, as for a driver that cannot be used, and getDriverVersion
// its version, never the error code.
TEST_F(HostCallException, OutOfMemoryInTheLogLinesLeavesInitFalseAndTheVersionAsItIs)
{
    ASSERT_TRUE(TurnLogOn());
    auto* driver = new CDiagnosedASIODriver();
    driver->AddRef();
    // With memory, the same calls answer as usual.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->getDriverVersion(), kDriverVersion);

    DriverCallLog::SetLineFault([](const wchar_t*) { throw OutOfMemory("no line"); });
    const ASIOBool initialised = driver->init(nullptr);
    const long version = driver->getDriverVersion();
    DriverCallLog::SetLineFault(nullptr);
    EXPECT_EQ(initialised, ASIOFalse);
    EXPECT_EQ(version, kDriverVersion);
    EXPECT_EQ(driver->LastError().Reason(), DriverErrorReason::outOfMemory);
    // With memory again, the call is made and logged as before.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    driver->Release();
    EXPECT_NE(LogText().find("init -> ASIOTrue"), std::string::npos);
}

// The end of a stream that dropped blocks records how many; when memory runs
// out as the host stops or releases it, nothing leaves the running stream's
// destructor (which would end the host): the stream ends, and the reason
// stands with a text that needed no memory.
TEST_F(HostCallException, AStreamThatDroppedBlocksEndsWithoutMemory)
{
    enum class End
    {
        stop,
        release,
    };
    const End ends[] = {End::stop, End::release};
    for (End end : ends)
    {
        SCOPED_TRACE(end == End::stop ? "stop" : "Release");
        PlayerProcess player;
        ASSERT_TRUE(player.Start({L"--immediate", L"--exit-after-blocks", L"3"}));
        StreamingTestHost host;
        ASSERT_EQ(host.Create(2, 256), ASE_OK);
        host.BeginRun(1);
        ASSERT_EQ(host.Asio().start(), ASE_OK);
        DWORD code = 0;
        ASSERT_TRUE(player.WaitExit(10000, code));
        // Blocks after the quit reach no player.
        ASSERT_TRUE(host.WaitCallbacks(host.Count() + 10, 5000));
        if (end == End::stop)
        {
            DriverError::SetTextFault(&NoMemoryForTheDroppedBlocks);
            const ASIOError stopped = host.Asio().stop();
            DriverError::SetTextFault(nullptr);
            EXPECT_EQ(stopped, ASE_OK);
            EXPECT_EQ(host.Driver().State(), StreamState::prepared);
            EXPECT_EQ(host.Driver().LastError().Reason(), DriverErrorReason::blocksDropped);
            const std::string text = HostText(host.Asio());
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find('%'), std::string::npos) << text;
        }
        else
        {
            DriverError::SetTextFault(&NoMemoryForTheDroppedBlocks);
            host.Release();
            DriverError::SetTextFault(nullptr);
        }
        const int callbacks = host.Count();
        Sleep(100);
        EXPECT_EQ(host.Count(), callbacks) << "a callback after the stream ended";
    }
}
