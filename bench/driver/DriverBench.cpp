// Measures, side by side in one run, against the reference player:
//  1. the driver's buffer-switch cycle (host callback, interleave, "data"
//     write, reply read) against a raw ping-pong of the same message sizes on
//     the same pipe, with the player answering every block at once
//     (--immediate): 2 x 64, 2 x 512 and 16 x 8192 frames. Two raw forms are
//     measured: overlapped I/O with one reused event and a bounded wait (what
//     a client with time-outs needs at least), and plain blocking
//     WriteFile/ReadFile. Goal: the driver at least 0.9 of the overlapped form.
//  2. heap allocations per steady-state cycle, counted by this program's own
//     operator new (every allocation of the system's code goes through it).
//     Goal: 0.
//  3. the interleave step against memcpy of the same bytes.
//  4. pacing without a player: the player quits while the driver streams,
//     and the callbacks of the next 10 s are compared with the sample rate,
//     at 64 and 512 frames. Goal: error under 0.1 %.
//  5. the cadence without a player, the same way, at 64 frames / 192 kHz (a
//     333 us block) and 512 frames / 48 kHz: p1 and p99 of the gaps between
//     callbacks in block durations (goal: between 0.5 and 1.5) and the mean
//     rate error (goal: under 0.01 %).
// Runs are repeated and the best of each kept, since these machines are shared.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "driver/BlockPacer.h"
#include "driver/Interleave.h"
#include "driver/VantorAsioDriver.h"
#include "player/PlayerContract.h"
#include "tools/common/AllocationCounter.h"

namespace
{
constexpr uint32_t kRate = 44100;
constexpr double kMeasureSeconds = 0.4;
constexpr int kRepeats = 9;
constexpr int kWarmUpCycles = 50;
constexpr double kPacingSeconds = 10.0;

double Now()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

std::wstring ProgramFolder()
{
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// ------------------------------------------------------------ the player

class Player
{
public:
    ~Player() { End(); }

    bool Start(const wchar_t* switches)
    {
        End();
        const std::wstring exe = ProgramFolder() + player_contract::kExecutableName;
        std::wstring command = L"\"" + exe + L"\" --no-wav " + switches;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info))
            return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        // Ready once its pipe accepts a client (the probe is dropped at once).
        const std::wstring pipe = std::wstring(L"\\\\.\\pipe\\") + player_contract::kAudioInputServerName;
        for (int i = 0; i < 2000; ++i)
        {
            if (FindWindowW(player_contract::kMainWindowClass, nullptr) != nullptr &&
                WaitNamedPipeW(pipe.c_str(), 0))
                return true;
            if (WaitForSingleObject(process_, 5) == WAIT_OBJECT_0)
                return false;
        }
        return false;
    }

    void End()
    {
        if (process_ == nullptr)
            return;
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
        process_ = nullptr;
        // The window goes with the process.
        for (int i = 0; i < 500 && FindWindowW(player_contract::kMainWindowClass, nullptr) != nullptr; ++i)
            Sleep(10);
    }

private:
    HANDLE process_ = nullptr;
};

// ------------------------------------------------------------ raw ping-pong

std::string Message(const char tag[4], const void* payload, uint32_t bytes)
{
    std::string out(16 + bytes, '\0');
    std::memcpy(out.data(), tag, 4);
    const int64_t length = bytes;
    std::memcpy(out.data() + 8, &length, 8);
    if (bytes > 0 && payload != nullptr)
        std::memcpy(out.data() + 16, payload, bytes);
    return out;
}

class RawClient
{
public:
    explicit RawClient(bool overlapped) : overlapped_(overlapped), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        reply_.resize(16384);
    }
    ~RawClient()
    {
        if (pipe_ != INVALID_HANDLE_VALUE)
        {
            const std::string stop = Message("stop", nullptr, 0);
            Write(stop.data(), static_cast<DWORD>(stop.size()));
            CloseHandle(pipe_);
        }
        CloseHandle(event_);
    }

    bool Open(uint32_t channels)
    {
        const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + player_contract::kAudioInputServerName;
        pipe_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            overlapped_ ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE)
            return false;
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr))
            return false;
        const uint32_t start[2] = {2, 0};
        const uint32_t format[4] = {kRate, 32, channels, 0};
        return Exchange(Message("strt", start, 8)) && Exchange(Message("fmt1", format, 16));
    }

    bool Exchange(const std::string& message)
    {
        return Write(message.data(), static_cast<DWORD>(message.size())) && Read();
    }

