/* A host in plain C. Nothing here comes from the driver's C++ headers: the
 * records and the interface table are declared again, slot by slot, with the
 * conventions an MSVC-built host uses. On 32-bit Windows: IUnknown __stdcall,
 * every other slot __thiscall (the object in ECX, arguments on the stack,
 * callee pops). On 64-bit Windows there is one convention for every slot: the
 * object in RCX, the next three arguments in RDX, R8 and R9 (a double in
 * XMM1-3 by position), the rest on the stack above a 32-byte home area; and
 * the records' pointers are 8 bytes, aligned to 8. If the driver's table or
 * records were laid out differently, the answers read here would be wrong.
 *
 * Steps: regsvr32 /s the DLL beside this program, find the driver under
 * HKLM\SOFTWARE\ASIO, CoCreateInstance with the class identifier as interface
 * identifier, check every query and the buffer records, release, regsvr32
 * /s /u, and check that the driver is no longer listed. Exit code 0 when every check held. */
#include <windows.h>
#include <objbase.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <stddef.h>

#include "PanelWindows.h"

#if defined(_WIN64)
#define VN_THISCALL
/* The architecture macro picks the DLL built for the same pointer size as this program; an
   in-process server of the other size could not be loaded. */
static const wchar_t kDllFileName[] = L"VantorCalyx64.dll";
#else
/* The compiler attribute puts `self` in ECX, as a C++ member call would, and leaves the stack
   clean-up to the callee. Without it a 32-bit call through a slot from 3 on would pass the object
   in the wrong place and unbalance the stack. */
#define VN_THISCALL __attribute__((thiscall))
static const wchar_t kDllFileName[] = L"VantorCalyx32.dll";
#endif

typedef struct { unsigned long hi, lo; } CSamples;
typedef struct { unsigned long hi, lo; } CTimeStamp;
typedef struct {
    long index, associatedChannel, associatedGroup, isCurrentSource;
    char name[32];
} CClockSource;
typedef struct {
    long channel, isInput, isActive, channelGroup, type;
    char name[32];
} CChannelInfo;
typedef struct {
    long isInput, channelNum;
    void *buffers[2];
} CBufferInfo;
typedef struct {
    void (*bufferSwitch)(long index, long directProcess);
    void (*sampleRateDidChange)(double rate);
    long (*asioMessage)(long selector, long value, void *message, double *opt);
    void *(*bufferSwitchTimeInfo)(void *params, long index, long directProcess);
} CCallbacks;
/* The time record handed to bufferSwitchTimeInfo; only the time info is read. */
typedef struct {
    double speed;
    CTimeStamp systemTime;
    CSamples samplePosition;
    double sampleRate;
    unsigned long flags;
    char reserved[12];
} CTimeInfo;
typedef struct {
    long reserved[4];
    CTimeInfo timeInfo;
    char timeCode[88];
} CTime;

_Static_assert(sizeof(CClockSource) == 48, "clock source record");
_Static_assert(sizeof(CChannelInfo) == 52, "channel info record");
_Static_assert(offsetof(CTime, timeInfo) == 16 && offsetof(CTimeInfo, flags) == 32 && sizeof(CTime) == 152,
               "time record");
#if defined(_WIN64)
_Static_assert(sizeof(void *) == 8 && sizeof(long) == 4, "64-bit Windows (LLP64)");
_Static_assert(offsetof(CBufferInfo, buffers) == 8 && sizeof(CBufferInfo) == 24, "buffer info record");
_Static_assert(offsetof(CCallbacks, bufferSwitchTimeInfo) == 24 && sizeof(CCallbacks) == 32,
               "callbacks record");
#else
_Static_assert(sizeof(void *) == 4 && sizeof(long) == 4, "32-bit Windows");
_Static_assert(offsetof(CBufferInfo, buffers) == 8 && sizeof(CBufferInfo) == 16, "buffer info record");
_Static_assert(offsetof(CCallbacks, bufferSwitchTimeInfo) == 12 && sizeof(CCallbacks) == 16,
               "callbacks record");
#endif

/* Declared ahead of its body because the table's functions take the object and the object in turn
   points to the table. */
typedef struct CAsio CAsio;
/* A call goes out by slot position and the names never reach the driver, so moving one entry would
   call a different function with the wrong arguments. The object that C++ passes silently is
   written out as `self`. */
typedef struct CAsioTable {
    HRESULT (__stdcall *QueryInterface)(CAsio *self, const IID *iid, void **out); /* 0 */
    ULONG (__stdcall *AddRef)(CAsio *self);                                      /* 1 */
    ULONG (__stdcall *Release)(CAsio *self);                                     /* 2 */
    long (VN_THISCALL *init)(CAsio *self, void *sysHandle);                      /* 3 */
    void (VN_THISCALL *getDriverName)(CAsio *self, char *name);                  /* 4 */
    long (VN_THISCALL *getDriverVersion)(CAsio *self);                           /* 5 */
    void (VN_THISCALL *getErrorMessage)(CAsio *self, char *text);                /* 6 */
    long (VN_THISCALL *start)(CAsio *self);                                      /* 7 */
    long (VN_THISCALL *stop)(CAsio *self);                                       /* 8 */
    long (VN_THISCALL *getChannels)(CAsio *self, long *inputs, long *outputs);   /* 9 */
    long (VN_THISCALL *getLatencies)(CAsio *self, long *input, long *output);    /* 10 */
    long (VN_THISCALL *getBufferSize)(CAsio *self, long *minSize, long *maxSize,
                                      long *preferred, long *granularity);        /* 11 */
    long (VN_THISCALL *canSampleRate)(CAsio *self, double rate);                 /* 12 */
    long (VN_THISCALL *getSampleRate)(CAsio *self, double *rate);                /* 13 */
    long (VN_THISCALL *setSampleRate)(CAsio *self, double rate);                 /* 14 */
    long (VN_THISCALL *getClockSources)(CAsio *self, CClockSource *clocks, long *count); /* 15 */
    long (VN_THISCALL *setClockSource)(CAsio *self, long reference);             /* 16 */
    long (VN_THISCALL *getSamplePosition)(CAsio *self, CSamples *position,
                                          CTimeStamp *stamp);                    /* 17 */
    long (VN_THISCALL *getChannelInfo)(CAsio *self, CChannelInfo *info);         /* 18 */
    long (VN_THISCALL *createBuffers)(CAsio *self, CBufferInfo *infos, long count,
                                      long bufferSize, CCallbacks *callbacks);    /* 19 */
    long (VN_THISCALL *disposeBuffers)(CAsio *self);                             /* 20 */
    long (VN_THISCALL *controlPanel)(CAsio *self);                               /* 21 */
    long (VN_THISCALL *future)(CAsio *self, long selector, void *opt);           /* 22 */
    long (VN_THISCALL *outputReady)(CAsio *self);                                /* 23 */
} CAsioTable;
/* A C++ object with virtual functions as C sees it: its first field is the address of the function
   table. Whatever lies behind that pointer belongs to the driver and is not touched here. */
