#include "tools/player/StreamSession.h"

#include "tools/player/AudioProtocol.h"
#include "tools/player/PlayerLog.h"
#include "tools/player/PlayerText.h"
#include "tools/player/QuitSignal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace refplayer
{
namespace
{
// A reply that cannot be written within this time is cancelled and ends the session.
constexpr DWORD kWriteLimitMs = 10000;
constexpr size_t kInitialReadBytes = 64 * 1024 + kHeaderBytes;
constexpr int kMaxErrorLines = 100;
// A reply to a message of `kind` carries these three keys; "Version" also
// in the reply to "strt" that is refused, so the client sees what the server speaks.
constexpr char kResult[] = "Result";

uint32_t Get32(const uint8_t* at)
{
    // Little-endian, read byte by byte so the address needs no alignment: 10 27 00 00 gives 10000.
    // Each byte is widened before the shift, because a top byte of 0x80 or more would not fit a
    // signed int.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}
int64_t Get64(const uint8_t* at)
{
    // The bits are combined unsigned and then reinterpreted, so a length with its top bit set
    // comes out negative, which the callers test for.
    return static_cast<int64_t>(static_cast<uint64_t>(Get32(at)) | static_cast<uint64_t>(Get32(at + 4)) << 32);
}

std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

const char* KindName(std::optional<ReplyKind> kind)
{
    if (!kind)
        return "message";
    switch (*kind)
    {
    case ReplyKind::Start: return "strt";
    case ReplyKind::Format: return "fmt1";
    case ReplyKind::Data: return "data";
    }
    return "message";
}
} // namespace

// One I/O event is enough because the session thread has a single read or write outstanding at a
// time. The context is kept by reference and must outlive the session.
StreamSession::StreamSession(const SessionContext& context, int clientId, UniqueHandle pipe)
    : context_(context), clientId_(clientId), pipe_(std::move(pipe)),
      ioEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), catchUpRequest_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      catchUpDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

// Joining does not ask the thread to stop. Unless the stop event is set or the conversation ends
// by itself, destruction blocks here.
StreamSession::~StreamSession() { Join(); }

// The thread works on this object through its pointer, so the object must live until Join has
// returned.
void StreamSession::Start() { thread_ = std::thread(&StreamSession::Run, this); }

void StreamSession::Join()
{
    if (thread_.joinable())
        thread_.join();
}

int64_t StreamSession::Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void StreamSession::Run()
{
    ULONG clientPid = 0;
    GetNamedPipeClientProcessId(pipe_.Get(), &clientPid);
    context_.log.Write("client %d: connected pid=%lu", clientId_, clientPid);
    message_.resize(kInitialReadBytes);
    for (;;)
    {
        size_t size = 0;
        bool tooLong = false;
        if (!ReadMessage(size, tooLong))
            break;
        // Taken right after the read, so delays counted from the arrival include the time spent on
        // handling and on writing the capture.
        int64_t arrival = Now();
        if (tooLong)
        {
            // ReadMessage has already drained the long message, so the pipe stands at the next one
            // and the session can go on after the error reply.
            if (!Error(std::nullopt, arrival, "message longer than %u bytes", kMaxMessageBytes))
                break;
            continue;
        }
        if (!Handle(message_.data(), size, arrival))
            break;
        if (stopReading_)
        {
            // A stalled reader: what the client writes stays in the pipe,
            // and there is never anything to catch up on.
            context_.log.Write("client %d: reading stopped", clientId_);
            // The stop event is at index 0 and the catch-up request at index 1. Each request is
            // acknowledged at once, and any other result of the wait ends the session.
            const HANDLE waits[2] = {context_.stopEvent, catchUpRequest_.Get()};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            {
                ResetEvent(catchUpRequest_.Get());
                SetEvent(catchUpDone_.Get());
            }
            break;
        }
    }
    {
        // StopCapture may run at this moment on another thread. With hasFormat_ cleared under the
        // same lock, it cannot ask for a new file afterwards.
        std::lock_guard<std::mutex> lock(captureMutex_);
        CloseCaptureLocked();
        hasFormat_ = false;
        reopenOnData_ = false;
    }
    // The handle is closed, not disconnected: a reply the client has not read yet stays readable.
    pipe_.Reset();
    context_.log.Write("client %d: closed blocks=%llu", clientId_, static_cast<unsigned long long>(totalBlocks_));
    // Set before the event, so a CatchUp caller woken by it already sees the session as finished.
    // Without the event, that caller would sit out its whole limit.
    finished_ = true;
    SetEvent(catchUpDone_.Get());
}

void StreamSession::CatchUp(DWORD limitMs)
{
    if (finished_.load())
        return;
    // The old acknowledgement is cleared before the request is made. The other way round, a quick
    // answer could be wiped and the wait would run to its limit. The request stays set until the
    // session thread acts on it, so one made while a message is being handled is not lost. The
    // caller is not told whether the limit ran out.
    ResetEvent(catchUpDone_.Get());
    SetEvent(catchUpRequest_.Get());
    WaitForSingleObject(catchUpDone_.Get(), limitMs);
}

void StreamSession::AcknowledgeCatchUpIfIdle()
{
    DWORD waiting = 0;
    // With a message waiting, the request stays set: the next read takes that message, and a later
    // read that finds the pipe empty gives way again.
    if (PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
        return;
    // The request is cleared first, since a caller released by the second event may ask again at
    // once and that new request must survive.
    ResetEvent(catchUpRequest_.Get());
    SetEvent(catchUpDone_.Get());
}

// Turns a just-started overlapped call into one result. The caller must make no other system call
// in between, because the error code of the start is read here. A call that completed at once, or
// stopped at a full buffer, goes straight to the final query for its byte count.
StreamSession::Io StreamSession::Finish(BOOL started, OVERLAPPED& overlapped, DWORD& bytes, DWORD limitMs, bool read)
{
    bytes = 0;
    if (!started)
    {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING)
        {
            // A read also gives way to a catch-up request.
            HANDLE waits[3] = {overlapped.hEvent, context_.stopEvent, catchUpRequest_.Get()};
            // Writes wait on two handles only, so a catch-up cannot cancel a reply under way. When
            // several are signalled the lowest index wins, so a completed operation is taken
            // before a stop.
            DWORD wait = WaitForMultipleObjects(read ? 3 : 2, waits, FALSE, limitMs);
            if (wait != WAIT_OBJECT_0)
            {
                // The record and buffer must outlive the operation: cancel and wait for it.
                CancelIoEx(pipe_.Get(), &overlapped);
                const BOOL done = GetOverlappedResult(pipe_.Get(), &overlapped, &bytes, TRUE);
                // For a stop, a timeout or a failed wait, whatever the cancelled operation still
                // transferred is not used.
                if (wait != WAIT_OBJECT_0 + 2)
                    return wait == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::Failed;
                // A message that had already come into the read before the
                // cancel is handled as any other; with nothing read, the
                // session is idle unless a message waits in the pipe.
                if (done)
                    return Io::Done;
                if (GetLastError() == ERROR_MORE_DATA)
                    return Io::MoreData;
                AcknowledgeCatchUpIfIdle();
                return Io::Retry;
            }
        }
        else if (error != ERROR_MORE_DATA)
        {
            return Io::Failed;
        }
    }
    if (GetOverlappedResult(pipe_.Get(), &overlapped, &bytes, TRUE))
        return Io::Done;
    return GetLastError() == ERROR_MORE_DATA ? Io::MoreData : Io::Failed;
}

bool StreamSession::ReadExact(uint8_t* into, size_t count)
{
    // A byte stream may deliver less than was asked for, so the loop goes on until the count is
    // met; a payload of 2.5 MiB takes at least three reads. A count of 0 succeeds without touching
    // the pipe.
    while (count > 0)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent_.Get();
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1u << 20));
        DWORD bytes = 0;
        Io io = Finish(ReadFile(pipe_.Get(), into, chunk, nullptr, &overlapped), overlapped, bytes, INFINITE, true);
        // Nothing was transferred, so the position and the remaining count still hold.
        if (io == Io::Retry)
            continue;
        if ((io != Io::Done && io != Io::MoreData) || bytes == 0)
            return false;
        into += bytes;
        count -= bytes;
    }
    return true;
}

