// VnThread against real threads: start at a priority, stop on request, stop
// by force after a timeout, waits that wake on the stop event, message pumps.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "foundation/VnThread.h"
#include "tests/foundation/TestTools.h"

using namespace foundation_test;

namespace
{
// The logger records the pattern before formatting and the lookup compares whole strings, so this
// has to match the logged pattern character by character.
const std::wstring kHardKillPattern = L"Hard killing thread (handle=%x), it exceeded timeout=%d MS";

// A worker whose body is given by the test. It stops itself in its own
// destructor, as every derived class whose body uses its members must.
class BodyThread : public VnThread
{
public:
    using Body = std::function<bool(BodyThread&)>;
    explicit BodyThread(Body body) : body_(std::move(body)) {}
    // The base destructor would be too late: body_ and runs are destroyed before it begins, while
    // the worker could still be using them. Locals that a body captures by reference must likewise
    // be declared before the thread object.
    ~BodyThread() override { Stop(kUseStopTimeout); }

    bool Run() override
    {
        // Counted before the body is entered, so a test that sees the number rise knows that the
        // worker has reached Run. Restarts of the same object add up.
        ++runs;
        return body_(*this);
    }

    std::atomic<int> runs{0};

private:
    Body body_;
};

// Spins without looking at the stop flag until `release` is set or the
// safety limit passes (so a broken Stop cannot hang the suite).
bool IgnoreStopUntil(const std::atomic<bool>& release, DWORD limitMs, std::atomic<bool>& finished)
{
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!release.load() && GetTickCount64() < end)
        Sleep(5);
    // Set on both ways out of the loop. It stays false only if the thread was ended from outside
    // before it got here.
    finished = true;
    return true;
}

// Thread creation and first use initialise per-process state lazily; one
// start and stop before counting handles keeps that out of the count.
void WarmUpThreads()
{
    VnThread warmUp;
    // A plain VnThread is enough here: its own Run ends on the stop request and Stop reports true.
    warmUp.SetPollInterval(1);
    ASSERT_TRUE(warmUp.Start(0, false, false));
    ASSERT_TRUE(warmUp.Stop(VnThread::kUseStopTimeout));
}
} // namespace

TEST(VnThreadTest, ObjectNeverStartedAnswersWithoutAThread)
{
    VnThread thread;
    // With nothing to stop, Stop reports success. This differs from a second Stop after a run,
    // which returns false.
    EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
    EXPECT_TRUE(thread.Stop(0));
    // Stop of a never-started object returns before it touches the flag.
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetStartCount(), 0);
    EXPECT_EQ(thread.GetStopEvent(), nullptr);
    EXPECT_EQ(thread.GetHandle(), nullptr);
    // Without a thread the wait does not use its limit and returns 0, the same value as
    // WAIT_OBJECT_0, which a worker gets when the stop event is set.
    EXPECT_EQ(thread.Wait(1000), 0u);
    EXPECT_EQ(thread.WaitForExit(), 0u);
    EXPECT_FALSE(thread.SetPriority(THREAD_PRIORITY_HIGHEST));
    EXPECT_FALSE(thread.NotifyStopped());
    EXPECT_TRUE(thread.CanHardKill());
    // Starts at 77 to show that the id is overwritten with 0. The call returns the pointer it was
    // given.
    DWORD id = 77;
    EXPECT_EQ(thread.GetThreadId(&id), &id);
    EXPECT_EQ(id, 0u);
    thread.WaitPumpingMessages(-1); // returns at once without a thread
}