struct CAsio { const CAsioTable *table; };

/* 96 bytes on 32-bit and 192 on 64-bit. This catches a slot added or dropped, but not two slots
   that changed places. */
_Static_assert(sizeof(CAsioTable) == 24 * sizeof(void *), "24 slots");

enum {
    kOk = 0,
    kNotPresent = -1000,
    kInvalidParameter = -998,
    kNoClock = -995,
    kFloat32Lsb = 19,
    kSelectorSupported = 1,
    kResetRequest = 3,
    kLatenciesChanged = 6,
    kSupportsTimeInfo = 7,
    kSampleRateChanged = 0x10
};
static const long kSuccess = 0x3f4847a0;
static const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
static const wchar_t kDriverName[] = L"Vantor Calyx 32";
static const wchar_t kPlayerFileName[] = L"Calyx 32.exe";
static const wchar_t kPlayerWindowClass[] = L"QDFrame";

/* A failed check adds one and the run goes on, so one run reports as many mismatches as it can
   reach; main turns the total into the exit code. */
static int g_failures = 0;

#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            ++g_failures;                                                          \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
        }                                                                          \
    } while (0)

/* Each argument is evaluated once, so a driver call can stand inside the macro. Both sides become
   `long`, which lets an HRESULT such as E_NOINTERFACE compare equal to itself as a negative
   number. */
#define CHECK_EQ(actual, expected)                                                 \
    do {                                                                           \
        long vn_a = (long)(actual), vn_e = (long)(expected);                       \
        if (vn_a != vn_e) {                                                        \
            ++g_failures;                                                          \
            printf("%s:%d: %s is %ld, expected %ld\n", __FILE__, __LINE__, #actual, \
                   vn_a, vn_e);                                                    \
        }                                                                          \
    } while (0)

/* Runs regsvr32 with `switches` on `dll` and returns its exit code (-1 when it
 * could not be run or did not end within a minute). */
static long RunRegsvr32(const wchar_t *switches, const wchar_t *dll)
{
    /* A writable array, because CreateProcessW may modify the command line it is given. 520
       characters hold a path below MAX_PATH with the program name, switches and quotes around it. */
    wchar_t commandLine[2 * MAX_PATH];
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    DWORD exitCode = (DWORD)-1;

    /* The quotes keep a DLL path with spaces together as one argument. */
    swprintf(commandLine, sizeof(commandLine) / sizeof(commandLine[0]),
             L"regsvr32.exe %ls \"%ls\"", switches, dll);
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    /* When the process cannot be created `process` holds no handles, so returning here leaves
       nothing to close. */
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return -1;
    /* On a timeout `exitCode` keeps its initial value, because only the other branch reads the
       real one; the caller then gets -1. */
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        /* TerminateProcess only requests the end, so this waits up to five seconds for the process
           to be gone. */
        WaitForSingleObject(process.hProcess, 5000);
    } else if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
        exitCode = (DWORD)-1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (long)exitCode;
}

/* Looks the driver up the way hosts do: every subkey of HKLM\SOFTWARE\ASIO
 * names a driver and holds its class identifier in "CLSID". */
static int FindDriver(const wchar_t *wanted, CLSID *classId)
{
    HKEY asio = NULL;
    DWORD index;
    wchar_t name[256];
    int found = 0;

    /* No registry view is named, so on 64-bit Windows the 32-bit build reads the redirected 32-bit
       branch and the 64-bit build its own, each the one where a driver of its own size is listed. */
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_READ, &asio) != ERROR_SUCCESS)
        return 0;
    /* Enumeration stops at the first match or at the first index that gives no key. A `continue`
       in the body still advances the index, and 256 characters hold the longest key name (255)
       with its terminator. */
    for (index = 0; !found && RegEnumKeyW(asio, index, name, 256) == ERROR_SUCCESS; ++index) {
        HKEY driver = NULL;
        wchar_t text[64];
        /* One character less than the buffer is offered. Registry strings may be stored without a
           terminator, and the last zero set by the memset below then ends the text. */
        DWORD type = 0, bytes = sizeof(text) - sizeof(wchar_t);
        if (wcscmp(name, wanted) != 0)
            continue;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS)
            continue;
        memset(text, 0, sizeof(text));
        /* `classId` is meaningful only when all three conditions hold. A value of another type or
           one that is not a class identifier leaves `found` at 0, as if the driver were not
           listed. */
        if (RegQueryValueExW(driver, L"CLSID", NULL, &type, (BYTE *)text, &bytes) == ERROR_SUCCESS
            && type == REG_SZ && CLSIDFromString(text, classId) == NOERROR)
            found = 1;
        RegCloseKey(driver);
    }
    RegCloseKey(asio);
    return found;
}

/* Expects the caller to hold the single reference. Each successful query adds one, and the Release
   after it must bring the count back to 1, so the object leaves with the count it came with. */