private:
    bool Finish(BOOL started, OVERLAPPED& overlapped, DWORD& bytes)
    {
        if (!started && GetLastError() != ERROR_IO_PENDING)
            return false;
        if (WaitForSingleObject(event_, 10000) != WAIT_OBJECT_0)
        {
            CancelIo(pipe_);
            GetOverlappedResult(pipe_, &overlapped, &bytes, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe_, &overlapped, &bytes, FALSE) != FALSE;
    }

    bool Write(const char* bytes, DWORD length)
    {
        DWORD written = 0;
        if (!overlapped_)
            return WriteFile(pipe_, bytes, length, &written, nullptr) && written == length;
        // WriteFile and ReadFile reset the event as they begin.
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        return Finish(WriteFile(pipe_, bytes, length, nullptr, &overlapped), overlapped, written) &&
               written == length;
    }

    bool Read()
    {
        DWORD got = 0;
        if (!overlapped_)
            return ReadFile(pipe_, reply_.data(), static_cast<DWORD>(reply_.size()), &got, nullptr) && got > 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        return Finish(ReadFile(pipe_, reply_.data(), static_cast<DWORD>(reply_.size()), nullptr, &overlapped),
                      overlapped, got) &&
               got > 0;
    }

    bool overlapped_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_;
    std::vector<char> reply_;
};

// Cycles per second of the raw ping-pong; 0 on failure.
double RawRateHere(bool overlapped, uint32_t channels, uint32_t frames)
{
    RawClient client(overlapped);
    if (!client.Open(channels))
        return 0.0;
    const std::vector<uint32_t> samples(static_cast<size_t>(channels) * frames, 0x3F000000u);
    const std::string block = Message("data", samples.data(), static_cast<uint32_t>(samples.size() * 4));
    for (int i = 0; i < kWarmUpCycles; ++i)
        if (!client.Exchange(block))
            return 0.0;
    long cycles = 0;
    const double start = Now();
    double elapsed = 0.0;
    while ((elapsed = Now() - start) < kMeasureSeconds)
    {
        if (!client.Exchange(block))
            return 0.0;
        ++cycles;
    }
    return static_cast<double>(cycles) / elapsed;
}

// The raw ping-pong on a thread of the driver worker's priority, so that
// neither side gains from the scheduler.
double RawRate(bool overlapped, uint32_t channels, uint32_t frames)
{
    double rate = 0.0;
    std::thread runner([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        rate = RawRateHere(overlapped, channels, frames);
    });
    runner.join();
    return rate;
}

// ------------------------------------------------------------ the driver as a host sees it

struct HostState
{
    std::atomic<long> callbacks{0};
    // Marks taken by the callback itself: callback number, time, allocations.
    long markAt[2] = {0, 0};
    double markTime[2] = {0.0, 0.0};
    long markAllocations[2] = {0, 0};
    std::atomic<int> marksTaken{0};
    // Callback times, while `recording` (the array is sized beforehand, so
    // the callback allocates nothing).
    double* times = nullptr;
    long timesCapacity = 0;
    std::atomic<long> timesTaken{0};
    std::atomic<bool> recording{false};
};
HostState* g_host = nullptr;

void HostBufferSwitch(long, ASIOBool)
{
    HostState& host = *g_host;
    const long made = host.callbacks.fetch_add(1) + 1;
    const int mark = host.marksTaken.load();
    if (mark < 2 && made == host.markAt[mark])
    {
        host.markTime[mark] = Now();
        host.markAllocations[mark] = AllocationCount();
        host.marksTaken.store(mark + 1);
    }
    if (host.recording.load(std::memory_order_relaxed))
    {
        const long taken = host.timesTaken.load(std::memory_order_relaxed);
        if (taken < host.timesCapacity)
        {
            host.times[taken] = Now();
            host.timesTaken.store(taken + 1, std::memory_order_relaxed);
        }
    }
}
long HostMessage(long, long, void*, double*) { return 0; }

