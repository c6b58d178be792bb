#pragma once
// The stream's state as the host sees it, the prepared and the running
// stream as objects whose lifetimes are those states, and
// the one word through which mode changes made by host calls reach the
// running cycle.
#include "driver/AsioTypes.h"
#include "driver/Relink.h"
#include "driver/StreamWorker.h"
#include "foundation/VnArray.h"
#include "foundation/VnBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

// initialised --createBuffers--> prepared --start--> running
// prepared --createBuffers--> prepared (made anew); --disposeBuffers--> initialised
// running --stop from a host thread--> prepared, once the worker has ended
// running --stop, disposeBuffers or Release inside the host's buffer switch--> stopping
// stopping --the next host call that needs the worker ended--> prepared,
//     or initialised when the host disposed of its buffers in that switch
// Host threads make every change under the host-call lock. From inside the
// host's own switch the worker only asks for the end (running to stopping,
// and a disposal of the buffers noted for then); the next host call that
// needs the worker ended makes the rest. A driver object whose last
// reference went in that switch is destroyed on the worker's thread once the
// cycle has returned, under the lock as on a host thread.
enum class StreamState : uint32_t
{
    initialised, // no buffers: start refuses, stop and disposeBuffers have nothing to end
    prepared,    // buffers and callbacks: start may begin the stream
    running,     // the worker runs the cycle
    stopping,    // the worker was asked to end after its current cycle
};

// What start began: the worker that runs the cycle and the re-link helper
// beside it. Starting the stream is making it, ending the stream is
// destroying it: it lives from just before the worker starts until the
// worker has ended, on a host thread (or on the worker's thread for a driver
// object the worker destroys, once the cycle has returned). Its members end
// in reverse order: the worker first (waited for: a host thread ends a
// stream only once its stop was asked, so this takes at most one cycle),
// then the helper, whose link not yet taken becomes the link's connection
// for the next start.
class RunningStream
{
public:
    RunningStream(StreamWorker::Body& body, CIPCLivePluginFeeder& link, RelinkShared& relinkShared)
        : relink(link, relinkShared), worker(body)
    {
    }
    RunningStream(const RunningStream&) = delete;
    RunningStream& operator=(const RunningStream&) = delete;

    // Stopping: the worker was asked to end after its current cycle.
    bool Stopping() { return worker.IsStopRequested(); }

    CRelinkHelper relink;
    StreamWorker worker;
    // The host disposed of the buffers inside its own switch (only the
    // worker writes this): the cycle sends no more of them, and they go
    // once the worker has ended, with the prepared stream.
    bool disposedInSwitch = false;
};

// What createBuffers made, as the cycle reads it: it lives from
// createBuffers to disposeBuffers (or the next createBuffers), and nothing of
// it changes while the worker runs (createBuffers refuses then, and a
// disposeBuffers from inside the host's switch lets go of it only once the
// worker has ended). A running stream lives inside it.
struct PreparedStream
{
    // A copy: the host's record may be a temporary of its own call.
    ASIOCallbacks callbacks = {};
    // One double buffer per created channel: half 0, then half 1.
    VnOwnedPtrArray<VnBuffer> channelBuffers;
    long halfFrames = 0; // frames per half, as the buffers were made
    int halfBytes = 0;   // bytes per half of one channel
    bool timeInfo = false; // the host said yes to time info
    std::optional<RunningStream> running;
};

// One channel's double buffer of `bytes` zeroed bytes, as createBuffers
// makes it; throws std::bad_alloc when memory runs out (the host-call frame
// turns that into ASE_NoMemory and its text).
std::unique_ptr<VnBuffer> MakeChannelBuffer(int bytes);
// Tests: installs `make` in place of the default for the buffers made from
// now on (null: the default again), so that a failure can be put in.
using ChannelBufferMaker = std::unique_ptr<VnBuffer> (*)(int bytes);
void SetChannelBufferMaker(ChannelBufferMaker make);

// Mode changes a host call makes while the stream runs, handed to the cycle
// in one atomic word: the time-info flags raised since the last cycle took
// them, and whether the time code is read. The cycle takes both with one
// atomic operation; host calls never wait for it.
class StreamModes
{
public:
    struct Taken
    {
        unsigned long raisedFlags; // time-info flags to add to this switch
        bool timeCodeReading;
    };

    void RaiseFlags(unsigned long flags) { m_word.fetch_or(static_cast<uint32_t>(flags) & ~kTimeCodeBit); }
    void SetTimeCodeReading(bool on)
    {
        if (on)
            m_word.fetch_or(kTimeCodeBit);
        else
            m_word.fetch_and(~kTimeCodeBit);
    }
    bool TimeCodeReading() const { return (m_word.load() & kTimeCodeBit) != 0; }
    // The cycle: the raised flags are taken (and cleared), the time-code
    // switch is read and stays.
    Taken Take()
    {
        const uint32_t word = m_word.fetch_and(kTimeCodeBit);
        return {static_cast<unsigned long>(word & ~kTimeCodeBit), (word & kTimeCodeBit) != 0};
    }

private:
    // Above every time-info flag.
    static constexpr uint32_t kTimeCodeBit = 0x80000000u;
    static_assert(((kSystemTimeValid | kSampleRateChanged | kClockSourceChanged) & kTimeCodeBit) == 0);
    std::atomic<uint32_t> m_word{0};
};