static void CheckUnknown(CAsio *asio, const CLSID *classId)
{
    void *same = NULL;
    /* A recognisable value that is never dereferenced. The refused query below must leave it as it
       is, so a driver that stored null on refusal would fail the check. */
    void *untouched = (void *)0x1234;
    CHECK_EQ(asio->table->QueryInterface(asio, &IID_IUnknown, &same), S_OK);
    CHECK(same == asio);
    CHECK_EQ(asio->table->Release(asio), 1);
    CHECK_EQ(asio->table->QueryInterface(asio, classId, &same), S_OK);
    CHECK(same == asio);
    CHECK_EQ(asio->table->Release(asio), 1);
    CHECK_EQ(asio->table->QueryInterface(asio, &IID_IClassFactory, &untouched), E_NOINTERFACE);
    CHECK(untouched == (void *)0x1234);
    CHECK_EQ(asio->table->AddRef(asio), 2);
    CHECK_EQ(asio->table->Release(asio), 1);
}

static void CheckQueries(CAsio *asio)
{
    const CAsioTable *t = asio->table;
    char text[128];
    long a = -7, b = -7, c = -7, d = -7;
    double rate = 0.0;
    long channel;

    CHECK_EQ(t->init(asio, NULL), 1);
    memset(text, 0x7E, sizeof(text));
    t->getDriverName(asio, text);
    CHECK(strcmp(text, "Vantor Calyx 32") == 0);
    CHECK_EQ(t->getDriverVersion(asio), 1);
    memset(text, 0x7E, sizeof(text));
    t->getErrorMessage(asio, text);
    CHECK_EQ(text[0], 0);
    CHECK_EQ(text[1], 0x7E);

    CHECK_EQ(t->getChannels(asio, &a, &b), kOk);
    CHECK_EQ(a, 0);
    CHECK_EQ(b, 16);
    CHECK_EQ(t->getLatencies(asio, &a, &b), kOk);
    CHECK_EQ(a, 512);
    CHECK_EQ(b, 1024);
    CHECK_EQ(t->getBufferSize(asio, &a, &b, &c, &d), kOk);
    CHECK_EQ(a, 64);
    CHECK_EQ(b, 8192);
    CHECK_EQ(c, 512);
    CHECK_EQ(d, 0);

    /* Doubles travel on the stack after ECX (32-bit), in XMM1 (64-bit). */
    CHECK_EQ(t->canSampleRate(asio, 96000.0), kOk);
    CHECK_EQ(t->canSampleRate(asio, NAN), kNoClock);
    CHECK_EQ(t->canSampleRate(asio, -1.0), kNoClock);
    CHECK_EQ(t->canSampleRate(asio, 4294967296.0), kNoClock);
    CHECK_EQ(t->getSampleRate(asio, &rate), kOk);
    CHECK(rate == 44100.0);
    CHECK_EQ(t->setSampleRate(asio, 48000.0), kOk);
    CHECK_EQ(t->getSampleRate(asio, &rate), kOk);
    CHECK(rate == 48000.0);
    CHECK_EQ(t->setSampleRate(asio, 44100.7), kOk);
    CHECK_EQ(t->getSampleRate(asio, &rate), kOk);
    CHECK(rate == 44100.0);
    CHECK_EQ(t->setSampleRate(asio, INFINITY), kNoClock);
    CHECK_EQ(t->getSampleRate(asio, &rate), kOk);
    CHECK(rate == 44100.0);

    {
        CClockSource clocks[2];
        long count = 0;
        memset(clocks, 0x7E, sizeof(clocks));
        /* No room: the count of clock sources comes back, nothing is written. */
        CHECK_EQ(t->getClockSources(asio, clocks, &count), kOk);
        CHECK_EQ(count, 1);
        CHECK_EQ(clocks[0].index, 0x7E7E7E7E);
        count = 2;
        CHECK_EQ(t->getClockSources(asio, clocks, &count), kOk);
        CHECK_EQ(count, 1);
        CHECK_EQ(clocks[0].index, 0);
        CHECK_EQ(clocks[0].associatedChannel, -1);
        CHECK_EQ(clocks[0].associatedGroup, -1);
        CHECK_EQ(clocks[0].isCurrentSource, 1);
        CHECK(strcmp(clocks[0].name, "Internal") == 0);
        CHECK_EQ(clocks[1].index, 0x7E7E7E7E);
    }
    CHECK_EQ(t->setClockSource(asio, 0), kOk);
    CHECK_EQ(t->setClockSource(asio, 1), kNotPresent);

    for (channel = -1; channel <= 16; ++channel) {
        CChannelInfo info;
        long expected = (channel < 0 || channel > 15) ? kInvalidParameter : kOk;
        memset(&info, 0x7E, sizeof(info));
        info.channel = channel;
        info.isInput = 0;
        CHECK_EQ(t->getChannelInfo(asio, &info), expected);
        if (expected != kOk)
            continue;
        CHECK_EQ(info.channel, channel);
        CHECK_EQ(info.isActive, channel < 2 ? 1 : 0);
        CHECK_EQ(info.channelGroup, 0);
        CHECK_EQ(info.type, kFloat32Lsb);
        CHECK(memcmp(info.name, "Channel \0", 9) == 0);
    }
    {
        CChannelInfo input;
        memset(&input, 0, sizeof(input));
        input.isInput = 1;
        CHECK_EQ(t->getChannelInfo(asio, &input), kInvalidParameter);
    }

    CHECK_EQ(t->future(asio, 1, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 2, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 3, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 4, NULL), kNotPresent);
    CHECK_EQ(t->future(asio, 8, NULL), kNotPresent);
    CHECK_EQ(t->future(asio, 9, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 10, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 11, NULL), kSuccess);
    CHECK_EQ(t->future(asio, 12, NULL), kNotPresent);
    CHECK_EQ(t->outputReady(asio), kNotPresent);
}