bool StreamSession::ReadMessage(size_t& size, bool& tooLong)
{
    size = 0;
    tooLong = false;
    if (context_.options.bytePipe)
    {
        // A byte stream has no message bounds: the header's length frames the message.
        if (!ReadExact(message_.data(), kHeaderBytes))
            return false;
        int64_t payload = Get64(message_.data() + 8);
        // After a bad length the start of the next message is unknown, so the connection is closed
        // instead of answered with an error.
        if (payload < 0 || payload > static_cast<int64_t>(kMaxDataPayloadBytes))
        {
            context_.log.Write("client %d: error: payload length %lld in a byte stream, closing", clientId_,
                               static_cast<long long>(payload));
            return false;
        }
        // The buffer only grows, and the header already read survives the resize. The move may
        // change its address, so the pointer is fetched anew below.
        if (message_.size() < kHeaderBytes + static_cast<size_t>(payload))
            message_.resize(kHeaderBytes + static_cast<size_t>(payload));
        if (!ReadExact(message_.data() + kHeaderBytes, static_cast<size_t>(payload)))
            return false;
        size = kHeaderBytes + static_cast<size_t>(payload);
        return true;
    }

    for (;;)
    {
        // Each further part lands behind the bytes already read. Once the message is too long, the
        // parts overwrite one another in the scratch buffer and size stops counting.
        uint8_t* into = tooLong ? scratch_.data() : message_.data() + size;
        size_t room = tooLong ? scratch_.size() : message_.size() - size;
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent_.Get();
        DWORD bytes = 0;
        Io io = Finish(ReadFile(pipe_.Get(), into, static_cast<DWORD>(room), nullptr, &overlapped), overlapped,
                       bytes, INFINITE, true);
        if (io == Io::Failed || io == Io::Stopped)
            return false;
        if (io == Io::Retry)
            continue;
        if (!tooLong)
            size += bytes;
        if (io == Io::Done)
            return true;
        // The message goes on: grow up to the limit, then drain the rest.
        if (!tooLong && message_.size() >= kMaxMessageBytes)
        {
            tooLong = true;
            scratch_.resize(kInitialReadBytes);
        }
        else if (!tooLong)
        {
            // Doubling keeps the number of reads low for large messages, and the larger buffer is
            // kept for later ones.
            message_.resize(std::min<size_t>(kMaxMessageBytes, message_.size() * 2));
        }
    }
}

