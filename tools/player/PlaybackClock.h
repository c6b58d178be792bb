#pragma once
#include <cstdint>

namespace refplayer
{
// The playback clock of one stream, the way a sound card consumes audio: from
// the first block on it plays `sampleRate` frames per second out of a queue.
// A block is answered once the queue, with that block added, has drained to
// the target latency, so the queue never holds more than the target latency
// after a reply and a client that waits for each reply runs at the sample rate.
// When the queue runs dry the card plays silence: the clock does not bank
// the lost time, so a late client is not rushed afterwards.
// Times are in ticks of a counter with `ticksPerSecond` (the performance counter).
class PlaybackClock
{
public:
    PlaybackClock(uint32_t sampleRate, uint32_t targetLatencyMs, int64_t ticksPerSecond);

    // A block of `frames` frames arrived at `now`; returns the tick at which
    // its reply may be sent (never earlier than `now`).
    int64_t AddBlock(uint64_t frames, int64_t now);
    // Frames queued and not yet played at `now`.
    uint64_t QueuedFrames(int64_t now) const;
    uint64_t TargetFrames() const { return targetFrames_; }

private:
    uint64_t PlayedFrames(int64_t now) const;
    int64_t TicksForFrames(uint64_t frames) const;

    uint32_t rate_;
    int64_t ticksPerSecond_;
    uint64_t targetFrames_;
    bool started_ = false;
    int64_t startTicks_ = 0; // the tick at which frame 0 of the queue would have been played
    uint64_t receivedFrames_ = 0;
};
} // namespace refplayer