/* Must run before CheckBuffers, since it relies on an object that has no buffers. */
static void CheckStreamingBeforeBuffers(CAsio *asio)
{
    const CAsioTable *t = asio->table;
    /* Not zero at the start, so the zeros checked below are the driver's answer. */
    CSamples position = {7, 7};
    CTimeStamp stamp = {7, 7};
    CBufferInfo infos[2];
    CCallbacks callbacks;

    memset(infos, 0, sizeof(infos));
    /* The records ask for outputs 0 and 1, both valid. The refusals below can then come only from
       the missing array or the buffer size. */
    infos[1].channelNum = 1;
    memset(&callbacks, 0, sizeof(callbacks));
    CHECK_EQ(t->start(asio), kNotPresent);
    CHECK_EQ(t->stop(asio), kOk);
    CHECK_EQ(t->getSamplePosition(asio, &position, &stamp), kOk);
    CHECK_EQ(position.hi, 0);
    CHECK_EQ(position.lo, 0);
    CHECK_EQ(stamp.hi, 0);
    CHECK_EQ(stamp.lo, 0);
    CHECK_EQ(t->createBuffers(asio, NULL, 2, 512, &callbacks), kInvalidParameter);
    /* 63 and 8193 lie one frame outside the reported range of 64 to 8192. */
    CHECK_EQ(t->createBuffers(asio, infos, 2, 63, &callbacks), kInvalidParameter);
    CHECK_EQ(t->createBuffers(asio, infos, 2, 8193, &callbacks), kInvalidParameter);
    /* Disposing without buffers is not an error, unlike starting without them. */
    CHECK_EQ(t->disposeBuffers(asio), kOk);
}

/* The host's callbacks: only asioMessage is ever called before start. */
static long g_messageCalls = 0;
static long g_lastSelector = 0;
/* Streaming is never started with buffers in place, so this body stays empty; it exists to give
   the record a valid address in this slot. */
static void OnBufferSwitch(long index, long directProcess) { (void)index; (void)directProcess; }
static void OnRateChange(double rate) { (void)rate; }
static long OnMessage(long selector, long value, void *message, double *opt)
{
    (void)value; (void)message; (void)opt;
    ++g_messageCalls;
    g_lastSelector = selector;
    /* Zero answers no: this host does not claim the feature it is asked about. */
    return 0;
}
static void *OnBufferSwitchTimeInfo(void *params, long index, long directProcess)
{
    (void)index; (void)directProcess;
    return params;
}

/* createBuffers reads the callbacks record and fills the buffer-info records
 * in this host's layout: the message callback is found in its slot (it asks
 * kAsioSupportsTimeInfo), each record's two halves land at offsets 8 and 8 +
 * pointer size, one record follows the other at the record's size, and the
 * record after the last is not written. */
static void CheckBuffers(CAsio *asio)
{
    enum { kChannels = 3, kFrames = 64, kSupportsTimeInfo = 7 };
    const CAsioTable *t = asio->table;
    /* One record more than the driver is told about; it serves as a guard behind the last real
       one. */
    CBufferInfo infos[kChannels + 1];
    CCallbacks callbacks;
    long in = 0, out = 0;
    int i;

    memset(infos, 0x7E, sizeof(infos));
    for (i = 0; i < kChannels; ++i) {
        infos[i].isInput = 0;
        infos[i].channelNum = i;
        /* Null beforehand, so a non-null pointer after the call proves that the driver filled it. */
        infos[i].buffers[0] = NULL;
        infos[i].buffers[1] = NULL;
    }
    callbacks.bufferSwitch = OnBufferSwitch;
    callbacks.sampleRateDidChange = OnRateChange;
    callbacks.asioMessage = OnMessage;
    callbacks.bufferSwitchTimeInfo = OnBufferSwitchTimeInfo;
    /* The counter is global, so it is reset to make the count below that of this one call. */
    g_messageCalls = 0;
    CHECK_EQ(t->createBuffers(asio, infos, kChannels, kFrames, &callbacks), kOk);
    CHECK_EQ(g_messageCalls, 1);
    CHECK_EQ(g_lastSelector, kSupportsTimeInfo);
    /* With 64 frames of 4 bytes, the second half of a channel starts 256 bytes after the first.
       The request fields must come back unchanged. */
    for (i = 0; i < kChannels; ++i) {
        CHECK_EQ(infos[i].isInput, 0);
        CHECK_EQ(infos[i].channelNum, i);
        CHECK(infos[i].buffers[0] != NULL);
        /* The two halves of one channel: float32 samples, one after the other. */
        CHECK((char *)infos[i].buffers[1] == (char *)infos[i].buffers[0] + kFrames * 4);
        if (i > 0)
            CHECK(infos[i].buffers[0] != infos[i - 1].buffers[0]);
    }
    {
        /* The guard record is compared byte by byte with the same filler, so a write to any part
           of it is noticed. */
        unsigned char untouched[sizeof(CBufferInfo)];
        memset(untouched, 0x7E, sizeof(untouched));
        CHECK(memcmp(&infos[kChannels], untouched, sizeof(untouched)) == 0);
    }
    /* The latencies now follow the created size: 64 in and 128 out instead of 512 and 1024. */
    CHECK_EQ(t->getLatencies(asio, &in, &out), kOk);
    CHECK_EQ(in, kFrames);
    CHECK_EQ(out, 2 * kFrames);
    CHECK_EQ(t->disposeBuffers(asio), kOk);
}

/* A host that reads the time info and counts sampleRateDidChange calls. The
 * worker writes the first two switches' flags and rates before it sets the
 * event; the host reads them after stop, once the worker has ended. */