bool StreamSession::WriteReply(const std::string& bytes)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioEvent_.Get();
    DWORD written = 0;
    // This fails when the client has stopped reading and the pipe stays full for the whole limit.
    // A partial write counts as a failure too.
    Io io = Finish(WriteFile(pipe_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped),
                   overlapped, written, kWriteLimitMs, false);
    return io == Io::Done && written == bytes.size();
}

bool StreamSession::WaitUntil(int64_t tick)
{
    for (;;)
    {
        int64_t now = Now();
        if (now >= tick)
            return true;
        // Rounded up to whole milliseconds: at 10,000,000 ticks per second, 15,000 ticks left give
        // 2 ms. Rounding down would give 0 for the last fraction and make the loop spin. The wait
        // is capped at a minute, and the loop then measures again.
        int64_t ms = ((tick - now) * 1000 + context_.ticksPerSecond - 1) / context_.ticksPerSecond;
        if (WaitForSingleObject(context_.stopEvent, static_cast<DWORD>(std::min<int64_t>(ms, 60000))) ==
            WAIT_OBJECT_0)
            return false;
    }
}

bool StreamSession::Reply(std::optional<ReplyKind> kind, const Items& items, int64_t arrival, int64_t due)
{
    ReplyFault fault;
    if (kind)
        fault = context_.options.faults[static_cast<size_t>(*kind)];
    if (fault.missing)
        return true;
    if (fault.missingOnce && !context_.unansweredOnce[static_cast<size_t>(*kind)].exchange(true))
    {
        context_.log.Write("client %d: %s left unanswered (once)", clientId_, KindName(kind));
        return true;
    }
    if (fault.delayMs >= 0)
        due = arrival + static_cast<int64_t>(fault.delayMs) * context_.ticksPerSecond / 1000;
    if (!WaitUntil(due))
        return false;
    std::string bytes;
    if (fault.garbage)
        bytes = GarbageReply();
    else if (fault.oversizeBytes > 0)
        bytes = PadIpcReply(items, fault.oversizeBytes);
    else
        bytes = MakeIpcReply(items);
    if (!WriteReply(bytes))
    {
        context_.log.Write("client %d: error: reply to %s not written", clientId_, KindName(kind));
        return false;
    }
    return true;
}

