/*
 * Lets a test replace the tools objects and the performance counter, and capture standard output.
 * ScopedLoadedTools publishes a TestTools, whose getters hand out its own logger, thread registry
 * and dispatcher, or null, as the offer flags say. Worker threads may call these recorders while
 * the test reads them, so calls are counted in atomics and log lines are kept under a mutex. The
 * published tools, the counter source and the output descriptors belong to the whole process, so
 * the scopes are meant for one test at a time. WaitUntil is how a test waits for another thread's
 * progress.
 */
#pragma once
// A minimal stand-in for the tools module, published through VnSetLoadedTools
// for the duration of one test: a logger that records every line, and an
// optional thread registry and message dispatcher that count their calls.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FormatArg.h"
#include "foundation/LoadedTools.h"
#include "foundation/VnClock.h"
#include "foundation/ToolsInterface.h"
#include "tools/common/ProcessHandles.h"

namespace foundation_test
{
// One argument record as the logger saw it; texts are copied because the
// caller's pointers are only valid during the call.
struct LoggedArg
{
    // The type says which of the fields below was filled; the others keep their defaults.
    uint32_t type = FormatArg::kNone;
    int64_t integer = 0;
    std::wstring wide;
    std::string utf8;
};

struct LoggedLine
{
    bool narrow = false;
    int level = 0;
    std::wstring category;     // the category (formatted write) or scope name (narrow write)
    std::wstring pattern;      // formatted write
    std::string narrowPattern; // narrow write
    bool argsNull = false;
    int count = 0;
    std::vector<LoggedArg> args;
};

class TestLogger : public IVnLogger
{
public:
    void WriteFormatted(int level, const wchar_t* category, const wchar_t* pattern, const FormatArg* args,
                        int count) override
    {
        LoggedLine line;
        line.level = level;
        // A null pointer is recorded as visible text, so a test can tell it from an empty string.
        line.category = category != nullptr ? category : L"(null)";
        line.pattern = pattern != nullptr ? pattern : L"(null)";
        Record(line, args, count);
    }

    void WriteNarrow(int level, const wchar_t* name, const char* pattern, const FormatArg* args, int count) override
    {
        LoggedLine line;
        line.narrow = true;
        line.level = level;
        line.category = name != nullptr ? name : L"(null)";
        line.narrowPattern = pattern != nullptr ? pattern : "(null)";
        Record(line, args, count);
    }