static volatile LONG g_rateCalls = 0;
static volatile LONG g_timedSwitches = 0;
static unsigned long g_switchFlags[2];
static double g_switchRates[2];
static HANDLE g_secondSwitch = NULL;
static void OnCountedRateChange(double rate) { (void)rate; InterlockedIncrement(&g_rateCalls); }
static long OnTimeInfoMessage(long selector, long value, void *message, double *opt)
{
    (void)message; (void)opt;
    if (selector == kSelectorSupported)
        return value == kSupportsTimeInfo ? 1 : 0;
    return selector == kSupportsTimeInfo ? 1 : 0;
}
static void *OnTimedSwitch(void *params, long index, long directProcess)
{
    const LONG count = InterlockedIncrement(&g_timedSwitches);
    (void)index; (void)directProcess;
    if (count <= 2 && params != NULL) {
        g_switchFlags[count - 1] = ((const CTime *)params)->timeInfo.flags;
        g_switchRates[count - 1] = ((const CTime *)params)->timeInfo.sampleRate;
        if (count == 2)
            SetEvent(g_secondSwitch);
    }
    return params;
}

/* The reference player beside this program, with no captures; NULL when it
 * cannot be started. Its window exists once it waits for input. */
static HANDLE StartPlayerWith(const wchar_t *folder, const wchar_t *arguments)
{
    wchar_t program[MAX_PATH + 32];
    wchar_t commandLine[MAX_PATH + 64];
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;

    swprintf(program, sizeof(program) / sizeof(program[0]), L"%ls%ls", folder, kPlayerFileName);
    swprintf(commandLine, sizeof(commandLine) / sizeof(commandLine[0]), L"\"%ls\" %ls", program, arguments);
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    /* No standard handles: the player's log mirror stays out of this report. */
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (!CreateProcessW(program, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    WaitForInputIdle(process.hProcess, 10000);
    if (FindWindowW(kPlayerWindowClass, NULL) == NULL) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        return NULL;
    }
    return process.hProcess;
}

static HANDLE StartPlayer(const wchar_t *folder)
{
    return StartPlayerWith(folder, L"--no-wav");
}

static void EndPlayer(HANDLE player)
{
    if (player == NULL)
        return;
    TerminateProcess(player, 0);
    WaitForSingleObject(player, 5000);
    CloseHandle(player);
}

/* A rate the host sets while its buffers exist is its own change: the driver
 * never calls sampleRateDidChange for it (hosts answer that callback by
 * stopping or resetting the device), and the time info of the next switch
 * carries kSampleRateChanged and the new rate, the one after it no longer. */
static void CheckRateChangeWithBuffers(CAsio *asio, const wchar_t *folder)
{
    enum { kChannels = 2, kFrames = 256 };
    const CAsioTable *t = asio->table;
    CBufferInfo infos[kChannels];
    CCallbacks callbacks;
    HANDLE player = StartPlayer(folder);
    double rate = 0.0;
    int i;

    CHECK(player != NULL);
    g_secondSwitch = CreateEventW(NULL, TRUE, FALSE, NULL);
    CHECK(g_secondSwitch != NULL);
    for (i = 0; i < kChannels; ++i) {
        infos[i].isInput = 0;
        infos[i].channelNum = i;
        infos[i].buffers[0] = infos[i].buffers[1] = NULL;
    }
    callbacks.bufferSwitch = OnBufferSwitch;
    callbacks.sampleRateDidChange = OnCountedRateChange;
    callbacks.asioMessage = OnTimeInfoMessage;
    callbacks.bufferSwitchTimeInfo = OnTimedSwitch;
    g_rateCalls = 0;
    g_timedSwitches = 0;
    CHECK_EQ(t->createBuffers(asio, infos, kChannels, kFrames, &callbacks), kOk);
    CHECK_EQ(t->setSampleRate(asio, 48000.0), kOk);
    CHECK_EQ(g_rateCalls, 0);
    CHECK_EQ(t->getSampleRate(asio, &rate), kOk);
    CHECK(rate == 48000.0);
    if (player != NULL && g_secondSwitch != NULL) {
        CHECK_EQ(t->start(asio), kOk);
        CHECK_EQ(WaitForSingleObject(g_secondSwitch, 10000), WAIT_OBJECT_0);
        CHECK_EQ(t->stop(asio), kOk);
        if (g_timedSwitches >= 2) {
            CHECK((g_switchFlags[0] & kSampleRateChanged) != 0);
            CHECK(g_switchRates[0] == 48000.0);
            CHECK((g_switchFlags[1] & kSampleRateChanged) == 0);
            CHECK(g_switchRates[1] == 48000.0);
        }
    }
    CHECK_EQ(g_rateCalls, 0);
    CHECK_EQ(t->disposeBuffers(asio), kOk);
    if (g_secondSwitch != NULL)
        CloseHandle(g_secondSwitch);
    g_secondSwitch = NULL;
    if (player != NULL) {
        TerminateProcess(player, 0);
        WaitForSingleObject(player, 5000);
        CloseHandle(player);
    }
}

/* ---- The user's settings and the control panel ----------------------------
 * The settings live under HKCU and are shared by every driver object of the
 * user; each check starts from none stored and the program ends with none. */
static const wchar_t kSettingsKey[] = L"Software\\Vantor\\Calyx 32 Driver";

static void ClearSettings(void)
{
    RegDeleteKeyW(HKEY_CURRENT_USER, kSettingsKey);
}

static void StoreSetting(const wchar_t *name, DWORD type, const void *data, DWORD bytes)
{
    HKEY key = NULL;
    CHECK_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL),
             ERROR_SUCCESS);
    if (key == NULL)
        return;
    CHECK_EQ(RegSetValueExW(key, name, 0, type, (const BYTE *)data, bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

static void StoreNumber(const wchar_t *name, DWORD number)
{
    StoreSetting(name, REG_DWORD, &number, sizeof(number));
}

/* The stored PreferredBufferSize, or -1 when none is stored. */
static long StoredSize(void)
{
    DWORD number = 0, type = 0, bytes = sizeof(number);
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"PreferredBufferSize", RRF_RT_ANY, &type, &number, &bytes)
            != ERROR_SUCCESS || type != REG_DWORD)
        return -1;
    return (long)number;
}

