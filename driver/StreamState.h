#pragma once
// The stream's state as the host sees it, what a prepared stream holds, and
// the one word through which mode changes made by host calls reach the
// running cycle.
#include "driver/AsioTypes.h"
#include "foundation/VnArray.h"
#include "foundation/VnBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>

// initialised --createBuffers--> prepared --start--> running
// prepared --createBuffers--> prepared (made anew); --disposeBuffers--> initialised
// running --stop from a host thread--> prepared, once the worker has ended
// running --stop, disposeBuffers or Release inside the host's buffer switch--> stopping
// stopping --the next host call that needs the worker ended--> prepared,
//     or initialised when the host disposed of its buffers in that switch
// Host threads make every change under the host-call lock; the worker makes
// only the one from running to stopping, from inside the host's own switch.
enum class StreamState : uint32_t
{
    initialised, // no buffers: start refuses, stop and disposeBuffers have nothing to end
    prepared,    // buffers and callbacks: start may begin the stream
    running,     // the worker runs the cycle
    stopping,    // the worker was asked to end after its current cycle
};

// What createBuffers made, as the cycle reads it: nothing of it changes while
// the worker runs (createBuffers refuses then, and a disposeBuffers from
// inside the host's switch lets go of the buffers only once the worker has
// ended).
struct PreparedStream
{
    // A copy: the host's record may be a temporary of its own call. All
    // null while no stream is prepared.
    ASIOCallbacks callbacks = {};
    // One double buffer per created channel: half 0, then half 1.
    VnOwnedPtrArray<VnBuffer> channelBuffers;
    long halfFrames = 0; // frames per half, as the buffers were made
    int halfBytes = 0;   // bytes per half of one channel
    bool timeInfo = false; // the host said yes to time info
    // The host disposed of the buffers inside its own switch: the cycle
    // sends no more of them, and they go once the worker has ended.
    bool disposedInSwitch = false;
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
