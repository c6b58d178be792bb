#include "tools/player/PlaybackClock.h"

namespace refplayer
{
PlaybackClock::PlaybackClock(uint32_t sampleRate, uint32_t targetLatencyMs, int64_t ticksPerSecond)
    : rate_(sampleRate > 0 ? sampleRate : 1), ticksPerSecond_(ticksPerSecond > 0 ? ticksPerSecond : 1),
      targetFrames_((static_cast<uint64_t>(rate_) * targetLatencyMs + 500) / 1000)
{
}

// Split so that neither product overflows for streams of any realistic length.
uint64_t PlaybackClock::PlayedFrames(int64_t now) const
{
    if (!started_ || now <= startTicks_)
        return 0;
    uint64_t ticks = static_cast<uint64_t>(now - startTicks_);
    uint64_t perSecond = static_cast<uint64_t>(ticksPerSecond_);
    return (ticks / perSecond) * rate_ + (ticks % perSecond) * rate_ / perSecond;
}

int64_t PlaybackClock::TicksForFrames(uint64_t frames) const
{
    uint64_t perSecond = static_cast<uint64_t>(ticksPerSecond_);
    // Rounded up, so that at the returned tick the frames have been played.
    return static_cast<int64_t>((frames / rate_) * perSecond + ((frames % rate_) * perSecond + rate_ - 1) / rate_);
}

uint64_t PlaybackClock::QueuedFrames(int64_t now) const
{
    uint64_t played = PlayedFrames(now);
    return played >= receivedFrames_ ? 0 : receivedFrames_ - played;
}

int64_t PlaybackClock::AddBlock(uint64_t frames, int64_t now)
{
    if (!started_)
    {
        started_ = true;
        startTicks_ = now;
        receivedFrames_ = 0;
    }
    else if (PlayedFrames(now) > receivedFrames_)
    {
        // Underrun: restart the clock so that the queue is just empty now.
        startTicks_ = now - TicksForFrames(receivedFrames_);
    }
    receivedFrames_ += frames;
    if (receivedFrames_ <= targetFrames_)
        return now;
    int64_t due = startTicks_ + TicksForFrames(receivedFrames_ - targetFrames_);
    return due > now ? due : now;
}
} // namespace refplayer
