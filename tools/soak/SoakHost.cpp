// vn_soak: a long stream through the registered driver with the player
// pacing, and what is left of it afterwards.
//
//   vn_soak --wav-dir DIR [--seconds S] [--channels N] [--buffer FRAMES]
//           [--rate HZ] [--driver NAME]
//
// Streams the host tool's test signal (16 channels x 512 frames x 48 kHz by
// default) for S seconds (default 600), then stops, disposes and releases
// the driver and compares the player's newest capture in DIR with what was
// sent, bit for bit. The test signal repeats every second (whole-Hz tones at
// a whole-Hz rate), so one second of it is made beforehand: the callback
// copies from it and the comparison reads it again, and nothing grows with
// the length of the run. It prints blocks sent (the host's buffer switches;
// the driver sends one block per switch), blocks the player received (the
// capture's frames / buffer), blocks lost, whether the capture matches, this
// process's handles and private bytes at the start and the end of the
// stream, and the longest gap between callbacks.
// Exit code 0 when nothing was lost and the capture matches; 1 otherwise;
// 2 for bad arguments; 3 when the driver cannot be set up or started.
#include "../asiohost/DriverRegistry.h"
#include "../asiohost/DriverSession.h"
#include "../asiohost/HostText.h"
#include "../asiohost/TestSignal.h"
#include "../asiohost/WavFile.h"
#include "driver/AsioTypes.h"
#include "tools/common/ProcessHandles.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr DWORD kProgressMs = 10000;
constexpr DWORD kWarmUpMs = 2000;
// The capture is finished once the driver has said goodbye; the player may
// take a moment to close it.
constexpr DWORD kCaptureSettleMs = 1000;
constexpr std::size_t kCompareFrames = 8192;

struct Options
{
    double seconds = 600.0;
    long channels = 16;
    long buffer = 512;
    unsigned long rate = 48000;
    std::wstring driver = L"Vantor Calyx 32";
    std::wstring wavDir;
};

bool ParseOptions(Options& options)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return false;
    bool ok = true;
    for (int i = 1; ok && i < count; ++i)
    {
        const std::wstring name = argv[i];
        if (i + 1 >= count)
        {
            ok = false;
            break;
        }
        const wchar_t* value = argv[++i];
        if (name == L"--seconds")
            options.seconds = std::wcstod(value, nullptr);
        else if (name == L"--channels")
            options.channels = std::wcstol(value, nullptr, 10);
        else if (name == L"--buffer")
            options.buffer = std::wcstol(value, nullptr, 10);
        else if (name == L"--rate")
            options.rate = std::wcstoul(value, nullptr, 10);
        else if (name == L"--driver")
            options.driver = value;
        else if (name == L"--wav-dir")
            options.wavDir = value;
        else
            ok = false;
    }
    LocalFree(argv);
    return ok && options.seconds > 0.0 && options.seconds <= 24 * 3600.0 && options.channels > 0 &&
           options.channels <= 64 && options.buffer > 0 && options.buffer <= 65536 && options.rate >= 8000 &&
           options.rate <= 384000 && !options.wavDir.empty();
}

struct Usage
{
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
};

Usage UsageNow()
{
    Usage usage;
    usage.handles = ProcessHandleCount();
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters))
        usage.privateBytes = counters.PrivateUsage;
    if (usage.privateBytes == 0)
    {
        // Wine leaves the figure 0: the committed private pages of the
        // address space are added up instead.
        MEMORY_BASIC_INFORMATION region{};
        for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
             at = static_cast<const char*>(region.BaseAddress) + region.RegionSize)
        {
            if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
                usage.privateBytes += region.RegionSize;
            if (region.RegionSize == 0)
                break;
        }
    }
    return usage;
}

double Seconds()
{
    static const double perTick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * perTick;
}

// Written by the driver's thread only (the callbacks), read after stop.
struct SoakState
{
    std::vector<ASIOBufferInfo> infos;
    std::vector<float> second; // one second of the signal, channel after channel
    long channels = 0;
    long buffer = 0;
    std::uint32_t rate = 0;
    std::uint64_t nextFrame = 0;
    std::atomic<std::uint64_t> switches{0};
    double firstSeconds = 0.0; // the first callback
    double lastSeconds = 0.0;  // 0 before the first callback
    double longestGap = 0.0;   // between two callbacks
};
SoakState g_state;