static CAsio *NewDriver(const CLSID *classId)
{
    CAsio *asio = NULL;
    CHECK_EQ(CoCreateInstance(classId, NULL, CLSCTX_INPROC_SERVER, classId, (void **)&asio), S_OK);
    if (asio != NULL)
        CHECK_EQ(asio->table->init(asio, NULL), 1);
    return asio;
}

static long PreferredSize(CAsio *asio)
{
    long minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
    CHECK_EQ(asio->table->getBufferSize(asio, &minSize, &maxSize, &preferred, &granularity), kOk);
    CHECK_EQ(minSize, 64);
    CHECK_EQ(maxSize, 8192);
    CHECK_EQ(granularity, 0);
    return preferred;
}

/* A new driver object prefers the stored size when it is a REG_DWORD from 64
 * to 8192, and 512 otherwise. */
static void CheckPreferredSizeSetting(const CLSID *classId)
{
    static const struct {
        const char *what;
        DWORD type;
        DWORD number;
        long preferred;
    } rows[] = {
        {"256", REG_DWORD, 256, 256},
        {"64, the smallest", REG_DWORD, 64, 64},
        {"8192, the largest", REG_DWORD, 8192, 8192},
        {"40, below the range", REG_DWORD, 40, 512},
        {"9000, above the range", REG_DWORD, 9000, 512},
        {"the text \"256\" (REG_SZ)", REG_SZ, 0, 512},
        {"no value", REG_NONE, 0, 512},
    };
    size_t i;
    for (i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        CAsio *asio;
        long preferred;
        ClearSettings();
        if (rows[i].type == REG_DWORD)
            StoreNumber(L"PreferredBufferSize", rows[i].number);
        else if (rows[i].type == REG_SZ)
            StoreSetting(L"PreferredBufferSize", REG_SZ, L"256", sizeof(L"256"));
        asio = NewDriver(classId);
        if (asio == NULL)
            continue;
        preferred = PreferredSize(asio);
        if (preferred != rows[i].preferred)
            printf("  stored %s:\n", rows[i].what);
        CHECK_EQ(preferred, rows[i].preferred);
        CHECK_EQ(asio->table->Release(asio), 0);
    }
    ClearSettings();
}

/* What a thread other than the host's does with the open panel. */
typedef struct {
    const wchar_t *size;        /* the entry to choose ("256 frames"), or NULL */
    int log;                    /* the log's check box: -1 untouched, 0 cleared, 1 ticked */
    const wchar_t *button;      /* "OK" or "Cancel" */
    long switchesWhileOpen;     /* buffer switches to wait for before pressing it */
    CAsio *asio;                /* with switchesWhileOpen: the driver a serialised call goes to meanwhile */
    /* What it found. */
    HWND panel;
    int chosen;
    long switchesSeen;
    long callWhileOpen;
    wchar_t shownSize[64];
    long sizesListed;
} PanelScript;

static volatile LONG g_panelSwitches = 0;
static volatile LONG g_resets = 0;
static volatile LONG g_resetsWhileOpen = 0;
static volatile LONG g_latencyChanges = 0;
static int g_takesReset = 1;

static void OnCountedSwitch(long index, long directProcess)
{
    (void)index; (void)directProcess;
    InterlockedIncrement(&g_panelSwitches);
}

static long OnPanelHostMessage(long selector, long value, void *message, double *opt)
{
    (void)message; (void)opt;
    if (selector == kSelectorSupported)
        return (value == kResetRequest && g_takesReset) || value == kLatenciesChanged;
    if (selector == kResetRequest) {
        InterlockedIncrement(&g_resets);
        if (VnFindPanel(0) != NULL)
            InterlockedIncrement(&g_resetsWhileOpen);
        return 1;
    }
    if (selector == kLatenciesChanged) {
        InterlockedIncrement(&g_latencyChanges);
        return 1;
    }
    return 0;
}

static DWORD WINAPI DrivePanel(void *context)
{
    PanelScript *script = (PanelScript *)context;
    script->panel = VnFindPanel(10000);
    if (script->panel == NULL)
        return 0;
    VnPanelSizeText(script->panel, script->shownSize, 64);
    script->sizesListed = VnPanelSizeCount(script->panel);
    script->chosen = script->size == NULL || VnChoosePanelSize(script->panel, script->size);
    if (script->log >= 0)
        script->chosen = script->chosen && VnSetPanelCheck(script->panel, L"Write the diagnostics log", script->log);
    if (script->switchesWhileOpen > 0) {
        const LONG begin = g_panelSwitches;
        const ULONGLONG end = GetTickCount64() + 10000;
        /* A call that takes the host-call lock answers while the panel is open. */
        script->callWhileOpen = script->asio->table->future(script->asio, 10, NULL);
        while (g_panelSwitches - begin < script->switchesWhileOpen && GetTickCount64() < end)
            Sleep(10);
        script->switchesSeen = g_panelSwitches - begin;
    }
    VnPressPanelButton(script->panel, script->button);
    return 0;
}

/* controlPanel on this thread, which runs no message loop, while another
 * thread works the dialog; the call's result. */
static long RunPanel(CAsio *asio, PanelScript *script)
{
    HANDLE thread = CreateThread(NULL, 0, DrivePanel, script, 0, NULL);
    long result;
    CHECK(thread != NULL);
    if (thread == NULL)
        return -1;
    result = asio->table->controlPanel(asio);
    CHECK_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(script->panel != NULL);
    CHECK(script->chosen);
    return result;
}

static void MakeBuffers(CAsio *asio, CBufferInfo *infos, long frames)
{
    CCallbacks callbacks;
    int i;
    for (i = 0; i < 2; ++i) {
        infos[i].isInput = 0;
        infos[i].channelNum = i;
        infos[i].buffers[0] = infos[i].buffers[1] = NULL;
    }
    callbacks.bufferSwitch = OnCountedSwitch;
    callbacks.sampleRateDidChange = OnRateChange;
    callbacks.asioMessage = OnPanelHostMessage;
    callbacks.bufferSwitchTimeInfo = NULL;
    CHECK_EQ(asio->table->createBuffers(asio, infos, 2, frames, &callbacks), kOk);
}

