#include "tests/driver/StreamingTestHost.h"

#include "driver/DiagnosedDriver.h"

#include <mmsystem.h>

namespace streaming_test
{
namespace
{
// Room for the records of the longest run a test makes.
constexpr size_t kRecordCapacity = 8192;

// Each step is reversible (xor-shifts and odd multipliers), so different inputs give different
// outputs; 0 stays 0.
uint32_t Mix(uint32_t value)
{
    value ^= value >> 16;
    value *= 0x7FEB352Du;
    value ^= value >> 15;
    value *= 0x846CA68Bu;
    value ^= value >> 16;
    return value;
}
} // namespace

// Depends on its arguments alone, so the callbacks and InterleavedPattern agree on each word.
// Where frame, block and channel add up to 5 modulo 13, a special word is used: in block 0, frame
// 5 of channel 0 and frame 4 of channel 1.
uint32_t PatternWord(uint32_t run, uint32_t block, uint32_t channel, uint32_t frame)
{
    static const uint32_t kSpecial[] = {0x7FC00001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u,
                                        0x7F800000u, 0xFF800000u, 0x7F800001u, 0x807FFFFFu};
    const uint32_t word = Mix(run * 0x9E3779B9u ^ Mix(block * 0x85EBCA6Bu ^ Mix(channel * 0xC2B2AE35u ^ frame)));
    return (frame + block + channel) % 13 == 5 ? kSpecial[word % 8] : word;
}

std::vector<uint32_t> InterleavedPattern(uint32_t run, uint32_t blocks, uint32_t channels, uint32_t frames)
{
    std::vector<uint32_t> words;
    words.reserve(static_cast<size_t>(blocks) * channels * frames);
    // Channel runs fastest: with 2 channels and 64 frames, block 1, frame 3, channel 1 lands at
    // (64 + 3) * 2 + 1 = 135.
    for (uint32_t block = 0; block < blocks; ++block)
        for (uint32_t frame = 0; frame < frames; ++frame)
            for (uint32_t channel = 0; channel < channels; ++channel)
                words.push_back(PatternWord(run, block, channel, frame));
    return words;
}

StreamingTestHost* StreamingTestHost::s_active = nullptr;

StreamingTestHost::StreamingTestHost() : StreamingTestHost(Options{}) {}

StreamingTestHost::StreamingTestHost(const Options& options)
    : options_(options), driver_(options.diagnosed ? new CDiagnosedASIODriver() : new CVantorASIODriver()), reached_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      records_(kRecordCapacity)
{
    // The host's own reference, given back by Release.
    driver_->AddRef();
    s_active = this;
    callbacks_.bufferSwitch = options_.plainSwitch ? &StreamingTestHost::BufferSwitch : nullptr;
    callbacks_.sampleRateDidChange = &StreamingTestHost::SampleRateDidChange;
    callbacks_.asioMessage = options_.messageCallback ? &StreamingTestHost::Message : nullptr;
    callbacks_.bufferSwitchTimeInfo = options_.timeInfoSwitch ? &StreamingTestHost::BufferSwitchTimeInfo : nullptr;
}

StreamingTestHost::~StreamingTestHost()
{
    // The driver goes first, so a callback made during its release still finds the host and an
    // open event.
    Release();
    s_active = nullptr;
    CloseHandle(reached_);
}

void StreamingTestHost::Release()
{
    // The null check lets the destructor call this again after a test released the driver early.
    if (driver_ != nullptr)
        driver_->Release();
    driver_ = nullptr;
}

ASIOError StreamingTestHost::Create(long channels, long frames)
{
    // Zeroed entries keep the buffer pointers null until the driver fills them in; OnCallback
    // skips null ones.
    infos_.assign(static_cast<size_t>(channels), ASIOBufferInfo{});
    for (long j = 0; j < channels; ++j)
    {
        infos_[static_cast<size_t>(j)].isInput = ASIOFalse;
        infos_[static_cast<size_t>(j)].channelNum = j;
    }
    frames_ = frames;
    return driver_->createBuffers(infos_.data(), channels, frames, &callbacks_);
}

void StreamingTestHost::BeginRun(uint32_t run)
{
    // run_ is not atomic, so no callback may be running here.
    run_ = run;
    count_ = 0;
    target_ = 0;
    ResetEvent(reached_);
}

bool StreamingTestHost::WaitCallbacks(int count, DWORD timeoutMs)
{
    ResetEvent(reached_);
    target_ = count;
    // The target is stored before the count is read, while OnCallback raises the count before
    // reading the target. At least one side sees the other's change, so the last awaited callback
    // is not missed.
    if (count_.load() >= count)
        return true;
    return WaitForSingleObject(reached_, timeoutMs) == WAIT_OBJECT_0 || count_.load() >= count;
}

bool StreamingTestHost::StreamRun(uint32_t run, int callbacks, DWORD timeoutMs)
{
    BeginRun(run);
    if (driver_->start() != ASE_OK)
        return false;
    const bool reached = WaitCallbacks(callbacks, timeoutMs);
    // stop is evaluated first, so the driver is stopped even after a wait that timed out.
    return driver_->stop() == ASE_OK && reached;
}

int StreamingTestHost::RecordCount() const
{
    // The count runs on past the storage: 9000 callbacks leave 8192 records.
    const int count = count_.load();
    return count < static_cast<int>(kRecordCapacity) ? count : static_cast<int>(kRecordCapacity);
}

void StreamingTestHost::BufferSwitch(long half, ASIOBool directProcess)
{
    if (s_active != nullptr)
        s_active->OnCallback(nullptr, half, directProcess);
}

ASIOTime* StreamingTestHost::BufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool directProcess)
{
    if (s_active != nullptr)
        s_active->OnCallback(params, half, directProcess);
    return params;
}