class DriverHost
{
public:
    DriverHost() : driver_(new CVantorASIODriver())
    {
        driver_->AddRef();
        callbacks_.bufferSwitch = &HostBufferSwitch;
        callbacks_.asioMessage = &HostMessage;
        g_host = &state_;
    }
    ~DriverHost()
    {
        driver_->Release();
        g_host = nullptr;
    }

    bool Create(uint32_t channels, uint32_t frames, double rate = 0.0)
    {
        if (rate > 0.0 && driver_->setSampleRate(rate) != ASE_OK)
            return false;
        infos_.assign(channels, ASIOBufferInfo{});
        for (uint32_t j = 0; j < channels; ++j)
            infos_[j].channelNum = static_cast<long>(j);
        return driver_->createBuffers(infos_.data(), static_cast<long>(channels), static_cast<long>(frames),
                                      &callbacks_) == ASE_OK;
    }

    // Starts with marks at callbacks `first` and `second`; waits for the
    // second (or the time-out), then stops.
    bool Stream(long first, long second, double timeoutSeconds, IASIO** keepRunning = nullptr)
    {
        state_.callbacks = 0;
        state_.marksTaken = 0;
        state_.markAt[0] = first;
        state_.markAt[1] = second;
        if (driver_->start() != ASE_OK)
            return false;
        const double start = Now();
        while (state_.marksTaken.load() < 2 && Now() - start < timeoutSeconds)
            Sleep(5);
        driver_->stop();
        return state_.marksTaken.load() == 2;
    }

    IASIO& Asio() { return *driver_; }
    HostState& State() { return state_; }

    double Rate() const
    {
        return static_cast<double>(state_.markAt[1] - state_.markAt[0]) /
               (state_.markTime[1] - state_.markTime[0]);
    }
    double AllocationsPerCycle() const
    {
        return static_cast<double>(state_.markAllocations[1] - state_.markAllocations[0]) /
               static_cast<double>(state_.markAt[1] - state_.markAt[0]);
    }

private:
    CVantorASIODriver* driver_;
    ASIOCallbacks callbacks_ = {};
    std::vector<ASIOBufferInfo> infos_;
    HostState state_;
};

// ------------------------------------------------------------ parts

struct Config
{
    uint32_t channels;
    uint32_t frames;
};
const Config kConfigs[] = {{2, 64}, {2, 512}, {16, 8192}};

bool CompareCycles()
{
    Player player;
    if (!player.Start(L"--immediate"))
    {
        std::printf("cannot start the reference player\n");
        return false;
    }
    std::printf("buffer-switch cycle against a raw ping-pong of the same sizes, player answering at once\n");
    std::printf("%-18s %12s %12s %12s %10s %10s %12s\n", "frames", "driver/s", "raw ovl/s", "raw blk/s",
                "vs ovl", "vs blk", "allocs/cycle");
    for (const Config& c : kConfigs)
    {
        double driverBest = 0.0;
        double overlappedBest = 0.0;
        double blockingBest = 0.0;
        double allocations = -1.0;
        // Each repeat measures the three side by side; the ratios of the
        // same repeat are paired, and their median is what load drifts
        // disturb least.
        std::vector<double> vsOverlapped;
        std::vector<double> vsBlocking;
        for (int repeat = 0; repeat < kRepeats; ++repeat)
        {
            const double overlapped = RawRate(true, c.channels, c.frames);
            DriverHost host;
            if (!host.Create(c.channels, c.frames))
                return false;
            // The first pass sizes the measured span to about kMeasureSeconds.
            const long span = driverBest > 0.0 ? static_cast<long>(driverBest * kMeasureSeconds) : 100;
            if (!host.Stream(kWarmUpCycles, kWarmUpCycles + span, 30.0))
            {
                std::printf("the driver did not stream\n");
                return false;
            }
            const double driver = host.Rate();
            const double blocking = RawRate(false, c.channels, c.frames);
            if (overlapped <= 0.0 || blocking <= 0.0)
            {
                std::printf("the raw ping-pong failed\n");
                return false;
            }
            driverBest = std::fmax(driverBest, driver);
            overlappedBest = std::fmax(overlappedBest, overlapped);
            blockingBest = std::fmax(blockingBest, blocking);
            vsOverlapped.push_back(driver / overlapped);
            vsBlocking.push_back(driver / blocking);
            allocations = std::fmax(allocations, host.AllocationsPerCycle());
        }
        char label[32];
        std::snprintf(label, sizeof label, "%u x %u", c.channels, c.frames);
        const double ratio = Median(vsOverlapped);
        std::printf("%-18s %12.0f %12.0f %12.0f %10.3f %10.3f %12.2f%s\n", label, driverBest, overlappedBest,
                    blockingBest, ratio, Median(vsBlocking), allocations,
                    ratio >= 0.9 && allocations == 0.0 ? "" : "   (goal missed)");
    }
    std::printf("rates: best of %d; ratios: median of the %d paired ratios\n", kRepeats, kRepeats);
    std::printf("goals: driver at least 0.9 of the overlapped raw rate, 0 allocations per cycle\n\n");
    return true;
}