TEST(VnThreadTest, StartRunsTheBodyAtItsPriorityAndStopReturnsTheBodyResult)
{
    struct Case
    {
        // Priority 0 is THREAD_PRIORITY_NORMAL itself, so the first case covers a start with no
        // special wish.
        int priority;
        int expectedPriority;
        bool bodyResult;
    };
    const Case cases[] = {
        {0, THREAD_PRIORITY_NORMAL, true},
        {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_HIGHEST, false},
        {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_LOWEST, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.priority);
        // The starting values lie outside what the calls can deliver here, so a body that never
        // got that far is noticed.
        std::atomic<int> seenPriority{-100};
        std::atomic<DWORD> seenId{0};
        std::atomic<DWORD> wakeResult{0xDEAD};
        std::atomic<bool> entered{false};
        BodyThread thread([&](BodyThread& self) {
            // Read as the body's first step, this shows that the priority is already in force when
            // the body begins. The entered flag is set after the two values, so the test reads
            // them only once they are stored.
            seenPriority = GetThreadPriority(GetCurrentThread());
            seenId = GetCurrentThreadId();
            entered = true;
            // If the stop event did not wake it, this wait would end after ten seconds with
            // WAIT_TIMEOUT instead of WAIT_OBJECT_0.
            wakeResult = self.Wait(10000);
            return c.bodyResult;
        });
        ASSERT_TRUE(thread.Start(c.priority, false, false));
        ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
        EXPECT_TRUE(thread.IsRunning());
        EXPECT_NE(thread.GetHandle(), nullptr);
        EXPECT_NE(thread.GetStopEvent(), nullptr);
        EXPECT_EQ(thread.GetStartCount(), 1);
        EXPECT_EQ(thread.GetRequestedPriority(), c.priority);
        EXPECT_EQ(seenPriority.load(), c.expectedPriority);
        DWORD id = 0;
        thread.GetThreadId(&id);
        EXPECT_EQ(id, seenId.load());

        // Stop hands back what the body returned. The second case gets false from an orderly end,
        // so false alone does not mean that the thread was killed.
        EXPECT_EQ(thread.Stop(VnThread::kUseStopTimeout), c.bodyResult);
        // The stop event woke the body's wait.
        EXPECT_EQ(wakeResult.load(), WAIT_OBJECT_0);
        EXPECT_FALSE(thread.IsRunning());
        // The stop flag stays set after Stop and the start count is kept, while the run result,
        // the event and the thread id are reset. The result is therefore available only as Stop's
        // return value.
        EXPECT_TRUE(thread.IsStopRequested());
        EXPECT_FALSE(thread.GetRunResult());
        EXPECT_EQ(thread.GetStopEvent(), nullptr);
        thread.GetThreadId(&id);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(thread.GetStartCount(), 1);
    }
}

TEST(VnThreadTest, BodyThatEndsByItselfClosesItsHandleBeforeStop)
{
    WarmUpThreads();
    // Taken before the object exists, so that everything it opens shows up in the difference.
    const DWORD before = ProcessHandleCount();
    {
        BodyThread thread([](BodyThread&) { return true; });
        ASSERT_TRUE(thread.Start(0, false, false));
        ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
        EXPECT_TRUE(thread.GetRunResult());
        // Only the stop event is still open: the thread closed its own handle.
        EXPECT_EQ(ProcessHandleCount(), before + 1);
        // Collects the result the body left behind, then clears it and closes the stop event. That
        // is why GetRunResult changes from true to false although the thread had ended long
        // before.
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
        EXPECT_FALSE(thread.GetRunResult());
        EXPECT_EQ(ProcessHandleCount(), before);
        // A second Stop has nothing left to collect.
        EXPECT_FALSE(thread.Stop(VnThread::kUseStopTimeout));
    }
    EXPECT_EQ(ProcessHandleCount(), before);
}

