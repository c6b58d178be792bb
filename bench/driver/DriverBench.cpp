// Measures, side by side in one run, against the reference player:
//  1. the driver's buffer-switch cycle (host callback, interleave, "data"
//     write, reply read) against a raw ping-pong of the same message sizes on
//     the same pipe, with the player answering every block at once
//     (--immediate): 2 x 64, 2 x 512 and 16 x 8192 frames. Two raw forms are
//     measured: overlapped I/O with one reused event and a bounded wait (what
//     a client with time-outs needs at least), and plain blocking
//     WriteFile/ReadFile. Goal: the driver at least 0.9 of the overlapped form.
//  2. the host's CPU per second of streamed audio, the same way, at 2 x 64 and
//     2 x 512 frames / 48 kHz, 16 x 64 / 192 kHz, 16 x 512 / 48 kHz and
//     16 x 8192 / 48 kHz: the kernel's per-process figures of this program
//     (the host) and of the player (the pipe server's share), for the driver
//     and both raw forms; the driver again at 2 x 64 / 48 kHz and 16 x 64 /
//     192 kHz with the host in time-info mode (which most hosts ask for).
//     Goal: the driver within 1.1x of the overlapped form.
//  3. heap allocations per steady-state cycle, counted by this program's own
//     operator new (every allocation of the system's code goes through it).
//     Goal: 0.
//  4. the interleave step against memcpy of the same bytes.
//  5. pacing without a player: the player quits while the driver streams,
//     and the callbacks of the next 10 s are compared with the sample rate,
//     at 64 and 512 frames. Goal: error under 0.1 %.
//  6. the self-paced cycle once the player has quit, at 64 frames / 192 kHz
//     (a 333 us block) and 512 frames / 48 kHz, each with the host in plain
//     and in time-info mode, beside an ideal thread that
//     sleeps on a waitable timer until every block's deadline: the host's CPU
//     per second (goal: at most 1.5x the ideal thread's), the mean rate error
//     (goal: under 0.01 %) and the longest gap between callbacks (goal: at
//     most the larger of 2 blocks and 2 ms).
// Runs are repeated and the best of each kept, since these machines are shared.
#include <windows.h>
#include <mmsystem.h>
#include <tlhelp32.h>

#include <algorithm>
#include <iterator>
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

#include "bench/BenchOutcome.h"
#include "driver/BlockPacer.h"
#include "driver/DebugOutput.h"
#include "driver/Interleave.h"
#include "driver/VantorAsioDriver.h"
#include "player/PlayerContract.h"
#include "tools/common/AllocationCounter.h"

using bench::GoalTag;
using bench::Outcome;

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

    HANDLE Process() const { return process_; }

private:
    HANDLE process_ = nullptr;
};

double Seconds(const FILETIME& t)
{
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
}

// Kernel plus user time of this process so far, in seconds.
double OwnCpuSeconds()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    return Seconds(kernel) + Seconds(user);
}

// Kernel plus user time of the threads `process` has now, in seconds: the
// sum of the per-thread figures, since Wine answers GetProcessTimes for
// another process with figures that are not that process's.
double CpuSeconds(HANDLE process)
{
    const DWORD id = process != nullptr ? GetProcessId(process) : 0;
    if (id == 0)
        return 0.0;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0.0;
    double total = 0.0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != id)
            continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        FILETIME created{}, exited{}, kernel{}, user{};
        if (GetThreadTimes(thread, &created, &exited, &kernel, &user))
            total += Seconds(kernel) + Seconds(user);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return total;
}

// The host's (this program's) and the player's CPU and the wall clock at one moment.
struct CpuMark
{
    double host = 0.0;
    double player = 0.0;
    double wall = 0.0;

    static CpuMark Take(HANDLE player)
    {
        CpuMark mark;
        mark.host = OwnCpuSeconds();
        mark.player = CpuSeconds(player);
        mark.wall = Now();
        return mark;
    }
};