void CompareInterleave()
{
    std::printf("interleave of one half against memcpy of the same bytes\n");
    std::printf("%-18s %14s %14s %10s\n", "frames", "interleave us", "memcpy us", "ratio");
    for (const Config& c : kConfigs)
    {
        std::vector<std::vector<uint32_t>> channels(c.channels, std::vector<uint32_t>(c.frames, 0x3F800000u));
        const uint8_t* sources[kMaxInterleavedChannels] = {};
        for (uint32_t ch = 0; ch < c.channels; ++ch)
            sources[ch] = reinterpret_cast<const uint8_t*>(channels[ch].data());
        std::vector<uint8_t> payload(static_cast<size_t>(c.channels) * c.frames * 4);
        std::vector<uint8_t> flat(payload.size(), 1);
        const int rounds = static_cast<int>(4000000 / payload.size()) + 10;
        double interleave = 1e30;
        double copy = 1e30;
        for (int repeat = 0; repeat < 5; ++repeat)
        {
            double start = Now();
            for (int i = 0; i < rounds; ++i)
                InterleaveHalf(payload.data(), sources, static_cast<int>(c.channels), static_cast<int>(c.frames));
            interleave = std::fmin(interleave, (Now() - start) / rounds);
            start = Now();
            for (int i = 0; i < rounds; ++i)
            {
                std::memcpy(payload.data(), flat.data(), payload.size());
                // Keeps the copy from being folded away.
                flat[static_cast<size_t>(i) % flat.size()] ^= payload[0];
            }
            copy = std::fmin(copy, (Now() - start) / rounds);
        }
        char label[32];
        std::snprintf(label, sizeof label, "%u x %u", c.channels, c.frames);
        std::printf("%-18s %14.3f %14.3f %10.2f\n", label, interleave * 1e6, copy * 1e6, interleave / copy);
    }
    std::printf("\n");
}

bool MeasurePacing()
{
    std::printf("pacing without a player: callbacks over %.0f s after the player quit, against the sample rate\n",
                kPacingSeconds);
    std::printf("%-18s %14s %14s %12s\n", "frames", "callbacks/s", "expected/s", "error");
    bool ok = true;
    for (uint32_t frames : {64u, 512u})
    {
        Player player;
        if (!player.Start(L"--immediate"))
            return false;
        DriverHost host;
        if (!host.Create(2, frames))
            return false;
        const double expected = static_cast<double>(kRate) / frames;
        HostState& state = host.State();
        state.callbacks = 0;
        state.marksTaken = 2; // no marks until the player is gone
        if (host.Asio().start() != ASE_OK)
            return false;
        Sleep(200);
        player.End();
        // The first cycles after the quit find the broken pipe; the marks
        // span the following ten seconds.
        Sleep(100);
        const long now = state.callbacks.load();
        state.markAt[0] = now + 20;
        state.markAt[1] = now + 20 + static_cast<long>(expected * kPacingSeconds);
        state.marksTaken = 0;
        const double start = Now();
        while (state.marksTaken.load() < 2 && Now() - start < kPacingSeconds * 3)
            Sleep(20);
        host.Asio().stop();
        if (state.marksTaken.load() < 2)
        {
            std::printf("%-18u did not finish\n", frames);
            ok = false;
            continue;
        }
        const double rate = host.Rate();
        const double error = rate / expected - 1.0;
        std::printf("%-18u %14.3f %14.3f %11.4f%%%s\n", frames, rate, expected, error * 100.0,
                    std::fabs(error) < 0.001 ? "" : "   (goal missed)");
    }
    std::printf("goal: error under 0.1 %%\n");
    return ok;
}
constexpr double kCadenceSeconds = 10.0;
constexpr double kGapGoalLow = 0.5;
constexpr double kGapGoalHigh = 1.5;
constexpr double kRateErrorGoal = 0.0001;