TEST(VnThreadTest, StartOnARunningThreadKeepsItUnlessRestartIsAsked)
{
    std::atomic<int> stopsSeen{0};
    BodyThread thread([&](BodyThread& self) {
        while (!self.IsStopRequested())
            Sleep(2);
        // Reached only after the flag was seen, so this counts orderly ends and not starts.
        ++stopsSeen;
        return true;
    });
    ASSERT_TRUE(thread.Start(THREAD_PRIORITY_NORMAL, false, false));
    ASSERT_TRUE(WaitUntil([&] { return thread.runs.load() == 1; }));
    const HANDLE first = thread.GetHandle();

    // Without the restart argument Start returns true but leaves the running thread as it is. The
    // new priority is only remembered: GetRequestedPriority says highest while the thread still
    // runs at normal.
    EXPECT_TRUE(thread.Start(THREAD_PRIORITY_HIGHEST, false, false));
    EXPECT_EQ(thread.GetHandle(), first);
    EXPECT_EQ(GetThreadPriority(first), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(thread.GetRequestedPriority(), THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(thread.GetStartCount(), 1);
    EXPECT_EQ(stopsSeen.load(), 0);

    // With the restart argument the running body is stopped first and a new thread is started: one
    // stop seen, two runs, start count 2, and this time the priority is applied.
    EXPECT_TRUE(thread.Start(THREAD_PRIORITY_LOWEST, true, false));
    ASSERT_TRUE(WaitUntil([&] { return thread.runs.load() == 2; }));
    EXPECT_EQ(stopsSeen.load(), 1);
    // The flag has to be cleared for the new run, or the second body would leave its loop at once.
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_EQ(thread.GetStartCount(), 2);
    EXPECT_EQ(GetThreadPriority(thread.GetHandle()), THREAD_PRIORITY_LOWEST);

    // Unlike Start on a running thread, SetPriority changes the live thread immediately.
    EXPECT_TRUE(thread.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(thread.GetHandle()), THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
    EXPECT_EQ(stopsSeen.load(), 2);
}

TEST(VnThreadTest, DefaultTimeoutWaitsForABodyThatIgnoresTheFlag)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);
    std::atomic<bool> sawStop{false};
    std::atomic<bool> finished{false};
    BodyThread thread([&](BodyThread& self) {
        while (!self.IsStopRequested())
            Sleep(2);
        sawStop = true;
        // Keep running well past several poll intervals after the request.
        Sleep(300);
        finished = true;
        return true;
    });
    ASSERT_TRUE(thread.Start(0, false, false));
    ASSERT_TRUE(WaitUntil([&] { return thread.runs.load() == 1; }));
    // No stop timeout was set on this object, so Stop waits out the 300 ms the body still needs
    // and returns its result. The empty log below confirms that no forced end was begun.
    EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
    EXPECT_TRUE(sawStop.load());
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(tools.logger.LinesWithPattern(kHardKillPattern).empty());
}

TEST(VnThreadTest, BodyThatIgnoresTheFlagIsTerminatedAfterTheTimeout)
{
    struct Case
    {
        const char* name;
        bool timeoutFromField;
    };
    // The same 50 ms reach Stop in two ways: as its argument, or through the field that
    // kUseStopTimeout refers to.
    const Case cases[] = {{"Stop(50)", false}, {"stop timeout field 50", true}};
    WarmUpThreads();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestTools tools;
        ScopedLoadedTools loaded(&tools);
        const DWORD before = ProcessHandleCount();
        {
            std::atomic<bool> release{false};
            std::atomic<bool> finished{false};
            // Nothing sets release, so the body would end by itself only after ten seconds. If
            // finished is still false after Stop, the thread was ended from outside.
            BodyThread thread([&](BodyThread&) { return IgnoreStopUntil(release, 10000, finished); });
            ASSERT_TRUE(thread.Start(0, false, false));
            ASSERT_TRUE(WaitUntil([&] { return thread.runs.load() == 1; }));
            // The id and the handle are fetched before Stop, which resets them. The observer is a
            // handle of the test's own and stays valid after the thread object has closed its
            // handle, so the exit code can still be read.
            DWORD id = 0;
            thread.GetThreadId(&id);
            const HANDLE handle = thread.GetHandle();
            VnHandle observer(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
            ASSERT_TRUE(observer.IsValid());

            bool result = true;
            if (c.timeoutFromField)
            {
                thread.SetStopTimeout(50);
                result = thread.Stop(VnThread::kUseStopTimeout);
            }
            else
            {
                result = thread.Stop(50);
            }
            EXPECT_FALSE(result);
            EXPECT_FALSE(thread.IsRunning());
            EXPECT_FALSE(finished.load());
            // The thread is gone, ended with the forced exit code.
            EXPECT_EQ(WaitForSingleObject(observer.Get(), 0), WAIT_OBJECT_0);
            DWORD exitCode = 0;
            EXPECT_TRUE(GetExitCodeThread(observer.Get(), &exitCode));
            EXPECT_EQ(exitCode, 1u);

            // More than one such line is accepted, but each of them has to carry the same values.
            const auto lines = tools.logger.LinesWithPattern(kHardKillPattern);
            ASSERT_FALSE(lines.empty());
            for (const LoggedLine& line : lines)
            {
                EXPECT_EQ(line.category, L"VnThread::Stop");
                EXPECT_EQ(line.level, 1);
                // The logger is always given 20 records here, and the unused ones have type kNone:
                // record 0 is the handle, record 1 the timeout of 50, record 2 already empty. The
                // assertion comes first because the checks below index into the records.
                ASSERT_EQ(line.count, 20);
                EXPECT_EQ(line.args[0].type, FormatArg::kInt);
                EXPECT_EQ(line.args[0].integer, static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle)));
                EXPECT_EQ(line.args[1].type, FormatArg::kInt);
                EXPECT_EQ(line.args[1].integer, 50);
                EXPECT_EQ(line.args[2].type, FormatArg::kNone);
            }
        }
        // Compared after the inner scope, when the observer and the thread object are gone. A
        // forced end must not leave the thread handle or the stop event open.
        EXPECT_EQ(ProcessHandleCount(), before);
    }
}