bool StreamSession::Error(std::optional<ReplyKind> kind, int64_t arrival, const char* format, ...)
{
    // The limit is for the log alone: the last line allowed carries the notice, and later errors
    // are still answered.
    if (errorsLogged_ < kMaxErrorLines)
    {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        ++errorsLogged_;
        context_.log.Write("client %d: error: %s -> result=0%s", clientId_, text,
                           errorsLogged_ == kMaxErrorLines ? " (further errors not logged)" : "");
    }
    Items items = {{kResult, "0"}};
    if (kind == ReplyKind::Start)
        items.emplace_back("Version", std::to_string(kProtocolVersion));
    // Error replies take the same path as good ones, so the faults set for that kind apply to them
    // too. The result says whether the session goes on.
    return Reply(kind, items, arrival, arrival);
}

bool StreamSession::Handle(const uint8_t* message, size_t size, int64_t arrival)
{
    if (size < kHeaderBytes)
        return Error(std::nullopt, arrival, "message of %u bytes is shorter than a header",
                     static_cast<unsigned>(size));
    uint32_t tag = Get32(message);
    int64_t payloadLength = Get64(message + 8);
    size_t payloadBytes = size - kHeaderBytes;
    std::optional<ReplyKind> kind;
    // Stays 0 for data, whose size varies; HandleData then checks for whole frames itself.
    uint32_t expected = 0;
    switch (tag)
    {
    case kTagStart: kind = ReplyKind::Start; expected = kStartPayloadBytes; break;
    case kTagFormat: kind = ReplyKind::Format; expected = kFormatPayloadBytes; break;
    case kTagData: kind = ReplyKind::Data; break;
    case kTagStop:
        // Stray bytes on a stop are only logged. It ends the session in any case, and without a
        // reply.
        if (payloadBytes != 0 || payloadLength != 0)
            context_.log.Write("client %d: error: stop with payload length %lld and %u payload bytes", clientId_,
                               static_cast<long long>(payloadLength), static_cast<unsigned>(payloadBytes));
        context_.log.Write("client %d: stop", clientId_);
        return false;
    default:
        return Error(std::nullopt, arrival, "unknown tag 0x%08X", tag);
    }
    // The header must agree with the bytes that arrived. On a byte pipe this holds already, since
    // ReadMessage framed the message by that same length.
    if (payloadLength < 0 || static_cast<uint64_t>(payloadLength) != payloadBytes)
        return Error(kind, arrival, "%s payload length %lld but %u payload bytes", KindName(kind),
                     static_cast<long long>(payloadLength), static_cast<unsigned>(payloadBytes));
    if (expected != 0 && payloadBytes != expected)
        return Error(kind, arrival, "%s payload of %u bytes, expected %u", KindName(kind),
                     static_cast<unsigned>(payloadBytes), expected);
    const uint8_t* payload = message + kHeaderBytes;
    // Has a value here, because a stop and an unknown tag have returned above.
    switch (*kind)
    {
    case ReplyKind::Start: return HandleStart(payload, arrival);
    case ReplyKind::Format: return HandleFormat(payload, arrival);
    case ReplyKind::Data: return HandleData(payload, payloadBytes, arrival);
    }
    return false;
}

bool StreamSession::HandleStart(const uint8_t* payload, int64_t arrival)
{
    if (started_)
        return Error(ReplyKind::Start, arrival, "second strt on one connection");
    uint32_t version = Get32(payload);
    unsigned flag = payload[4];
    bool accepted = version == kProtocolVersion;
    // Only an accepted strt counts, so a client refused for its version may try again on the same
    // connection.
    started_ = accepted;
    context_.log.Write("client %d: strt version=%u flag=%u -> result=%d", clientId_, version, flag, accepted ? 1 : 0);
    Items items;
    if (accepted)
        items = {{kResult, "1"},
                 {"Version", std::to_string(context_.options.startVersion)},
                 {"TargetLatencyMS", std::to_string(context_.options.targetLatencyMs)},
                 {"Zone", Number(context_.options.zone)}};
    else
        items = {{kResult, "0"}, {"Version", std::to_string(kProtocolVersion)}};
    return Reply(ReplyKind::Start, items, arrival, arrival);
}

