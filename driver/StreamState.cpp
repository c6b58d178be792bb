#include "driver/StreamState.h"

#include <atomic>

namespace
{
std::unique_ptr<VnBuffer> DefaultChannelBuffer(int bytes)
{
    auto buffer = std::make_unique<VnBuffer>();
    buffer->Reserve(bytes, VnBuffer::kZeroFill);
    return buffer;
}

std::atomic<ChannelBufferMaker> g_maker{&DefaultChannelBuffer};
} // namespace

std::unique_ptr<VnBuffer> MakeChannelBuffer(int bytes)
{
    return g_maker.load()(bytes);
}

void SetChannelBufferMaker(ChannelBufferMaker make)
{
    g_maker.store(make != nullptr ? make : &DefaultChannelBuffer);
}