void StreamingTestHost::SampleRateDidChange(ASIOSampleRate)
{
    if (s_active != nullptr)
        s_active->rateChanges_.fetch_add(1);
}

long StreamingTestHost::Message(long selector, long value, void* message, double* opt)
{
    if (s_active == nullptr)
        return 0;
    return selector == kAsioSupportsTimeInfo ? s_active->options_.timeInfoAnswer : 0;
}

void StreamingTestHost::OnCallback(ASIOTime* params, long half, ASIOBool directProcess)
{
    // Numbers both the record and the pattern block, and relies on callbacks not overlapping.
    const int index = count_.load();
    if (index < static_cast<int>(kRecordCapacity))
    {
        CallbackRecord& record = records_[static_cast<size_t>(index)];
        record.timeInfo = params != nullptr;
        record.half = half;
        record.directProcess = directProcess;
        record.millisecondClock = timeGetTime();
        if (params != nullptr)
        {
            record.position = params->timeInfo.samplePosition;
            record.stamp = params->timeInfo.systemTime;
            record.flags = params->timeInfo.flags;
            record.speed = params->timeInfo.speed;
            record.sampleRate = params->timeInfo.sampleRate;
            record.timeCode = params->timeCode.timeCodeSamples;
            record.timeCodeFlags = params->timeCode.flags;
            record.timeCodeSpeed = params->timeCode.speed;
        }
        else
        {
            driver_->getSamplePosition(&record.position, &record.stamp);
        }
    }
    // The half the driver sends next: this block of the run's pattern.
    if (half == 0 || half == 1)
    {
        for (size_t channel = 0; channel < infos_.size(); ++channel)
        {
            auto* words = static_cast<uint32_t*>(infos_[channel].buffers[half]);
            if (words == nullptr)
                continue;
            for (long frame = 0; frame < frames_; ++frame)
                words[frame] = PatternWord(run_, static_cast<uint32_t>(index), static_cast<uint32_t>(channel),
                                           static_cast<uint32_t>(frame));
        }
    }
    // Raised last, so a test that sees the new count finds the record and the samples finished.
    const int made = count_.fetch_add(1) + 1;
    const int target = target_.load();
    if (target > 0 && made >= target)
        SetEvent(reached_);
}
} // namespace streaming_test