TEST(VnThreadTest, BodyBlockedInSynchronousIoIsCancelledBeforeItIsTerminated)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    VnHandle reader(readEnd);
    // The write end has to stay open during the test: closing it would end the read with a broken
    // pipe error and no cancellation would be needed. Both ends are declared before the thread, so
    // they also outlive it.
    VnHandle writer(writeEnd);
    std::atomic<DWORD> readError{0};
    std::atomic<bool> reading{false};
    BodyThread thread([&](BodyThread&) {
        char byte = 0;
        DWORD got = 0;
        // Set just before the call, so it cannot prove that the read has begun; the short sleep in
        // the test covers that gap.
        reading = true;
        // Nothing is ever written: only a cancellation ends this read.
        const BOOL ok = ReadFile(reader.Get(), &byte, 1, &got, nullptr);
        readError = ok ? 0 : GetLastError();
        return true;
    });
    ASSERT_TRUE(thread.Start(0, false, false));
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
    Sleep(20); // let the read reach the kernel
    DWORD id = 0;
    thread.GetThreadId(&id);
    VnHandle observer(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
    ASSERT_TRUE(observer.IsValid());

    // The body returned by itself after the cancellation: its result is kept.
    EXPECT_TRUE(thread.Stop(50));
    EXPECT_EQ(readError.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WaitForSingleObject(observer.Get(), 5000), WAIT_OBJECT_0);
    // Starts at 1, the code of a forced end, so the 0 expected below can only come from a thread
    // that returned normally.
    DWORD exitCode = 1;
    EXPECT_TRUE(GetExitCodeThread(observer.Get(), &exitCode));
    EXPECT_EQ(exitCode, 0u);
    // The line is logged although the body ended by itself after the cancellation, so its presence
    // alone does not prove that the thread was terminated.
    EXPECT_EQ(tools.logger.LinesWithPattern(kHardKillPattern).size(), 1u);
}

#ifdef NDEBUG
// Debug builds stop at an assertion instead.
namespace
{
// The controlling thread may lose the processor right after it resumed the
// worker; this one holds Start there until the body has taken its first step.
class HeldStartThread : public BodyThread
{
public:
    using BodyThread::BodyThread;
    bool StartThread(int priority, bool noThread) override
    {
        // When this returns true the worker may already be running, so the wait below only widens
        // a window that exists anyway.
        const bool started = VnThread::StartThread(priority, noThread);
        // Waits only if there is a thread that can set the event, and for five seconds at most, so
        // a body that never gets there does not hang the suite.
        if (started && holdStart)
            WaitForSingleObject(bodyBegan.Get(), 5000);
        return started;
    }