bool StreamSession::HandleFormat(const uint8_t* payload, int64_t arrival)
{
    if (!started_)
        return Error(ReplyKind::Format, arrival, "fmt1 before an accepted strt");
    uint32_t rate = Get32(payload);
    uint32_t bits = Get32(payload + 4);
    uint32_t channels = Get32(payload + 8);
    uint32_t reserved = Get32(payload + 12);
    // Refused formats count as well, but not those sent before an accepted strt.
    ++formatsSeen_;
    const int rejectAfter = context_.options.rejectFormatAfter;
    // With a limit of 2, the first and second fmt1 pass this test and the third is refused; a
    // limit of 0 refuses them all.
    const bool refusedByCount = rejectAfter >= 0 && formatsSeen_ > rejectAfter;
    bool accepted = !context_.options.rejectFormat && !refusedByCount && bits == kSampleBits && channels >= kMinChannels &&
                    channels <= kMaxChannels && rate >= kMinSampleRate && rate <= kMaxSampleRate;
    {
        // A new format ends the running capture, whether or not the format is taken.
        std::lock_guard<std::mutex> lock(captureMutex_);
        CloseCaptureLocked();
        hasFormat_ = accepted;
        // A reopening still pending belonged to the old format. Left set, it would make the first
        // data block open a second file.
        reopenOnData_ = false;
        if (accepted)
        {
            sampleRate_ = rate;
            channels_ = channels;
        }
    }
    context_.log.Write("client %d: fmt1 rate=%u bits=%u channels=%u reserved=%u -> result=%d", clientId_, rate, bits,
                       channels, reserved, accepted ? 1 : 0);
    if (accepted)
    {
        // Each accepted format starts a new clock. Only the session thread uses it, so it needs no
        // lock.
        clock_.emplace(rate, context_.options.targetLatencyMs, context_.ticksPerSecond);
        std::lock_guard<std::mutex> lock(captureMutex_);
        OpenCaptureLocked();
    }
    else
    {
        // HandleData takes the missing clock as the sign that no format is in force, so a refused
        // format also ends an earlier accepted one.
        clock_.reset();
    }
    // A setting of 0 stops reading after the first fmt1, even a refused one. Run tests the flag
    // after this reply has gone out.
    stopReading_ = context_.options.stopReadingAfter == 0 && formatsSeen_ == 1;
    return Reply(ReplyKind::Format, {{kResult, accepted ? "1" : "0"}}, arrival, arrival);
}

