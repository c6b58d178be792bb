#pragma once
// Streaming as a digital audio workstation does it: the rate, the buffers and
// the callbacks, start, a test signal for a while with a progress line, stop
// and dispose. The callbacks run on the driver's thread and only write into
// storage made beforehand; everything printed is printed from the caller's
// thread.
#include "HostArguments.h"
#include "StreamStatistics.h"
#include "driver/AsioTypes.h"

#include <memory>
#include <string>
#include <vector>

struct CallbackState;

struct StreamOutcome
{
    StreamOutcome();
    ~StreamOutcome();
    StreamOutcome(StreamOutcome&&) noexcept;
    StreamOutcome& operator=(StreamOutcome&&) noexcept;

    bool started = false;         // buffers created and start returned ASE_OK
    std::string failure;          // why the stream could not be set up or started
    std::vector<Check> checks;    // the stream's verdict
    std::vector<std::string> notes; // what the driver asked and told, for the report

    // What was sent, interleaved in buffer order: channel j is buffer-info entry j.
    const float* sent = nullptr;
    std::uint64_t sentFrames = 0;
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
    FILETIME startTime = {};      // wall clock when the stream was started

    // The driver's thread writes here until the driver is released: keep the
    // outcome alive until then.
    std::unique_ptr<CallbackState> state;
};

// Streams on `driver` as `arguments` say, printing the set-up and a progress
// line per second to standard output.
StreamOutcome RunStream(IASIO& driver, const HostArguments& arguments);