    bool holdStart = false;
    VnEvent bodyBegan;
};
} // namespace

TEST(VnThreadTest, StopCalledByTheWorkerOnItselfIsRefusedAtOnce)
{
    // With the start held, the worker calls Stop before Start has returned to the controlling
    // thread. The worker must be recognised even then, so its identity has to be known before its
    // body runs.
    for (bool holdStart : {false, true})
    {
        SCOPED_TRACE(holdStart ? "Start held until the body began" : "Start returns at once");
        std::atomic<int> selfStop{-1};
        HeldStartThread thread([&](BodyThread& self) {
            // The value -1 stands for not called yet; 0 is the refusal the test expects.
            selfStop = self.Stop(VnThread::kUseStopTimeout) ? 1 : 0;
            // Set after the attempt to stop, so a held Start cannot go on until the worker has had
            // its answer.
            static_cast<HeldStartThread&>(self).bodyBegan.Set();
            // Still running, stop not requested by the refused call.
            self.Wait(10000);
            // True only if the controlling thread's later Stop set the flag. If the refused call
            // had set it, the check for IsStopRequested in the test would fail.
            return self.IsStopRequested();
        });
        ASSERT_TRUE(thread.bodyBegan.Create(true, false));
        thread.holdStart = holdStart;
        ASSERT_TRUE(thread.Start(0, false, false));
        ASSERT_TRUE(WaitUntil([&] { return selfStop.load() != -1; }));
        EXPECT_EQ(selfStop.load(), 0) << "the worker was not yet known as the worker";
        EXPECT_TRUE(thread.IsRunning());
        EXPECT_FALSE(thread.IsStopRequested());
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
    }
}
#endif

TEST(VnThreadTest, ComIsInitialisedOnTheThreadOnlyWhenAsked)
{
    struct Case
    {
        bool comInit;
        HRESULT secondInit; // what a CoInitialize inside the body reports
    };
    // CoInitialize reports S_FALSE if COM is already initialised on the calling thread and S_OK if
    // this call did it, so the second result tells what happened before the body.
    const Case cases[] = {{true, S_FALSE}, {false, S_OK}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.comInit);
        std::atomic<HRESULT> seen{E_FAIL};
        BodyThread thread([&](BodyThread&) {
            const HRESULT hr = CoInitialize(nullptr);
            seen = hr;
            // S_FALSE counts as success too, and each successful CoInitialize needs its own
            // CoUninitialize.
            if (SUCCEEDED(hr))
                CoUninitialize();
            return true;
        });
        thread.SetComInit(c.comInit);
        ASSERT_TRUE(thread.Start(0, false, false));
        // Stop may come before the body has begun. The body still runs to its end, so its result
        // is available below.
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
        EXPECT_EQ(seen.load(), c.secondInit);
    }
}