// CPU seconds spent between two marks per second of audio streamed.
struct CpuShare
{
    double host = 0.0;
    double player = 0.0;

    static CpuShare Between(const CpuMark& from, const CpuMark& to, double audioSeconds)
    {
        CpuShare share;
        if (audioSeconds > 0.0)
        {
            share.host = (to.host - from.host) / audioSeconds;
            share.player = (to.player - from.player) / audioSeconds;
        }
        return share;
    }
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

    bool Open(uint32_t channels, uint32_t rate = kRate)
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
        const uint32_t format[4] = {rate, 32, channels, 0};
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

// The raw ping-pong's CPU per second of audio over kCpuSeconds, on a thread
// of the worker's priority; false on failure.
constexpr double kCpuSeconds = 2.0;

bool RawCpu(bool overlapped, uint32_t channels, uint32_t frames, uint32_t rate, HANDLE player, CpuShare& share)
{
    bool ok = false;
    std::thread runner([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        RawClient client(overlapped);
        if (!client.Open(channels, rate))
            return;
        const std::vector<uint32_t> samples(static_cast<size_t>(channels) * frames, 0x3F000000u);
        const std::string block = Message("data", samples.data(), static_cast<uint32_t>(samples.size() * 4));
        for (int i = 0; i < kWarmUpCycles; ++i)
            if (!client.Exchange(block))
                return;
        long cycles = 0;
        const CpuMark from = CpuMark::Take(player);
        while (Now() - from.wall < kCpuSeconds)
        {
            if (!client.Exchange(block))
                return;
            ++cycles;
        }
        const CpuMark to = CpuMark::Take(player);
        share = CpuShare::Between(from, to, static_cast<double>(cycles) * frames / rate);
        ok = true;
    });
    runner.join();
    return ok;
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
// Whether the host says yes to time info: the driver then calls the
// time-info switch, and getSamplePosition on every cycle.
enum class TimeInfo
{
    off,
    on,
};
TimeInfo g_timeInfo = TimeInfo::off;
long HostMessage(long selector, long, void*, double*)
{
    return selector == kAsioSupportsTimeInfo && g_timeInfo == TimeInfo::on ? 1 : 0;
}
ASIOTime* HostBufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool direct)
{
    HostBufferSwitch(half, direct);
    return params;
}

class DriverHost
{
public:
    explicit DriverHost(TimeInfo mode = TimeInfo::off) : driver_(new CVantorASIODriver())
    {
        driver_->AddRef();
        callbacks_.bufferSwitch = &HostBufferSwitch;
        callbacks_.bufferSwitchTimeInfo = &HostBufferSwitchTimeInfo;
        callbacks_.asioMessage = &HostMessage;
        g_host = &state_;
        g_timeInfo = mode;
    }
    ~DriverHost()
    {
        driver_->Release();
        g_host = nullptr;
        g_timeInfo = TimeInfo::off;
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

    // Streams, and after a warm-up takes the CPU of kCpuSeconds per second
    // of the audio the callbacks asked for.
    bool StreamCpu(uint32_t frames, uint32_t rate, HANDLE player, CpuShare& share)
    {
        state_.callbacks = 0;
        state_.marksTaken = 2; // the marks are not used here
        if (driver_->start() != ASE_OK)
            return false;
        const double begin = Now();
        while (state_.callbacks.load() < kWarmUpCycles && Now() - begin < 10.0)
            Sleep(1);
        const long first = state_.callbacks.load();
        const CpuMark from = CpuMark::Take(player);
        Sleep(static_cast<DWORD>(kCpuSeconds * 1000));
        const long last = state_.callbacks.load();
        const CpuMark to = CpuMark::Take(player);
        driver_->stop();
        if (first < kWarmUpCycles || last <= first)
            return false;
        share = CpuShare::Between(from, to, static_cast<double>(last - first) * frames / rate);
        return true;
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

Outcome CompareCycles()
{
    Player player;
    if (!player.Start(L"--immediate"))
    {
        std::printf("cannot start the reference player\n");
        return Outcome::failed;
    }
    std::printf("buffer-switch cycle against a raw ping-pong of the same sizes, player answering at once\n");
    std::printf("%-18s %12s %12s %12s %10s %10s %12s\n", "frames", "driver/s", "raw ovl/s", "raw blk/s",
                "vs ovl", "vs blk", "allocs/cycle");
    Outcome outcome = Outcome::met;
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
                return Outcome::failed;
            // The first pass sizes the measured span to about kMeasureSeconds.
            const long span = driverBest > 0.0 ? static_cast<long>(driverBest * kMeasureSeconds) : 100;
            if (!host.Stream(kWarmUpCycles, kWarmUpCycles + span, 30.0))
            {
                std::printf("the driver did not stream\n");
                return Outcome::failed;
            }
            const double driver = host.Rate();
            const double blocking = RawRate(false, c.channels, c.frames);
            if (overlapped <= 0.0 || blocking <= 0.0)
            {
                std::printf("the raw ping-pong failed\n");
                return Outcome::failed;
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
        char row[32];
        std::snprintf(row, sizeof row, "%ux%u", c.channels, c.frames);
        const double ratio = Median(vsOverlapped);
        const bool met = ratio >= 0.9 && allocations == 0.0;
        outcome = bench::Worse(outcome, bench::OfGoal(met));
        std::printf("%-18s %12.0f %12.0f %12.0f %10.3f %10.3f %12.2f%s\n", label, driverBest, overlappedBest,
                    blockingBest, ratio, Median(vsBlocking), allocations, GoalTag("cycles", row, met).text);
    }
    std::printf("rates: best of %d; ratios: median of the %d paired ratios\n", kRepeats, kRepeats);
    std::printf("goals: driver at least 0.9 of the overlapped raw rate, 0 allocations per cycle\n\n");
    return outcome;
}

// A debug-output listener of the system's kind: the "DBWIN_BUFFER" mapping,
// its two events, and a thread that takes every text.
class DebugListener
{
public:
    DebugListener()
    {
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
        bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
        dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        thread_ = std::thread([this] {
            SetEvent(bufferReady_);
            while (!stop_.load())
                if (WaitForSingleObject(dataReady_, 20) == WAIT_OBJECT_0)
                {
                    ++texts_;
                    SetEvent(bufferReady_);
                }
        });
        // The driver looks for a listener at most every 250 ms.
        Sleep(400);
    }
    ~DebugListener()
    {
        stop_ = true;
        thread_.join();
        for (HANDLE handle : {mapping_, bufferReady_, dataReady_})
            CloseHandle(handle);
    }
    long Texts() const { return texts_.load(); }

private:
    HANDLE mapping_;
    HANDLE bufferReady_;
    HANDLE dataReady_;
    std::atomic<bool> stop_{false};
    std::atomic<long> texts_{0};
    std::thread thread_;
};

struct CpuConfig
{
    uint32_t channels;
    uint32_t frames;
    uint32_t rate;
};
const CpuConfig kCpuConfigs[] = {{2, 64, 48000}, {2, 512, 48000}, {16, 64, 192000}, {16, 512, 48000},
                                 {16, 8192, 48000}};
constexpr int kCpuRepeats = 5;
constexpr double kCpuGoal = 1.1;

Outcome CompareCpu()
{
    Player player;
    if (!player.Start(L"--immediate"))
    {
        std::printf("cannot start the reference player\n");
        return Outcome::failed;
    }
    std::printf("host CPU per second of streamed audio, player answering at once (ms of CPU per s of audio)\n");
    std::printf("%-16s %9s %9s %9s %9s %9s %9s %10s %10s %10s\n", "config", "driver", "raw ovl", "raw blk",
                "player d", "player o", "player b", "vs ovl", "vs blk", "+player/o");
    Outcome outcome = Outcome::met;
    for (const CpuConfig& c : kCpuConfigs)
    {
        std::vector<double> driverHost, overlappedHost, blockingHost, driverPlayer, overlappedPlayer, blockingPlayer;
        std::vector<double> vsOverlapped, vsBlocking, withPlayer;
        for (int repeat = 0; repeat < kCpuRepeats; ++repeat)
        {
            CpuShare overlapped, driver, blocking;
            if (!RawCpu(true, c.channels, c.frames, c.rate, player.Process(), overlapped))
                return Outcome::failed;
            {
                DriverHost host;
                if (!host.Create(c.channels, c.frames, c.rate) ||
                    !host.StreamCpu(c.frames, c.rate, player.Process(), driver))
                {
                    std::printf("the driver did not stream\n");
                    return Outcome::failed;
                }
            }
            if (!RawCpu(false, c.channels, c.frames, c.rate, player.Process(), blocking))
                return Outcome::failed;
            driverHost.push_back(driver.host);
            overlappedHost.push_back(overlapped.host);
            blockingHost.push_back(blocking.host);
            driverPlayer.push_back(driver.player);
            overlappedPlayer.push_back(overlapped.player);
            blockingPlayer.push_back(blocking.player);
            if (overlapped.host > 0.0 && blocking.host > 0.0 && overlapped.host + overlapped.player > 0.0)
            {
                vsOverlapped.push_back(driver.host / overlapped.host);
                vsBlocking.push_back(driver.host / blocking.host);
                withPlayer.push_back((driver.host + driver.player) / (overlapped.host + overlapped.player));
            }
        }
        char label[32];
        std::snprintf(label, sizeof label, "%ux%u@%uk", c.channels, c.frames, c.rate / 1000);
        const double ratio = Median(vsOverlapped);
        const bool met = !vsOverlapped.empty() && ratio <= kCpuGoal;
        outcome = bench::Worse(outcome, bench::OfGoal(met));
        std::printf("%-16s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %10.3f %10.3f %10.3f%s\n", label,
                    Median(driverHost) * 1e3, Median(overlappedHost) * 1e3, Median(blockingHost) * 1e3,
                    Median(driverPlayer) * 1e3, Median(overlappedPlayer) * 1e3, Median(blockingPlayer) * 1e3, ratio,
                    Median(vsBlocking), Median(withPlayer), GoalTag("cpu", label, met).text);
    }
    for (const CpuConfig* row : {&kCpuConfigs[0], &kCpuConfigs[2]})
    {
        // The host in time-info mode: the time-info switch, and
        // getSamplePosition on every cycle.
        const CpuConfig& c = *row;
        std::vector<double> vsOverlapped;
        std::vector<double> driverHost;
        for (int repeat = 0; repeat < kCpuRepeats; ++repeat)
        {
            CpuShare overlapped, driver;
            if (!RawCpu(true, c.channels, c.frames, c.rate, player.Process(), overlapped))
                return Outcome::failed;
            DriverHost host(TimeInfo::on);
            if (!host.Create(c.channels, c.frames, c.rate) ||
                !host.StreamCpu(c.frames, c.rate, player.Process(), driver))
                return Outcome::failed;
            driverHost.push_back(driver.host);
            if (overlapped.host > 0.0)
                vsOverlapped.push_back(driver.host / overlapped.host);
        }
        char label[32];
        std::snprintf(label, sizeof label, "%ux%u@%uk ti", c.channels, c.frames, c.rate / 1000);
        char name[32];
        std::snprintf(name, sizeof name, "%ux%u@%uk-ti", c.channels, c.frames, c.rate / 1000);
        const double ratio = Median(vsOverlapped);
        const bool met = !vsOverlapped.empty() && ratio <= kCpuGoal;
        outcome = bench::Worse(outcome, bench::OfGoal(met));
        std::printf("%-16s %9.1f %9s %9s %9s %9s %9s %10.3f%s\n", label, Median(driverHost) * 1e3, "", "", "", "", "",
                    ratio, GoalTag("cpu", name, met).text);
    }
    {
        // With someone listening the cycle writes its debugger text; the same
        // configuration as the first row.
        const CpuConfig& c = kCpuConfigs[0];
        const DebugListener listener;
        std::vector<double> vsOverlapped;
        std::vector<double> driverHost;
        for (int repeat = 0; repeat < kCpuRepeats; ++repeat)
        {
            CpuShare overlapped, driver;
            if (!RawCpu(true, c.channels, c.frames, c.rate, player.Process(), overlapped))
                return Outcome::failed;
            DriverHost host;
            if (!host.Create(c.channels, c.frames, c.rate) ||
                !host.StreamCpu(c.frames, c.rate, player.Process(), driver))
                return Outcome::failed;
            driverHost.push_back(driver.host);
            if (overlapped.host > 0.0)
                vsOverlapped.push_back(driver.host / overlapped.host);
        }
        std::printf("%-16s %9.1f %9s %9s %9s %9s %9s %10.3f   (a debug-output listener took %ld texts; no goal)\n",
                    "2x64@48k heard", Median(driverHost) * 1e3, "", "", "", "", "", Median(vsOverlapped),
                    listener.Texts());
    }
    std::printf("CPU: medians of %d runs of %.0f s each (this program's and the player's process times);\n"
                "ratios: medians of the paired ratios of the host's CPU; +player/o: host and player together;\n"
                "ti: the host in time-info mode\n",
                kCpuRepeats, kCpuSeconds);
    std::printf("goal: the driver's host CPU within %.1fx of the overlapped raw form\n\n", kCpuGoal);
    return outcome;
}

// The cycle's debugger text per call: written unconditionally as it was, and
// through the driver's check, with nobody listening and with a listener.
void CompareDebugText()
{
    constexpr int kCalls = 20000;
    const auto perCall = [](auto&& write) {
        double best = 1e30;
        for (int repeat = 0; repeat < 3; ++repeat)
        {
            const double start = Now();
            for (int i = 0; i < kCalls; ++i)
                write();
            best = std::fmin(best, (Now() - start) / kCalls);
        }
        return best;
    };
    const wchar_t* const text = L"CVantorASIODriver::bufferSwitch";
    Sleep(static_cast<DWORD>(kDebugListenerCheckMs) + 100);
    const double plain = perCall([&] { OutputDebugStringW(text); });
    const double checked = perCall([&] { DebugTextWhenHeard(text); });
    double heard = 0.0;
    {
        const DebugListener listener;
        heard = perCall([&] { DebugTextWhenHeard(text); });
    }
    std::printf("the cycle's debugger text per call: written always %.3f us, with the check and nobody listening "
                "%.3f us (%.4f of it), with a listener %.3f us\n\n",
                plain * 1e6, checked * 1e6, checked / plain, heard * 1e6);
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

Outcome MeasurePacing()
{
    std::printf("pacing without a player: callbacks over %.0f s after the player quit, against the sample rate\n",
                kPacingSeconds);
    std::printf("%-18s %14s %14s %12s\n", "frames", "callbacks/s", "expected/s", "error");
    Outcome outcome = Outcome::met;
    for (uint32_t frames : {64u, 512u})
    {
        Player player;
        if (!player.Start(L"--immediate"))
            return Outcome::failed;
        DriverHost host;
        if (!host.Create(2, frames))
            return Outcome::failed;
        const double expected = static_cast<double>(kRate) / frames;
        HostState& state = host.State();
        state.callbacks = 0;
        state.marksTaken = 2; // no marks until the player is gone
        if (host.Asio().start() != ASE_OK)
            return Outcome::failed;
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
            outcome = Outcome::failed;
            continue;
        }
        const double rate = host.Rate();
        const double error = rate / expected - 1.0;
        const bool met = std::fabs(error) < 0.001;
        outcome = bench::Worse(outcome, bench::OfGoal(met));
        char row[32];
        std::snprintf(row, sizeof row, "%u", frames);
        std::printf("%-18u %14.3f %14.3f %11.4f%%%s\n", frames, rate, expected, error * 100.0,
                    GoalTag("pacing", row, met).text);
    }
    std::printf("goal: error under 0.1 %%\n");
    return outcome;
}
constexpr double kCadenceSeconds = 10.0;
constexpr double kCpuVsIdealGoal = 1.5;
constexpr double kRateErrorGoal = 0.0001;
constexpr double kGapGoalBlocks = 2.0;
constexpr double kGapGoalSeconds = 0.002;

// The value at fraction `q` of sorted `values`.
double Quantile(const std::vector<double>& values, double q)
{
    if (values.empty())
        return 0.0;
    const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// What a run of callbacks shows: its mean rate error against `expected`
// callbacks per second, its longest gap (seconds) and the 99th percentile of
// the gaps (in blocks).
struct Cadence
{
    long callbacks = 0;
    double error = 0.0;
    double longestGap = 0.0;
    double p99Blocks = 0.0;

    static Cadence Of(const double* times, long taken, double blockSeconds)
    {
        Cadence cadence;
        cadence.callbacks = taken;
        if (taken < 2)
            return cadence;
        std::vector<double> gaps;
        gaps.reserve(static_cast<size_t>(taken));
        for (long i = 1; i < taken; ++i)
            gaps.push_back(times[i] - times[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        // The mean period is the slope of the least-squares line through the
        // callback times, so that the lateness of the first and the last
        // callback does not count as a rate.
        const double n = static_cast<double>(taken);
        const double meanIndex = (n - 1.0) / 2.0;
        double meanTime = 0.0;
        for (long i = 0; i < taken; ++i)
            meanTime += (times[i] - times[0]) / n;
        double covariance = 0.0;
        double variance = 0.0;
        for (long i = 0; i < taken; ++i)
        {
            const double di = static_cast<double>(i) - meanIndex;
            covariance += di * (times[i] - times[0] - meanTime);
            variance += di * di;
        }
        cadence.error = blockSeconds / (covariance / variance) - 1.0;
        cadence.longestGap = gaps.back();
        cadence.p99Blocks = Quantile(gaps, 0.99) / blockSeconds;
        return cadence;
    }
};

// The ideal self-paced thread: at the worker's priority, with the 1 ms
// system timer resolution, it sleeps on a (high-resolution where offered)
// waitable timer until each block's deadline and notes the time, for
// kCadenceSeconds. Its CPU is this program's over that span.
Cadence IdealTimerThread(double blockSeconds, std::vector<double>& times, double& cpuPerSecond)
{
    long taken = 0;
    cpuPerSecond = 0.0;
    std::thread runner([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        timeBeginPeriod(1);
        using CreateProc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
        const auto create = reinterpret_cast<CreateProc>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateWaitableTimerExW")));
        constexpr DWORD kHighResolution = 0x00000002;
        HANDLE timer = create != nullptr ? create(nullptr, nullptr, kHighResolution, TIMER_MODIFY_STATE | SYNCHRONIZE)
                                         : nullptr;
        if (timer == nullptr)
            timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        const CpuMark from = CpuMark::Take(nullptr);
        double deadline = from.wall;
        while (taken < static_cast<long>(times.size()))
        {
            deadline += blockSeconds;
            const double left = deadline - Now();
            if (left > 0.0)
            {
                LARGE_INTEGER due{};
                due.QuadPart = -static_cast<LONGLONG>(left * 1e7);
                SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
                WaitForSingleObject(timer, INFINITE);
            }
            const double now = Now();
            times[static_cast<size_t>(taken++)] = now;
            if (now - from.wall >= kCadenceSeconds)
                break;
        }
        const CpuMark to = CpuMark::Take(nullptr);
        cpuPerSecond = (to.host - from.host) / (to.wall - from.wall);
        CloseHandle(timer);
        timeEndPeriod(1);
    });
    runner.join();
    return Cadence::Of(times.data(), taken, blockSeconds);
}

// The pacer alone in a loop on a thread of the worker's priority, as the
// ideal thread above: what the self-paced cycle costs beyond its waits is the
// difference to the driver's figure.
Cadence PacerAloneThread(double blockSeconds, std::vector<double>& times, double& cpuPerSecond)
{
    long taken = 0;
    cpuPerSecond = 0.0;
    std::thread runner([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        BlockPacer pacer;
        pacer.Reset();
        const int64_t blockNs = static_cast<int64_t>(blockSeconds * 1e9 + 0.5);
        const CpuMark from = CpuMark::Take(nullptr);
        while (taken < static_cast<long>(times.size()))
        {
            pacer.WaitBlock(blockNs);
            const double now = Now();
            times[static_cast<size_t>(taken++)] = now;
            if (now - from.wall >= kCadenceSeconds)
                break;
        }
        const CpuMark to = CpuMark::Take(nullptr);
        cpuPerSecond = (to.host - from.host) / (to.wall - from.wall);
        pacer.End();
    });
    runner.join();
    return Cadence::Of(times.data(), taken, blockSeconds);
}

Outcome MeasureCadence()
{
    BlockPacer probe;
    probe.Reset();
    std::printf("the self-paced cycle over %.0f s after the player quit, beside an ideal waitable-timer thread "
                "(coarse wait: %s)\n",
                kCadenceSeconds, probe.HasHighResolutionTimer() ? "high-resolution timer" : "millisecond wait");
    // Each figure's column names its goal.
    std::printf("%-14s %9s %10s %10s %9s %13s %10s %12s %11s %11s %9s %11s %10s\n", "frames @ rate", "block us",
                "CPU ms/s", "ideal ms/s", "(<= 1.5)", "error (<.01%)", "ideal err", "max gap ms", "(goal ms)",
                "ideal gap", "p99 blk", "pacer ms/s", "pacer gap");
    struct Case
    {
        uint32_t frames;
        uint32_t rate;
        TimeInfo mode; // most hosts ask for time info: getSamplePosition on every cycle
    };
    const Case cases[] = {{64, 192000, TimeInfo::off},
                          {64, 192000, TimeInfo::on},
                          {512, 48000, TimeInfo::off},
                          {512, 48000, TimeInfo::on}};
    Outcome outcome = Outcome::met;
    for (const Case& c : cases)
    {
        const double blockSeconds = static_cast<double>(c.frames) / c.rate;
        const double expected = 1.0 / blockSeconds;
        std::vector<double> times(static_cast<size_t>(expected * kCadenceSeconds * 1.2) + 100);
        double driverCpu = 0.0;
        long taken = 0;
        {
            Player player;
            if (!player.Start(L"--immediate"))
                return Outcome::failed;
            DriverHost host(c.mode);
            if (!host.Create(2, c.frames, c.rate))
                return Outcome::failed;
            HostState& state = host.State();
            state.marksTaken = 2; // the marks are not used here
            state.times = times.data();
            state.timesCapacity = static_cast<long>(times.size());
            if (host.Asio().start() != ASE_OK)
                return Outcome::failed;
            Sleep(200);
            player.End();
            // The first cycles after the quit find the broken pipe.
            Sleep(100);
            const CpuMark from = CpuMark::Take(nullptr);
            state.recording = true;
            Sleep(static_cast<DWORD>(kCadenceSeconds * 1000));
            state.recording = false;
            const CpuMark to = CpuMark::Take(nullptr);
            host.Asio().stop();
            driverCpu = (to.host - from.host) / (to.wall - from.wall);
            taken = state.timesTaken.load();
        }
        if (taken < 100)
        {
            std::printf("%u @ %u: only %ld callbacks\n", c.frames, c.rate, taken);
            outcome = Outcome::failed;
            continue;
        }
        const Cadence driver = Cadence::Of(times.data(), taken, blockSeconds);
        double idealCpu = 0.0;
        const Cadence ideal = IdealTimerThread(blockSeconds, times, idealCpu);
        double pacerCpu = 0.0;
        const Cadence pacer = PacerAloneThread(blockSeconds, times, pacerCpu);
        const double gapGoal = std::fmax(kGapGoalBlocks * blockSeconds, kGapGoalSeconds);
        const double ratio = idealCpu > 0.0 ? driverCpu / idealCpu : 0.0;
        const bool met = idealCpu > 0.0 && ratio <= kCpuVsIdealGoal && std::fabs(driver.error) < kRateErrorGoal &&
                         driver.longestGap <= gapGoal;
        outcome = bench::Worse(outcome, bench::OfGoal(met));
        char label[32];
        std::snprintf(label, sizeof label, "%u @ %u %s", c.frames, c.rate, c.mode == TimeInfo::on ? "ti" : "");
        char row[32];
        std::snprintf(row, sizeof row, "%u@%u%s", c.frames, c.rate, c.mode == TimeInfo::on ? "-ti" : "");
        std::printf("%-14s %9.1f %10.2f %10.2f %9.2f %12.5f%% %9.5f%% %12.3f %11.3f %11.3f %9.3f %11.2f %10.3f%s\n",
                    label, blockSeconds * 1e6, driverCpu * 1e3, idealCpu * 1e3, ratio, driver.error * 100.0,
                    ideal.error * 100.0, driver.longestGap * 1e3, gapGoal * 1e3, ideal.longestGap * 1e3,
                    driver.p99Blocks, pacerCpu * 1e3, pacer.longestGap * 1e3, GoalTag("cadence", row, met).text);
    }
    std::printf("goals: host CPU at most %.1fx the ideal thread's, rate error under %.2f %%, no gap longer than the "
                "larger of %.0f blocks and %.0f ms\n"
                "(ti: the host in time-info mode; pacer: the pacer alone in a loop, its CPU and longest gap; no goal)\n",
                kCpuVsIdealGoal, kRateErrorGoal * 100.0, kGapGoalBlocks, kGapGoalSeconds * 1e3);
    return outcome;
}
} // namespace

// Every section in turn, each whether or not the ones before met their goals;
// with a section's name (cycles, cpu, debugtext, interleave, pacing, cadence)
// only that one. The exit code is the worst outcome (bench/BenchOutcome.h).
int wmain(int argc, wchar_t** argv)
{
    const wchar_t* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const wchar_t* name) { return only == nullptr || std::wcscmp(only, name) == 0; };
    const wchar_t* const sections[] = {L"cycles", L"cpu", L"debugtext", L"interleave", L"pacing", L"cadence"};
    if (only != nullptr && std::none_of(std::begin(sections), std::end(sections), wanted))
    {
        std::printf("usage: bench_driver [cycles|cpu|debugtext|interleave|pacing|cadence]\n");
        return static_cast<int>(Outcome::failed);
    }
    Outcome outcome = Outcome::met;
    timeBeginPeriod(1);
    if (wanted(L"cycles"))
        outcome = bench::Worse(outcome, CompareCycles());
    if (wanted(L"cpu"))
        outcome = bench::Worse(outcome, CompareCpu());
    if (wanted(L"debugtext"))
        CompareDebugText();
    if (wanted(L"interleave"))
        CompareInterleave();
    if (wanted(L"pacing"))
        outcome = bench::Worse(outcome, MeasurePacing());
    timeEndPeriod(1);
    // Without the program's own 1 ms resolution: the pacer takes it itself.
    if (wanted(L"cadence"))
    {
        std::printf("\n");
        outcome = bench::Worse(outcome, MeasureCadence());
    }
    return static_cast<int>(outcome);
}