/* The panel opens at the preferred size with its time at the current rate;
 * OK stores the size chosen, and a host with buffers that takes resets is
 * asked for exactly one, after the dialog has closed, only when the size
 * changed. */
static void CheckPanelResets(const CLSID *classId)
{
    static const struct {
        const char *what;
        int buffers;
        int takesReset;
        const wchar_t *size;
        const wchar_t *button;
        long resets;
        long stored;
    } rows[] = {
        {"256 and OK", 1, 1, L"256 frames", L"OK", 1, 256},
        {"256 and Cancel", 1, 1, L"256 frames", L"Cancel", 0, -1},
        {"512 unchanged and OK", 1, 1, L"512 frames", L"OK", 0, -1},
        {"256 and OK, a host that takes no resets", 1, 0, L"256 frames", L"OK", 0, 256},
        {"256 and OK, no buffers", 0, 1, L"256 frames", L"OK", 0, 256},
    };
    size_t i;
    for (i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        CBufferInfo infos[2];
        PanelScript script;
        CAsio *asio;
        const int failuresBefore = g_failures;
        ClearSettings();
        asio = NewDriver(classId);
        if (asio == NULL)
            continue;
        g_takesReset = rows[i].takesReset;
        if (rows[i].buffers)
            MakeBuffers(asio, infos, 512);
        g_resets = 0;
        g_resetsWhileOpen = 0;
        memset(&script, 0, sizeof(script));
        script.size = rows[i].size;
        script.log = -1;
        script.button = rows[i].button;
        CHECK_EQ(RunPanel(asio, &script), kOk);
        CHECK(wcscmp(script.shownSize, L"512 frames (11.6 ms)") == 0);
        CHECK_EQ(g_resets, rows[i].resets);
        CHECK_EQ(g_resetsWhileOpen, 0);
        CHECK_EQ(StoredSize(), rows[i].stored);
        if (rows[i].buffers)
            CHECK_EQ(asio->table->disposeBuffers(asio), kOk);
        /* The host asks again after its reset. */
        CHECK_EQ(PreferredSize(asio), rows[i].stored > 0 ? rows[i].stored : 512);
        CHECK_EQ(asio->table->Release(asio), 0);
        if (g_failures != failuresBefore)
            printf("  panel: %s (shown: \"%ls\")\n", rows[i].what, script.shownSize);
    }
    g_takesReset = 1;
    ClearSettings();
}

/* The list shows each size with its time at the current rate, the current
 * size selected: a stored size the list does not offer is added to it. */
static void CheckPanelList(const CLSID *classId)
{
    static const struct {
        DWORD stored; /* 0: none */
        double rate;
        const wchar_t *shown;
        long listed;
    } rows[] = {
        {0, 44100.0, L"512 frames (11.6 ms)", 8},
        {0, 48000.0, L"512 frames (10.7 ms)", 8},
        {256, 48000.0, L"256 frames (5.3 ms)", 8},
        {300, 44100.0, L"300 frames (6.8 ms)", 9},
    };
    size_t i;
    for (i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        PanelScript script;
        CAsio *asio;
        ClearSettings();
        if (rows[i].stored != 0)
            StoreNumber(L"PreferredBufferSize", rows[i].stored);
        asio = NewDriver(classId);
        if (asio == NULL)
            continue;
        CHECK_EQ(asio->table->setSampleRate(asio, rows[i].rate), kOk);
        memset(&script, 0, sizeof(script));
        script.log = -1;
        script.button = L"Cancel";
        CHECK_EQ(RunPanel(asio, &script), kOk);
        if (wcscmp(script.shownSize, rows[i].shown) != 0)
            printf("  panel shows \"%ls\", not \"%ls\"\n", script.shownSize, rows[i].shown);
        CHECK(wcscmp(script.shownSize, rows[i].shown) == 0);
        CHECK_EQ(script.sizesListed, rows[i].listed);
        CHECK_EQ(asio->table->Release(asio), 0);
    }
    ClearSettings();
}

/* The panel's log check box makes the log file in the user's profile folder
 * and deletes it again. */
static void CheckPanelLogBox(const CLSID *classId)
{
    wchar_t saved[MAX_PATH];
    wchar_t profile[MAX_PATH];
    wchar_t logFile[MAX_PATH + 32];
    const DWORD savedLength = GetEnvironmentVariableW(L"USERPROFILE", saved, MAX_PATH);
    const DWORD tempLength = GetTempPathW(MAX_PATH - 32, profile);
    int on;
    CHECK(tempLength > 0 && tempLength < MAX_PATH - 32);
    wcscat(profile, L"vn-chost-profile");
    CreateDirectoryW(profile, NULL);
    swprintf(logFile, sizeof(logFile) / sizeof(logFile[0]), L"%ls\\Vantor Calyx 32.log", profile);
    DeleteFileW(logFile);
    SetEnvironmentVariableW(L"USERPROFILE", profile);
    for (on = 1; on >= 0; --on) {
        PanelScript script;
        CAsio *asio = NewDriver(classId);
        if (asio == NULL)
            continue;
        memset(&script, 0, sizeof(script));
        script.log = on;
        script.button = L"OK";
        CHECK_EQ(RunPanel(asio, &script), kOk);
        CHECK_EQ(GetFileAttributesW(logFile) != INVALID_FILE_ATTRIBUTES, on);
        CHECK_EQ(asio->table->Release(asio), 0);
    }
    DeleteFileW(logFile);
    RemoveDirectoryW(profile);
    SetEnvironmentVariableW(L"USERPROFILE", savedLength > 0 && savedLength < MAX_PATH ? saved : NULL);
    ClearSettings();
}

/* A stream started before the panel keeps its callbacks coming while the
 * panel is open, and a call that takes the host-call lock answers meanwhile. */