void OnSwitch(long half)
{
    SoakState& s = g_state;
    const double now = Seconds();
    if (s.lastSeconds == 0.0)
        s.firstSeconds = now;
    else if (now - s.lastSeconds > s.longestGap)
        s.longestGap = now - s.lastSeconds;
    s.lastSeconds = now;
    if (half == 0 || half == 1)
    {
        for (long j = 0; j < s.channels; ++j)
        {
            float* out = static_cast<float*>(s.infos[static_cast<std::size_t>(j)].buffers[half]);
            const float* tone = s.second.data() + static_cast<std::size_t>(j) * s.rate;
            for (long f = 0; f < s.buffer; ++f)
                out[f] = tone[(s.nextFrame + static_cast<std::uint64_t>(f)) % s.rate];
        }
    }
    s.nextFrame += static_cast<std::uint64_t>(s.buffer);
    s.switches.fetch_add(1, std::memory_order_release);
}

void __cdecl OnBufferSwitch(long index, ASIOBool) { OnSwitch(index); }
ASIOTime* __cdecl OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool)
{
    OnSwitch(index);
    return params;
}
void __cdecl OnRateChange(ASIOSampleRate) {}
long __cdecl OnMessage(long selector, long value, void*, double*)
{
    if (selector == kAsioSelectorSupported)
        return value == kAsioSupportsTimeInfo ? 1 : 0;
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

struct CaptureResult
{
    std::wstring path;
    std::string problem; // empty when the comparison ran
    std::uint64_t frames = 0;
    std::uint64_t comparedFrames = 0;
    std::uint64_t differing = 0;
    std::uint64_t firstFrame = 0;
};

CaptureResult CompareCapture(const std::wstring& folder, const FILETIME& startTime)
{
    CaptureResult result;
    std::string why;
    // File times may lag the clock by the file system's resolution.
    ULARGE_INTEGER notBefore;
    notBefore.LowPart = startTime.dwLowDateTime;
    notBefore.HighPart = startTime.dwHighDateTime;
    notBefore.QuadPart -= 2ull * 10000000ull;
    const FILETIME from = {notBefore.LowPart, notBefore.HighPart};
    result.path = FindNewestStreamFile(folder, from, why);
    if (result.path.empty())
    {
        result.problem = "no capture: " + why;
        return result;
    }
    const WavInfo info = ReadWavInfo(result.path);
    if (!info.ok)
    {
        result.problem = "unreadable capture: " + info.error;
        return result;
    }
    const SoakState& s = g_state;
    if (!info.floatSamples || info.bitsPerSample != 32 || info.channels != s.channels || info.sampleRate != s.rate)
    {
        result.problem = FormatText("capture format %u channels, %u Hz, %u bits", info.channels, info.sampleRate,
                                    info.bitsPerSample);
        return result;
    }
    result.frames = info.Frames();
    const HANDLE file = CreateFileW(result.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        result.problem = FormatText("cannot open the capture (error %lu)", GetLastError());
        return result;
    }
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(info.dataOffset);
    SetFilePointerEx(file, offset, nullptr, FILE_BEGIN);
    const std::size_t channels = static_cast<std::size_t>(s.channels);
    std::vector<std::uint32_t> chunk(kCompareFrames * channels);
    while (result.comparedFrames < result.frames)
    {
        const std::size_t frames = static_cast<std::size_t>(
            std::min<std::uint64_t>(kCompareFrames, result.frames - result.comparedFrames));
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(frames * channels * 4);
        if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got != want)
        {
            result.problem = FormatText("reading the capture failed at frame %llu",
                                        static_cast<unsigned long long>(result.comparedFrames));
            break;
        }
        for (std::size_t f = 0; f < frames; ++f)
        {
            const std::uint64_t frame = result.comparedFrames + f;
            for (std::size_t j = 0; j < channels; ++j)
            {
                std::uint32_t sent = 0;
                std::memcpy(&sent, &s.second[j * s.rate + frame % s.rate], 4);
                if (chunk[f * channels + j] != sent && result.differing++ == 0)
                    result.firstFrame = frame;
            }
        }
        result.comparedFrames += frames;
    }
    CloseHandle(file);
    return result;
}

