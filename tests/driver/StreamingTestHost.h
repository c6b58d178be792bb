#pragma once
// A host for the streaming tests: creates the driver object in-process,
// creates its buffers, fills every half it is handed with a known pattern and
// records what each callback saw. The driver's callbacks are plain functions
// without a context, so one host is active at a time.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/VantorAsioDriver.h"

namespace streaming_test
{
// The sample word of frame `frame`, channel `channel` in block `block` of run
// `run`: distinct per position, with words a float path would change (NaN
// payloads, negative zero, denormals, infinities) mixed in.
uint32_t PatternWord(uint32_t run, uint32_t block, uint32_t channel, uint32_t frame);
// `blocks` blocks of the pattern interleaved as the player must have received them.
std::vector<uint32_t> InterleavedPattern(uint32_t run, uint32_t blocks, uint32_t channels, uint32_t frames);

// What one callback saw.
struct CallbackRecord
{
    bool timeInfo = false;      // made through the time-info buffer switch
    long half = -1;
    ASIOBool directProcess = -1;
    ASIOSamples position = {};  // the time record's, or getSamplePosition's in plain mode
    ASIOTimeStamp stamp = {};
    unsigned long flags = 0;
    double speed = 0.0;
    ASIOSampleRate sampleRate = 0.0;
    ASIOSamples timeCode = {};
    unsigned long timeCodeFlags = 0;
    double timeCodeSpeed = 0.0;
    DWORD millisecondClock = 0; // timeGetTime() inside the callback
};

class StreamingTestHost
{
public:
    struct Options
    {
        long timeInfoAnswer = 0;        // answer to kAsioSupportsTimeInfo
        bool messageCallback = true;
        bool plainSwitch = true;
        bool timeInfoSwitch = true;
        // The object the class factory hands to hosts, which writes the
        // diagnostics log, instead of the plain driver.
        bool diagnosed = false;
    };

    explicit StreamingTestHost(const Options& options);
    StreamingTestHost();
    ~StreamingTestHost();
    StreamingTestHost(const StreamingTestHost&) = delete;
    StreamingTestHost& operator=(const StreamingTestHost&) = delete;

    CVantorASIODriver& Driver() { return *driver_; }
    IASIO& Asio() { return *driver_; }

    // createBuffers for output channels 0 .. channels-1.
    ASIOError Create(long channels, long frames);
    const std::vector<ASIOBufferInfo>& Infos() const { return infos_; }
    ASIOCallbacks& Callbacks() { return callbacks_; }

    // The pattern run the callbacks fill in from the next start; resets the count.
    void BeginRun(uint32_t run);
    // Starts, waits for `callbacks` callbacks, stops; false when any step failed.
    bool StreamRun(uint32_t run, int callbacks, DWORD timeoutMs = 20000);
    // Waits until at least `count` callbacks of this run were made.
    bool WaitCallbacks(int count, DWORD timeoutMs);
    int Count() const { return count_.load(); }
    const CallbackRecord& Record(int index) const { return records_[static_cast<size_t>(index)]; }
    int RecordCount() const;
    // How often the driver called sampleRateDidChange.
    int RateChanges() const { return rateChanges_.load(); }

    // Releases the driver object (as a host does at the end).
    void Release();

private:
    static void BufferSwitch(long half, ASIOBool directProcess);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static long Message(long selector, long value, void* message, double* opt);
    void OnCallback(ASIOTime* params, long half, ASIOBool directProcess);

    static StreamingTestHost* s_active;
    Options options_;
    CVantorASIODriver* driver_ = nullptr;
    std::vector<ASIOBufferInfo> infos_;
    ASIOCallbacks callbacks_ = {};
    long frames_ = 0;
    uint32_t run_ = 0;
    std::atomic<int> count_{0};
    std::atomic<int> target_{0};
    std::atomic<int> rateChanges_{0};
    HANDLE reached_ = nullptr;
    std::vector<CallbackRecord> records_;
};
} // namespace streaming_test