    std::vector<LoggedLine> Lines()
    {
        // Returns a copy made under the lock, so the caller can walk the lines while other threads
        // go on logging.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::vector<LoggedLine> LinesWithPattern(const std::wstring& pattern)
    {
        std::vector<LoggedLine> found;
        // Narrow lines are passed over because their pattern is kept in narrowPattern. The
        // comparison is with the unformatted pattern, placeholders included.
        for (const LoggedLine& line : Lines())
            if (!line.narrow && line.pattern == pattern)
                found.push_back(line);
        return found;
    }

private:
    void Record(LoggedLine& line, const FormatArg* args, int count)
    {
        // The count is recorded as passed, even when args is null. The vector is then empty
        // whatever the count says, so argsNull tells whether it may be indexed.
        line.count = count;
        line.argsNull = args == nullptr;
        for (int i = 0; args != nullptr && i < count; ++i)
        {
            LoggedArg arg;
            arg.type = args[i].type;
            // Only the payload member that matches the type is read. A null text leaves the copy
            // empty, and a record of another type keeps just its type.
            if (arg.type == FormatArg::kInt)
                arg.integer = args[i].payload.integer;
            else if (arg.type == FormatArg::kWide && args[i].payload.wide != nullptr)
                arg.wide = args[i].payload.wide;
            else if (arg.type == FormatArg::kUtf8 && args[i].payload.utf8 != nullptr)
                arg.utf8 = args[i].payload.utf8;
            line.args.push_back(arg);
        }
        // The line is built before the lock is taken, so threads that log at the same time wait
        // only for the append.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }

    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

class TestThreadRegistry : public IVnThreadRegistry
{
public:
    bool ThreadStopped(VnThread* thread) override
    {
        // The count and the pointer are two separate atomics. A test that reads both should do so
        // after Stop has returned, not while the calls may still be running.
        ++stopped;
        lastStopped = thread;
        return stoppedResult;
    }
    void ThreadRemoved(VnThread* thread) override
    {
        ++removed;
        lastRemoved = thread;
    }

    // A plain bool: set it before the thread that may ask for it is started.
    bool stoppedResult = true;
    std::atomic<int> stopped{0};
    std::atomic<int> removed{0};
    std::atomic<VnThread*> lastStopped{nullptr};
    std::atomic<VnThread*> lastRemoved{nullptr};
};

class TestMessageDispatcher : public IVnMessageDispatcher
{
public:
    void Dispatch(const MSG& message) override
    {
        // Counts the message and still hands it to the system, so the window procedure runs as it
        // would without this dispatcher.
        ++dispatched;
        DispatchMessageW(&message);
    }
    std::atomic<int> dispatched{0};
};

class TestTools : public IVnTools
{
public:
    void Attach(unsigned char, HINSTANCE) override {}
    void Detach(unsigned char, HINSTANCE) override {}
    void NotifyUnloading(HINSTANCE) override {}
    void FinishInitialization(int) override {}
    void FoldersChanged() override {}
    IVnProductInfo* GetProductInfo(bool) override { return nullptr; }
    // The flags are read on each call, so clearing one makes the getter answer null from then on.
    IVnLogger* GetLogger() override { return offerLogger ? &logger : nullptr; }
    IVnNamedLocks* GetNamedLocks() override { return nullptr; }
    IVnTextService* GetTextService() override { return nullptr; }
    IVnFileService* GetFileService() override { return nullptr; }
    IVnSettingsStore* GetSettingsStore(const wchar_t*) override { return nullptr; }
    IVnThreadRegistry* GetThreadRegistry() override { return offerThreadRegistry ? &threadRegistry : nullptr; }
    IVnMessageDispatcher* GetMessageDispatcher() override { return offerDispatcher ? &dispatcher : nullptr; }

    bool offerLogger = true;
    bool offerThreadRegistry = false;
    bool offerDispatcher = false;
    // The getters return pointers into this object, so it has to outlive its publication: declare
    // it before the ScopedLoadedTools, which is then destroyed first.
    TestLogger logger;
    TestThreadRegistry threadRegistry;
    TestMessageDispatcher dispatcher;
};

// Publishes the tools for one scope and withdraws them again.
class ScopedLoadedTools
{
public:
    explicit ScopedLoadedTools(IVnTools* tools) { VnSetLoadedTools(tools); }
    // Publishes null, not the tools that were there before, so an inner scope would leave an outer
    // one without its tools.
    ~ScopedLoadedTools() { VnSetLoadedTools(nullptr); }
    ScopedLoadedTools(const ScopedLoadedTools&) = delete;
    ScopedLoadedTools& operator=(const ScopedLoadedTools&) = delete;
};

// A performance counter the test sets by hand; the clock reads it while a
// ScopedTestCounter exists.
struct TestCounter
{
    // Ticks per second; with the initial 10,000,000 one tick is 100 ns.
    static inline std::atomic<LONGLONG> frequency{10000000};
    static inline std::atomic<LONGLONG> counter{0};

    static BOOL WINAPI QueryFrequency(LARGE_INTEGER* value)
    {
        value->QuadPart = frequency.load();
        return TRUE;
    }
    static BOOL WINAPI QueryCounter(LARGE_INTEGER* value)
    {
        value->QuadPart = counter.load();
        return TRUE;
    }
};

class ScopedTestCounter
{
public:
    ScopedTestCounter(LONGLONG frequency, LONGLONG counter)
    {
        // The values are set before the source is installed, so the clock cannot read those of an
        // earlier test through it.
        TestCounter::frequency = frequency;
        TestCounter::counter = counter;
        const VnCounterSource source{&TestCounter::QueryFrequency, &TestCounter::QueryCounter};
        VnSetCounterSource(&source);
    }
    ~ScopedTestCounter() { VnSetCounterSource(nullptr); }
    ScopedTestCounter(const ScopedTestCounter&) = delete;
    ScopedTestCounter& operator=(const ScopedTestCounter&) = delete;

    static void Set(LONGLONG frequency, LONGLONG counter)
    {
        TestCounter::frequency = frequency;
        TestCounter::counter = counter;
    }
    // At a frequency of 10,000,000, advancing by 10,000 ticks moves the clock by 1 ms.
    static void Advance(LONGLONG ticks) { TestCounter::counter += ticks; }
};

// Catches what is written to the standard output and error streams while it
// exists (through the runtime's descriptors 1 and 2, as printf writes).
class CapturedOutput
{
public:
    CapturedOutput()
    {
        // Text still buffered from before belongs to the real streams; without the flush it would
        // end up in the capture.
        fflush(stdout);
        fflush(stderr);
        // The 64 KiB pipe is read only in Text(), so what is caught has to fit into it, or the
        // writer blocks. If no pipe can be made, savedOut_ stays -1 and the streams are left
        // alone.
        if (_pipe(pipe_, 1 << 16, _O_BINARY) != 0)
            return;
        savedOut_ = _dup(1);
        savedErr_ = _dup(2);
        _dup2(pipe_[1], 1);
        _dup2(pipe_[1], 2);
    }
    ~CapturedOutput() { Text(); }

    bool IsCapturing() const { return savedOut_ >= 0; }

    // Ends the capture and returns everything caught.
    std::string Text()
    {
        // Restores the streams once. A later call, such as the one from the destructor, skips this
        // part and returns the text already gathered.
        if (savedOut_ >= 0)
        {
            // Flushed while descriptors 1 and 2 still lead to the pipe, so the last buffered
            // output is caught too.
            fflush(stdout);
            fflush(stderr);
            _dup2(savedOut_, 1);
            _dup2(savedErr_, 2);
            _close(savedOut_);
            _close(savedErr_);
            savedOut_ = savedErr_ = -1;
            // This was the last write end, since restoring 1 and 2 released the other two. Were
            // one still open, the read loop below would wait for more data and never see the end.
            _close(pipe_[1]);
            char buffer[4096];
            int got = 0;
            while ((got = _read(pipe_[0], buffer, sizeof(buffer))) > 0)
                text_.append(buffer, static_cast<size_t>(got));
            _close(pipe_[0]);
        }
        return text_;
    }

private:
    int pipe_[2] = {-1, -1};
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::string text_;
};

// Polls `condition` every millisecond until it holds or `limitMs` passed.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD limitMs = 5000)
{
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!condition())
    {
        // The condition is asked once more at the limit, so one that came true during the last
        // sleep still counts. It is also tested at least once when limitMs is 0.
        if (GetTickCount64() >= end)
            return condition();
        Sleep(1);
    }
    return true;
}
} // namespace foundation_test