// The value at fraction `q` of sorted `values`.
double Quantile(const std::vector<double>& values, double q)
{
    if (values.empty())
        return 0.0;
    const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

bool MeasureCadence()
{
    BlockPacer probe;
    probe.Reset();
    std::printf("cadence without a player: gaps between callbacks over %.0f s after the player quit "
                "(coarse wait: %s)\n",
                kCadenceSeconds, probe.HasHighResolutionTimer() ? "high-resolution timer" : "millisecond wait");
    // Each figure's column names its goal.
    std::printf("%-16s %10s %12s %12s %10s %10s %16s\n", "frames @ rate", "block us", "p1 (>= 0.5)",
                "p99 (<= 1.5)", "max gap", "callbacks", "error (< 0.01%)");
    struct Case
    {
        uint32_t frames;
        uint32_t rate;
    };
    const Case cases[] = {{64, 192000}, {512, 48000}};
    bool ok = true;
    for (const Case& c : cases)
    {
        const double blockSeconds = static_cast<double>(c.frames) / c.rate;
        const double expected = 1.0 / blockSeconds;
        std::vector<double> times(static_cast<size_t>(expected * kCadenceSeconds * 1.2) + 100);
        Player player;
        if (!player.Start(L"--immediate"))
            return false;
        DriverHost host;
        if (!host.Create(2, c.frames, c.rate))
            return false;
        HostState& state = host.State();
        state.marksTaken = 2; // the marks are not used here
        state.times = times.data();
        state.timesCapacity = static_cast<long>(times.size());
        if (host.Asio().start() != ASE_OK)
            return false;
        Sleep(200);
        player.End();
        // The first cycles after the quit find the broken pipe.
        Sleep(100);
        state.recording = true;
        Sleep(static_cast<DWORD>(kCadenceSeconds * 1000));
        state.recording = false;
        host.Asio().stop();
        const long taken = state.timesTaken.load();
        if (taken < 100)
        {
            std::printf("%u @ %u: only %ld callbacks\n", c.frames, c.rate, taken);
            ok = false;
            continue;
        }
        std::vector<double> gaps;
        gaps.reserve(static_cast<size_t>(taken));
        for (long i = 1; i < taken; ++i)
            gaps.push_back((times[static_cast<size_t>(i)] - times[static_cast<size_t>(i) - 1]) / blockSeconds);
        std::sort(gaps.begin(), gaps.end());
        const double p1 = Quantile(gaps, 0.01);
        const double p99 = Quantile(gaps, 0.99);
        const double rate = static_cast<double>(taken - 1) /
                            (times[static_cast<size_t>(taken) - 1] - times[0]);
        const double error = rate / expected - 1.0;
        const bool met = p1 >= kGapGoalLow && p99 <= kGapGoalHigh && std::fabs(error) < kRateErrorGoal;
        char label[32];
        std::snprintf(label, sizeof label, "%u @ %u", c.frames, c.rate);
        std::printf("%-16s %10.1f %12.3f %12.3f %10.3f %10ld %15.5f%%%s\n", label, blockSeconds * 1e6, p1, p99,
                    gaps.back(), taken, error * 100.0, met ? "" : "   (goal missed)");
    }
    std::printf("goals: p1 and p99 of the gaps between %.1f and %.1f blocks, rate error under %.2f %%\n",
                kGapGoalLow, kGapGoalHigh, kRateErrorGoal * 100.0);
    return ok;
}
} // namespace

// With the argument "cadence" only the cadence is measured.
int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"cadence") == 0)
        return MeasureCadence() ? 0 : 1;
    timeBeginPeriod(1);
    const bool cycles = CompareCycles();
    CompareInterleave();
    const bool pacing = cycles && MeasurePacing();
    timeEndPeriod(1);
    // Without the program's own 1 ms resolution: the pacer takes it itself.
    std::printf("\n");
    const bool cadence = cycles && MeasureCadence();
    return cycles && pacing && cadence ? 0 : 1;
}