bool StreamSession::HandleData(const uint8_t* payload, size_t bytes, int64_t arrival)
{
    if (!clock_)
        return Error(ReplyKind::Data, arrival, "data without an accepted fmt1");
    // Four bytes per sample: in stereo a frame is 8 bytes, so 3840 bytes are 480 frames, while
    // 3844 leave 4 over and are refused.
    size_t frameBytes = 4u * channels_;
    if (bytes == 0 || bytes % frameBytes != 0)
        return Error(ReplyKind::Data, arrival, "data of %u bytes is not whole frames of %u bytes",
                     static_cast<unsigned>(bytes), static_cast<unsigned>(frameBytes));
    uint64_t frames = bytes / frameBytes;
    {
        std::lock_guard<std::mutex> lock(captureMutex_);
        // After StopCapture the next file is opened only when data comes, so a silent client
        // leaves no empty file behind.
        if (reopenOnData_)
        {
            reopenOnData_ = false;
            OpenCaptureLocked();
        }
        if (captureBlocks_ == 0)
            context_.log.Write("client %d: data first block of capture %d frames=%llu", clientId_, captureNumber_,
                               static_cast<unsigned long long>(frames));
        // A failed append is reported once per capture and does not change the reply. Later blocks
        // are still offered to the file and counted.
        if (wav_.IsOpen() && !wav_.Append(payload, bytes) && !captureFull_)
        {
            captureFull_ = true;
            context_.log.Write("client %d: error: capture %d cannot take block %llu and later ones", clientId_,
                               captureNumber_, static_cast<unsigned long long>(captureBlocks_ + 1));
        }
        ++captureBlocks_;
    }
    ++totalBlocks_;
    // The clock is told of each block even when its due time is then replaced. A late block
    // overrides the immediate mode, and a delay fault in Reply overrides both.
    int64_t due = clock_->AddBlock(frames, arrival);
    if (context_.options.immediate)
        due = arrival;
    if (context_.options.lateDataBlock != 0 && totalBlocks_ == context_.options.lateDataBlock)
        due = arrival + static_cast<int64_t>(context_.options.lateDataMs) * context_.ticksPerSecond / 1000;
    const int stopAfter = context_.options.stopReadingAfter;
    // Counted over the whole session, not per capture. The block that reaches the count is still
    // answered.
    stopReading_ = stopAfter > 0 && totalBlocks_ == static_cast<uint64_t>(stopAfter);
    // The counter is shared by all sessions, and the atomic increment gives each block its own
    // number, so just one session meets the exit count below.
    uint32_t accepted = ++context_.acceptedBlocks;
    // The wait for the due time happens on this thread, so the client's next message is not read
    // until this one is answered.
    if (!Reply(ReplyKind::Data, {{kResult, "1"}}, arrival, due))
        return false;
    if (context_.options.extraDataReply != 0 && totalBlocks_ == context_.options.extraDataReply)
    {
        context_.log.Write("client %d: unasked reply after data block %llu", clientId_,
                           static_cast<unsigned long long>(totalBlocks_));
        // The arrival time has passed already, so the extra reply follows the first without a
        // wait.
        if (!Reply(ReplyKind::Data, {{kResult, "1"}}, arrival, arrival))
            return false;
    }
    if (context_.options.exitAfterBlocks != 0 && accepted == context_.options.exitAfterBlocks)
    {
        context_.log.Write("client %d: exit after %u data blocks", clientId_, accepted);
        context_.quit.Request(3, "exit-after-blocks");
        return false;
    }
    return true;
}

void StreamSession::OpenCaptureLocked()
{
    // The caller must hold captureMutex_. The number and counters move on even when no files are
    // written, so the log still tells captures apart.
    ++captureNumber_;
    captureBlocks_ = 0;
    captureFull_ = false;
    if (context_.wavDir.empty())
        return;
    // The third capture of client 2 goes to stream-2-3.wav.
    capturePath_ = context_.wavDir + L"\\stream-" + std::to_wstring(clientId_) + L"-" +
                   std::to_wstring(captureNumber_) + L".wav";
    if (wav_.Open(capturePath_, sampleRate_, static_cast<uint16_t>(channels_)))
        context_.log.Write("wav: open client=%d capture=%d path=%s", clientId_, captureNumber_,
                           ToUtf8(capturePath_).c_str());
    else
        context_.log.Write("wav: error: cannot create %s (error %lu)", ToUtf8(capturePath_).c_str(), GetLastError());
}

bool StreamSession::CloseCaptureLocked()
{
    if (!wav_.IsOpen())
        return false;
    uint64_t frames = wav_.Frames();
    bool complete = wav_.Close();
    context_.log.Write("wav: closed client=%d capture=%d frames=%llu blocks=%llu%s path=%s", clientId_,
                       captureNumber_, static_cast<unsigned long long>(frames),
                       static_cast<unsigned long long>(captureBlocks_), complete ? "" : " incomplete",
                       ToUtf8(capturePath_).c_str());
    // True means that a file was open, even if it was closed incomplete.
    return true;
}

bool StreamSession::StopCapture()
{
    std::lock_guard<std::mutex> lock(captureMutex_);
    bool closed = CloseCaptureLocked();
    // The clock and the format stay as they are, so the conversation goes on and only the file
    // changes. If no file was open, nothing is armed.
    if (closed && hasFormat_)
        reopenOnData_ = true;
    return closed;
}
} // namespace refplayer