TEST(VnThreadTest, WaitWakesOnTheExtraHandleAndOnTheStopEvent)
{
    struct Case
    {
        const char* name;
        bool byPointer;
    };
    // A handle passed by value and one passed by address must lead to the same results.
    const Case cases[] = {{"handle", false}, {"pointer to handle", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VnEvent extra;
        ASSERT_TRUE(extra.Create(true, false));
        std::atomic<DWORD> idle{0xDEAD};
        std::atomic<DWORD> onExtra{0xDEAD};
        std::atomic<DWORD> onStop{0xDEAD};
        std::atomic<bool> waiting{false};
        BodyThread thread([&](BodyThread& self) {
            HANDLE handle = extra.Get();
            // The event is not set yet, so a limit of 0 just polls and reports WAIT_TIMEOUT.
            idle = c.byPointer ? self.Wait(0, &handle) : self.Wait(0, handle);
            // Raised after the poll, and the test sets the event only once it sees this, so the
            // poll cannot find the event already set.
            waiting = true;
            onExtra = c.byPointer ? self.Wait(10000, &handle) : self.Wait(10000, handle);
            // Called without the extra handle, so only the stop event can wake this wait.
            onStop = self.Wait(10000);
            return true;
        });
        ASSERT_TRUE(thread.Start(0, false, false));
        ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
        ASSERT_TRUE(extra.Set());
        // Stop has to wait for this: with both events set at the same time, the body's wait could
        // report the stop event instead of the extra one.
        ASSERT_TRUE(WaitUntil([&] { return onExtra.load() != 0xDEAD; }));
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
        EXPECT_EQ(idle.load(), static_cast<DWORD>(WAIT_TIMEOUT));
        // The extra handle is reported as WAIT_OBJECT_0 + 2, not + 1; callers that compare the
        // result depend on this offset.
        EXPECT_EQ(onExtra.load(), WAIT_OBJECT_0 + 2);
        EXPECT_EQ(onStop.load(), WAIT_OBJECT_0);
    }
}

namespace
{
// Global because a window procedure receives no pointer to the test, and atomic because workers
// count while the test reads. Each test that uses it sets it back to 0 first.
std::atomic<int> g_appMessages{0};

LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the messages the tests post are counted, not those the system sends when a window is
    // created or destroyed.
    if (message == WM_APP)
        ++g_appMessages;
    return DefWindowProcW(window, message, wParam, lParam);
}

// A window class registered for one test and unregistered after it.
class ScopedWindowClass
{
public:
    // Only the pointer is kept for the destructor, so the name has to outlive this object; the
    // tests pass literals.
    explicit ScopedWindowClass(const wchar_t* name) : name_(name)
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &CountingWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = name;
        atom_ = RegisterClassW(&windowClass);
    }
    ~ScopedWindowClass()
    {
        // A class cannot be unregistered while one of its windows exists, so the windows must be
        // destroyed before this object is.
        if (atom_ != 0)
            UnregisterClassW(name_, GetModuleHandleW(nullptr));
    }
    bool IsRegistered() const { return atom_ != 0; }

private:
    const wchar_t* name_;
    ATOM atom_ = 0;
};

HWND CreateMessageWindow(const wchar_t* className)
{
    // A message-only window: never visible and not reached by broadcasts. Its posted messages go
    // to the queue of the thread that calls this, and only that thread can dispatch them or
    // destroy the window.
    return CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}
} // namespace

TEST(VnThreadTest, WaitPumpingMessagesDispatchesUntilTheStopEvent)
{
    struct Case
    {
        const char* name;
        bool toolsDispatcher;
    };
    const Case cases[] = {{"system dispatch", false}, {"tools dispatcher", true}};
    ScopedWindowClass windowClass(L"VnThreadTestPumpWindow");
    ASSERT_TRUE(windowClass.IsRegistered());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestTools tools;
        // Without the flag GetMessageDispatcher answers null, and the pumping wait then has to
        // dispatch through the system.
        tools.offerDispatcher = c.toolsDispatcher;
        ScopedLoadedTools loaded(&tools);
        g_appMessages = 0;
        std::atomic<HWND> window{nullptr};
        BodyThread thread([&](BodyThread& self) {
            const HWND own = CreateMessageWindow(L"VnThreadTestPumpWindow");
            // Published even when creation failed. The body then returns at once, and the test's
            // wait ends through IsRunning instead of using up its limit.
            window = own;
            if (own == nullptr)
                return false;
            // With -1 there is no time limit, so only the stop event ends the pumping.
            self.WaitPumpingMessages(-1);
            DestroyWindow(own);
            return true;
        });
        ASSERT_TRUE(thread.Start(0, false, false));
        ASSERT_TRUE(WaitUntil([&] { return window.load() != nullptr || !thread.IsRunning(); }));
        ASSERT_NE(window.load(), nullptr);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(PostMessageW(window.load(), WM_APP, 0, 0));
        // All three messages have to be handled before Stop is called, since messages still queued
        // when the stop event is set need not be dispatched.
        EXPECT_TRUE(WaitUntil([&] { return g_appMessages.load() == 3; }));
        EXPECT_TRUE(thread.IsRunning());
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
        EXPECT_EQ(g_appMessages.load(), 3);
        // Equal to the number of posted messages, so with a tools dispatcher each of them went
        // through it, and without one none did.
        EXPECT_EQ(tools.dispatcher.dispatched.load(), c.toolsDispatcher ? 3 : 0);
    }
}