static void CheckStreamUnderPanel(const CLSID *classId, const wchar_t *folder)
{
    CBufferInfo infos[2];
    PanelScript script;
    HANDLE player = StartPlayer(folder);
    CAsio *asio;
    CHECK(player != NULL);
    asio = player != NULL ? NewDriver(classId) : NULL;
    if (asio != NULL) {
        MakeBuffers(asio, infos, 256);
        CHECK_EQ(asio->table->start(asio), kOk);
        memset(&script, 0, sizeof(script));
        script.log = -1;
        script.button = L"Cancel";
        script.switchesWhileOpen = 20;
        script.asio = asio;
        CHECK_EQ(RunPanel(asio, &script), kOk);
        CHECK(script.switchesSeen >= 20);
        CHECK_EQ(script.callWhileOpen, kSuccess);
        CHECK_EQ(asio->table->stop(asio), kOk);
        CHECK_EQ(asio->table->disposeBuffers(asio), kOk);
        CHECK_EQ(asio->table->Release(asio), 0);
    }
    EndPlayer(player);
}

/* With the player's latency included, the output latency after a start
 * linked to a player whose target latency is 50 ms at 48 kHz and 512 frames
 * is 1024 + 2400 frames, and the host is told once; without it, 1024 and
 * nothing is said. */
static void CheckPlayerLatencyOption(const CLSID *classId, const wchar_t *folder)
{
    static const struct {
        DWORD option;
        long output;
        long changes;
    } rows[] = {{0, 1024, 0}, {1, 1024 + 2400, 1}};
    size_t i;
    HANDLE player = StartPlayerWith(folder, L"--no-wav --latency-ms 50");
    CHECK(player != NULL);
    for (i = 0; player != NULL && i < sizeof(rows) / sizeof(rows[0]); ++i) {
        CBufferInfo infos[2];
        long in = 0, out = 0;
        int round;
        CAsio *asio;
        ClearSettings();
        StoreNumber(L"ReportPlayerLatency", rows[i].option);
        asio = NewDriver(classId);
        if (asio == NULL)
            continue;
        CHECK_EQ(asio->table->setSampleRate(asio, 48000.0), kOk);
        MakeBuffers(asio, infos, 512);
        CHECK_EQ(asio->table->getLatencies(asio, &in, &out), kOk);
        CHECK_EQ(out, 1024);
        g_latencyChanges = 0;
        /* The second start links to the same player: the figure stays. */
        for (round = 0; round < 2; ++round) {
            CHECK_EQ(asio->table->start(asio), kOk);
            CHECK_EQ(asio->table->getLatencies(asio, &in, &out), kOk);
            CHECK_EQ(in, 512);
            CHECK_EQ(out, rows[i].output);
            CHECK_EQ(g_latencyChanges, rows[i].changes);
            CHECK_EQ(asio->table->stop(asio), kOk);
        }
        CHECK_EQ(asio->table->disposeBuffers(asio), kOk);
        CHECK_EQ(asio->table->Release(asio), 0);
    }
    EndPlayer(player);
    ClearSettings();
}

/* Flushes what is still buffered, so the lines of earlier failed checks are not lost with the
   process. */
static LONG WINAPI EndOnCrash(EXCEPTION_POINTERS *pointers)
{
    printf("FAILED: exception 0x%08lX at %p\n", pointers->ExceptionRecord->ExceptionCode,
           pointers->ExceptionRecord->ExceptionAddress);
    fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(void)
{
    wchar_t dll[MAX_PATH];
    wchar_t folder[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, dll, MAX_PATH);
    wchar_t *slash;
    CLSID classId;
    CAsio *asio = NULL;
    HRESULT created;

    /* A crash must end this test at once instead of waiting for a debugger. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    if (length == 0 || length >= MAX_PATH || (slash = wcsrchr(dll, L'\\')) == NULL) {
        printf("cannot locate this program\n");
        return 1;
    }
    slash[1] = L'\0';
    wcscpy(folder, dll);
    wcscpy(slash + 1, kDllFileName);

    CHECK_EQ(RunRegsvr32(L"/s", dll), 0);
    if (!FindDriver(kDriverName, &classId)) {
        printf("\"Vantor Calyx 32\" is not listed under HKLM\\SOFTWARE\\ASIO\n");
        RunRegsvr32(L"/s /u", dll);
        return 1;
    }

    CHECK_EQ(CoInitialize(NULL), S_OK);
    /* The driver's built-in answers: no setting of the user's stored. */
    ClearSettings();
    /* Hosts pass the class identifier as the interface identifier. */
    created = CoCreateInstance(&classId, NULL, CLSCTX_INPROC_SERVER, &classId, (void **)&asio);
    CHECK_EQ(created, S_OK);
    if (SUCCEEDED(created) && asio != NULL) {
        CheckUnknown(asio, &classId);
        CheckQueries(asio);
        CheckStreamingBeforeBuffers(asio);
        CheckBuffers(asio);
        CheckRateChangeWithBuffers(asio, folder);
        CHECK_EQ(asio->table->Release(asio), 0);
        CheckPreferredSizeSetting(&classId);
        CheckPanelResets(&classId);
        CheckPanelList(&classId);
        CheckPanelLogBox(&classId);
        CheckStreamUnderPanel(&classId, folder);
        CheckPlayerLatencyOption(&classId, folder);
    }
    {
        void *none = (void *)0x1;
        CHECK_EQ(CoCreateInstance(&classId, NULL, CLSCTX_INPROC_SERVER, &IID_IUnknown, &none),
                 E_NOINTERFACE);
    }
    CoFreeUnusedLibraries();
    CoUninitialize();

    CHECK_EQ(RunRegsvr32(L"/s /u", dll), 0);
    CHECK(!FindDriver(kDriverName, &classId));

    printf("%s: %d failed check(s)\n", g_failures == 0 ? "PASSED" : "FAILED", g_failures);
    return g_failures == 0 ? 0 : 1;
}