double MiB(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

int Soak(const Options& options)
{
    const auto driver = FindInstalledDriver(ListInstalledDrivers(), options.driver);
    if (!driver)
    {
        std::printf("no ASIO driver named \"%s\"\n", ToUtf8(options.driver).c_str());
        return 3;
    }
    ComApartment com;
    DriverSession session;
    if (FAILED(com.Result()) || FAILED(session.Create(*driver)) || !session.Init())
    {
        std::printf("the driver could not be created\n");
        return 3;
    }
    IASIO& asio = *session.Driver();
    SoakState& s = g_state;
    s.channels = options.channels;
    s.buffer = options.buffer;
    s.rate = static_cast<std::uint32_t>(options.rate);
    s.second.resize(static_cast<std::size_t>(s.channels) * s.rate);
    for (long j = 0; j < s.channels; ++j)
        FillTestSignal(static_cast<std::uint32_t>(j), 0, s.rate, s.rate,
                       s.second.data() + static_cast<std::size_t>(j) * s.rate);
    s.infos.resize(static_cast<std::size_t>(s.channels));
    for (long j = 0; j < s.channels; ++j)
        s.infos[static_cast<std::size_t>(j)] = {ASIOFalse, j, {nullptr, nullptr}};
    ASIOCallbacks callbacks = {OnBufferSwitch, OnRateChange, OnMessage, OnBufferSwitchTimeInfo};
    if (asio.setSampleRate(static_cast<double>(options.rate)) != ASE_OK ||
        asio.createBuffers(s.infos.data(), s.channels, s.buffer, &callbacks) != ASE_OK)
    {
        std::printf("the stream could not be set up\n");
        return 3;
    }
    std::printf("soak: %ld channels x %ld frames x %lu Hz for %.0f s, the player pacing\n", s.channels, s.buffer,
                options.rate, options.seconds);
    std::fflush(stdout);

    FILETIME startTime;
    GetSystemTimeAsFileTime(&startTime);
    const double started = Seconds();
    if (asio.start() != ASE_OK)
    {
        std::printf("start refused\n");
        asio.disposeBuffers();
        return 3;
    }
    Sleep(kWarmUpMs);
    const Usage atStart = UsageNow();
    const double end = started + options.seconds;
    for (double now = Seconds(); now < end; now = Seconds())
    {
        const double left = end - now;
        Sleep(left * 1000.0 < kProgressMs ? static_cast<DWORD>(left * 1000.0) + 1 : kProgressMs);
        std::printf("  %6.0f s  switches %llu\n", Seconds() - started,
                    static_cast<unsigned long long>(s.switches.load(std::memory_order_acquire)));
        std::fflush(stdout);
    }
    const Usage atEnd = UsageNow();
    const double stopAt = Seconds();
    asio.stop();
    const double stopSeconds = Seconds() - stopAt;
    asio.disposeBuffers();
    const std::uint64_t sent = s.switches.load(std::memory_order_acquire);
    const double longestGap = s.longestGap;
    // Released before the capture is read: the driver says goodbye to its
    // player, which then closes the file.
    session.Release();
    Sleep(kCaptureSettleMs);

    const CaptureResult capture = CompareCapture(options.wavDir, startTime);
    const std::uint64_t received = capture.frames / static_cast<std::uint64_t>(s.buffer);
    const std::uint64_t lost = sent > received ? sent - received : 0;
    const bool exact = capture.problem.empty() && capture.differing == 0 && received == sent &&
                       capture.frames % static_cast<std::uint64_t>(s.buffer) == 0;
    const double expected = (stopAt - started) * options.rate / options.buffer;

    std::printf("\nsoak report (%.1f s streamed)\n", stopAt - started);
    std::printf("  blocks sent            %llu (real time: %.0f)\n", static_cast<unsigned long long>(sent), expected);
    std::printf("  blocks received        %llu (capture %s)\n", static_cast<unsigned long long>(received),
                ToUtf8(capture.path).c_str());
    std::printf("  blocks lost            %llu (goal 0)\n", static_cast<unsigned long long>(lost));
    if (!capture.problem.empty())
        std::printf("  capture bit for bit    no: %s\n", capture.problem.c_str());
    else
        std::printf("  capture bit for bit    %s (%llu frames compared, %llu samples differ%s)\n",
                    exact ? "yes" : "no", static_cast<unsigned long long>(capture.comparedFrames),
                    static_cast<unsigned long long>(capture.differing),
                    capture.differing > 0
                        ? FormatText(", first at frame %llu", static_cast<unsigned long long>(capture.firstFrame))
                              .c_str()
                        : "");
    std::printf("  handles                %lu at start, %lu at end\n", atStart.handles, atEnd.handles);
    std::printf("  private bytes          %.1f MiB at start, %.1f MiB at end\n", MiB(atStart.privateBytes),
                MiB(atEnd.privateBytes));
    std::printf("  longest callback gap   %.1f ms (block %.1f ms)\n", longestGap * 1000.0,
                1000.0 * options.buffer / options.rate);
    std::printf("  first callback         %.1f ms after start was called\n", (s.firstSeconds - started) * 1000.0);
    std::printf("  stop took              %.1f ms\n", stopSeconds * 1000.0);
    const bool ok = lost == 0 && exact;
    std::printf("\nresult: %s\n", ok ? "ok" : "FAIL");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
} // namespace

int main()
{
    Options options;
    if (!ParseOptions(options))
    {
        std::fprintf(stderr, "usage: vn_soak --wav-dir DIR [--seconds S] [--channels N] [--buffer FRAMES] "
                             "[--rate HZ] [--driver NAME]\n");
        return 2;
    }
    return Soak(options);
}