TEST(VnThreadTest, TimedPumpingWaitEndsWhileMessagesKeepArriving)
{
    ScopedWindowClass windowClass(L"VnThreadTestTimedPumpWindow");
    ASSERT_TRUE(windowClass.IsRegistered());
    g_appMessages = 0;
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> waitEnded{false};
    BodyThread thread([&](BodyThread& self) {
        const HWND own = CreateMessageWindow(L"VnThreadTestTimedPumpWindow");
        window = own;
        if (own == nullptr)
            return false;
        self.WaitPumpingMessages(200);
        // Set before the window is destroyed, so the test may still post to a window that is just
        // going away; for that reason it ignores the result of PostMessageW.
        waitEnded = true;
        DestroyWindow(own);
        return true;
    });
    ASSERT_TRUE(thread.Start(0, false, false));
    ASSERT_TRUE(WaitUntil([&] { return window.load() != nullptr || !thread.IsRunning(); }));
    ASSERT_NE(window.load(), nullptr);
    // A message every 10 ms keeps waking the wait; only the remaining-time
    // accounting can end it. The limit here is a safety net, not a measure.
    const ULONGLONG end = GetTickCount64() + 5000;
    while (!waitEnded.load() && GetTickCount64() < end)
    {
        PostMessageW(window.load(), WM_APP, 0, 0);
        Sleep(10);
    }
    EXPECT_TRUE(waitEnded.load());
    // The wait also did its work: it dispatched messages during its 200 ms and did not merely
    // sleep through them.
    EXPECT_GT(g_appMessages.load(), 0);
    EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
}

TEST(VnThreadTest, StopKeepsTheOleWindowsOfThisProcessAnsweringWhenAsked)
{
    // A window of the class COM uses for its apartments, owned by this (the
    // controlling) thread: the body can only finish once Stop has dispatched
    // the message posted to it.
    struct Case
    {
        bool pump;
        bool expectedResult;
    };
    // Without pumping the message stays in the queue, the body gives up after 1500 ms and Stop
    // returns its false.
    const Case cases[] = {{true, true}, {false, false}};
    ScopedWindowClass windowClass(L"OleMainThreadWndClass");
    ASSERT_TRUE(windowClass.IsRegistered());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pump);
        const HWND oleWindow = CreateMessageWindow(L"OleMainThreadWndClass");
        ASSERT_NE(oleWindow, nullptr);
        g_appMessages = 0;
        // The body ignores the stop request. It reports whether the message was handled in time,
        // which turns Stop's return value into the answer.
        BodyThread thread([](BodyThread&) {
            return WaitUntil([] { return g_appMessages.load() > 0; }, 1500);
        });
        thread.SetPumpOleWindows(c.pump);
        ASSERT_TRUE(thread.Start(0, false, false));
        // Posted to this thread's own queue. Nothing between here and the check pumps that queue
        // except Stop itself.
        ASSERT_TRUE(PostMessageW(oleWindow, WM_APP, 0, 0));
        EXPECT_EQ(thread.Stop(VnThread::kUseStopTimeout), c.expectedResult);
        EXPECT_EQ(g_appMessages.load(), c.pump ? 1 : 0);
        DestroyWindow(oleWindow);
        MSG leftover;
        // Empties the queue without dispatching, so nothing from this case is left for the next
        // one or for a later test.
        while (PeekMessageW(&leftover, nullptr, 0, 0, PM_REMOVE))
        {
        }
    }
}

TEST(VnThreadTest, StopNotifiesTheToolsThreadRegistryWhenAsked)
{
    struct Case
    {
        bool notifyOnStop;
        bool registryResult;
        int expectedCalls;
    };
    // The second case has the registry answer false: it is still called once, and Stop still
    // returns the body's true.
    const Case cases[] = {{true, true, 1}, {true, false, 1}, {false, true, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.notifyOnStop);
        TestTools tools;
        tools.offerThreadRegistry = true;
        tools.threadRegistry.stoppedResult = c.registryResult;
        ScopedLoadedTools loaded(&tools);
        VnThread thread;
        thread.SetNotifyOnStop(c.notifyOnStop);
        thread.SetPollInterval(1);
        ASSERT_TRUE(thread.Start(0, false, false));
        EXPECT_TRUE(thread.Stop(VnThread::kUseStopTimeout));
        EXPECT_EQ(tools.threadRegistry.stopped.load(), c.expectedCalls);
        // Read before the thread object is destroyed, so both notifications have to come out of
        // Stop and not out of the destructor.
        EXPECT_EQ(tools.threadRegistry.removed.load(), c.expectedCalls);
        if (c.expectedCalls > 0)
        {
            EXPECT_EQ(tools.threadRegistry.lastStopped.load(), &thread);
            EXPECT_EQ(tools.threadRegistry.lastRemoved.load(), &thread);
        }
        // Called directly, NotifyStopped returns the registry's answer whatever the setting says:
        // the third case gets true with notification off. It comes after the count checks because
        // it calls the registry again.
        EXPECT_EQ(thread.NotifyStopped(), c.registryResult);
    }

    TestTools withoutRegistry;
    ScopedLoadedTools loaded(&withoutRegistry);
    VnThread thread;
    EXPECT_FALSE(thread.NotifyStopped());
}

TEST(VnThreadTest, StartGivesUpWithoutAThread)
{
    TestTools tools;
    ScopedLoadedTools loaded(&tools);

    class Refusing : public VnThread
    {
        // Refusing here ends Start before anything is created: there is no stop event afterwards
        // and the start count stays 0.
        bool OnStarting() override { return false; }
    } refusing;
    EXPECT_FALSE(refusing.Start(0, false, false));
    EXPECT_FALSE(refusing.IsRunning());
    EXPECT_EQ(refusing.GetStartCount(), 0);
    EXPECT_EQ(refusing.GetStopEvent(), nullptr);

    // Asked for no thread, nothing is created: the failure path of StartThread.
    VnThread none;
    EXPECT_FALSE(none.Start(0, false, true));
    EXPECT_FALSE(none.IsRunning());
    EXPECT_EQ(none.GetStartCount(), 0);
    const auto lines = tools.logger.LinesWithPattern(L"Error starting thread, errno=%d");
    // One line for the two failed starts: only the one that reached StartThread logs an error, a
    // refusal by OnStarting does not.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, L"VnThread::StartThread");
    ASSERT_EQ(lines[0].count, 20);
    // Only the type is checked, because the error number itself is not fixed by this test.
    EXPECT_EQ(lines[0].args[0].type, FormatArg::kInt);
    EXPECT_EQ(lines[0].args[1].type, FormatArg::kNone);
    // A failed start leaves the object as if it had never been started, so Stop again has nothing
    // to do and reports success.
    EXPECT_TRUE(none.Stop(VnThread::kUseStopTimeout));
}

TEST(VnThreadTest, MainThreadMessageReachesTheHandler)
{
    class Handler : public VnThread
    {
    public:
        bool HandleMainThreadMessage(uint32_t first, uint32_t second) override
        {
            received = {first, second};
            return first == 7;
        }
        std::pair<uint32_t, uint32_t> received{0, 0};
    } handler;
    // Called through the interface, the message reaches the overridden handler with both numbers
    // unchanged, and the handler's answer comes back: true for 7, false for 8.
    IMainThreadMessageManagerCallback& callback = handler;
    EXPECT_TRUE(callback.OnMainThreadMessage(7, 0xFFFFFFFFu));
    EXPECT_EQ(handler.received, std::make_pair(7u, 0xFFFFFFFFu));
    EXPECT_FALSE(callback.OnMainThreadMessage(8, 1));

    VnThread plain;
    // The handler of a plain VnThread declines, so even 7 gives false when nothing overrides it.
    EXPECT_FALSE(static_cast<IMainThreadMessageManagerCallback&>(plain).OnMainThreadMessage(7, 1));
}
