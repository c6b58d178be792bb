#pragma once
// The ASIO driver interface as hosts compile it: result codes, selectors,
// sample types, the records exchanged with the host and the IASIO interface.
//
// ABI rules a reader cannot see from the declarations alone:
// - Hosts are built by MSVC for 32-bit or 64-bit Windows: `long` is 32 bits on
//   both (64-bit Windows is LLP64), records use natural alignment (a double or
//   a pointer on a boundary of its size, the record's size a multiple of its
//   largest member). g++ for i686-w64-mingw32 and x86_64-w64-mingw32 lays them
//   out the same way; the static_asserts below and the layout test hold us to
//   it. Only the records that hold pointers differ between the two targets.
// - 64-bit counts travel as two unsigned 32-bit halves, high word first.
// - The three IUnknown slots are __stdcall; every other IASIO slot is a member
//   function with MSVC's default convention, __thiscall (object in ECX, the
//   arguments on the stack, callee pops) - g++'s default for member functions
//   on this target as well. On x86_64 there is one calling convention (the
//   first four arguments in RCX, RDX, R8, R9 or XMM0-3, the object pointer
//   first), and the attributes are ignored.
// - The host's callbacks are plain C functions (__cdecl).
#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <cstdint>

using ASIOBool = long;
using ASIOError = long;
using ASIOSampleType = long;
using ASIOSampleRate = double;

inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

// Result codes.
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3f4847a0; // success answer of future() only
inline constexpr ASIOError ASE_NotPresent = -1000;
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995;
inline constexpr ASIOError ASE_NoMemory = -994;

// Sample types (ASIOChannelInfo::type). MSB: big-endian, LSB: little-endian;
// the 32-bit containers with a suffix hold that many significant bits.
inline constexpr ASIOSampleType ASIOSTInt16MSB = 0;
inline constexpr ASIOSampleType ASIOSTInt24MSB = 1;
inline constexpr ASIOSampleType ASIOSTInt32MSB = 2;
inline constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
inline constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
inline constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
inline constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
inline constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
inline constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
inline constexpr ASIOSampleType ASIOSTInt16LSB = 16;
inline constexpr ASIOSampleType ASIOSTInt24LSB = 17;
inline constexpr ASIOSampleType ASIOSTInt32LSB = 18;
inline constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
inline constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
inline constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
inline constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
inline constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
inline constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
inline constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32;
inline constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33;
inline constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

// Selectors of the host's asioMessage callback.
inline constexpr long kAsioSelectorSupported = 1;
inline constexpr long kAsioEngineVersion = 2;
inline constexpr long kAsioResetRequest = 3;
inline constexpr long kAsioBufferSizeChange = 4;
inline constexpr long kAsioResyncRequest = 5;
inline constexpr long kAsioLatenciesChanged = 6;
inline constexpr long kAsioSupportsTimeInfo = 7;
inline constexpr long kAsioSupportsTimeCode = 8;
inline constexpr long kAsioMMCCommand = 9;
inline constexpr long kAsioSupportsInputMonitor = 10;
inline constexpr long kAsioSupportsInputGain = 11;
inline constexpr long kAsioSupportsInputMeter = 12;
inline constexpr long kAsioSupportsOutputGain = 13;
inline constexpr long kAsioSupportsOutputMeter = 14;
inline constexpr long kAsioOverload = 15;

// Selectors of IASIO::future.
inline constexpr long kAsioEnableTimeCodeRead = 1;
inline constexpr long kAsioDisableTimeCodeRead = 2;
inline constexpr long kAsioSetInputMonitor = 3;
inline constexpr long kAsioTransport = 4;
inline constexpr long kAsioSetInputGain = 5;
inline constexpr long kAsioGetInputMeter = 6;
inline constexpr long kAsioSetOutputGain = 7;
inline constexpr long kAsioGetOutputMeter = 8;
inline constexpr long kAsioCanInputMonitor = 9;
inline constexpr long kAsioCanTimeInfo = 10;
inline constexpr long kAsioCanTimeCode = 11;
inline constexpr long kAsioCanTransport = 12;
inline constexpr long kAsioCanInputGain = 13;
inline constexpr long kAsioCanInputMeter = 14;
inline constexpr long kAsioCanOutputGain = 15;
inline constexpr long kAsioCanOutputMeter = 16;

// ASIOTimeInfo::flags.
inline constexpr unsigned long kSystemTimeValid = 1;
inline constexpr unsigned long kSamplePositionValid = 1 << 1;
inline constexpr unsigned long kSampleRateValid = 1 << 2;
inline constexpr unsigned long kSpeedValid = 1 << 3;
inline constexpr unsigned long kSampleRateChanged = 1 << 4;
inline constexpr unsigned long kClockSourceChanged = 1 << 5;

// ASIOTimeCode::flags.
inline constexpr unsigned long kTcValid = 1;
inline constexpr unsigned long kTcRunning = 1 << 1;
inline constexpr unsigned long kTcReverse = 1 << 2;
inline constexpr unsigned long kTcOnspeed = 1 << 3;
inline constexpr unsigned long kTcStill = 1 << 4;
inline constexpr unsigned long kTcSpeedValid = 1 << 8;

// Sizes of the host's text buffers, terminating zero included.
inline constexpr std::size_t kAsioDriverNameBytes = 32;
inline constexpr std::size_t kAsioErrorMessageBytes = 124;
inline constexpr std::size_t kAsioNameBytes = 32; // channel and clock-source names

// A 64-bit sample count in two halves.
struct ASIOSamples
{
    unsigned long hi;
    unsigned long lo;
};

// A 64-bit time in nanoseconds in two halves.
struct ASIOTimeStamp
{
    unsigned long hi;
    unsigned long lo;
};

// The driver counts samples and nanoseconds in 64 bits and hands them to the
// host in its two halves (ASIOSamples or ASIOTimeStamp), only here.
template <typename Halves>
constexpr Halves ToAsioHalves(uint64_t value)
{
    return Halves{static_cast<unsigned long>(value >> 32), static_cast<unsigned long>(value & 0xFFFFFFFFu)};
}
template <typename Halves>
constexpr uint64_t FromAsioHalves(const Halves& halves)
{
    return static_cast<uint64_t>(halves.hi) << 32 | static_cast<uint64_t>(halves.lo);
}

struct ASIOTimeCode
{
    double speed;                // 0: speed relation (fraction of nominal speed)
    ASIOSamples timeCodeSamples; // 8
    unsigned long flags;         // 16: kTc...
    char future[64];             // 20; 84 bytes padded to 88 for the double
};

struct ASIOTimeInfo
{
    double speed;                // 0
    ASIOTimeStamp systemTime;    // 8
    ASIOSamples samplePosition;  // 16
    ASIOSampleRate sampleRate;   // 24
    unsigned long flags;         // 32: k...Valid, kSampleRateChanged, kClockSourceChanged
    char reserved[12];           // 36; ends at 48, a multiple of 8
};

struct ASIOTime
{
    long reserved[4];            // 0
    ASIOTimeInfo timeInfo;       // 16
    ASIOTimeCode timeCode;       // 64; ends at 152
};

struct ASIOClockSource
{
    long index;                  // 0
    long associatedChannel;      // 4
    long associatedGroup;        // 8
    ASIOBool isCurrentSource;    // 12
    char name[kAsioNameBytes];   // 16; ends at 48
};

struct ASIOChannelInfo
{
    long channel;                // 0, in
    ASIOBool isInput;            // 4, in
    ASIOBool isActive;           // 8
    long channelGroup;           // 12
    ASIOSampleType type;         // 16
    char name[kAsioNameBytes];   // 20; ends at 52
};

struct ASIOBufferInfo
{
    ASIOBool isInput;            // 0, in
    long channelNum;             // 4, in
    void* buffers[2];            // 8 and 12, out: the two halves
};

struct ASIOCallbacks
{
    void(__cdecl* bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void(__cdecl* sampleRateDidChange)(ASIOSampleRate sampleRate);
    long(__cdecl* asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime*(__cdecl* bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex,
                                             ASIOBool directProcess);
};

// The driver interface, slots 3 to 23 after IUnknown's three.
struct IASIO : public IUnknown
{
    virtual ASIOBool init(void* sysHandle) = 0;                                   // 3
    virtual void getDriverName(char* name) = 0;                                   // 4
    virtual long getDriverVersion() = 0;                                          // 5
    virtual void getErrorMessage(char* string) = 0;                               // 6
    virtual ASIOError start() = 0;                                                // 7
    virtual ASIOError stop() = 0;                                                 // 8
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0; // 9
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;  // 10
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                    long* granularity) = 0;                       // 11
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;               // 12
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;              // 13
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;               // 14
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0; // 15
    virtual ASIOError setClockSource(long reference) = 0;                         // 16
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition,
                                        ASIOTimeStamp* timeStamp) = 0;            // 17
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;                  // 18
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                    long bufferSize, ASIOCallbacks* callbacks) = 0; // 19
    virtual ASIOError disposeBuffers() = 0;                                       // 20
    virtual ASIOError controlPanel() = 0;                                         // 21
    virtual ASIOError future(long selector, void* opt) = 0;                       // 22
    virtual ASIOError outputReady() = 0;                                          // 23
};

inline constexpr int kIAsioSlotCount = 24;

// The published layout, checked where the compiler can.
#if defined(_WIN64)
static_assert(sizeof(long) == 4 && sizeof(void*) == 8, "a 64-bit Windows target (LLP64)");
inline constexpr std::size_t kAsioPointerBytes = 8;
#else
static_assert(sizeof(long) == 4 && sizeof(void*) == 4, "a 32-bit Windows target");
inline constexpr std::size_t kAsioPointerBytes = 4;
#endif
static_assert(alignof(double) == 8, "doubles in records are 8-byte aligned");
// The records without pointers are the same on both targets.
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4);
static_assert(ToAsioHalves<ASIOSamples>(0x123456789ull).hi == 1 && ToAsioHalves<ASIOSamples>(0x123456789ull).lo == 0x23456789u);
static_assert(FromAsioHalves(ToAsioHalves<ASIOTimeStamp>(0xFEDCBA9876543210ull)) == 0xFEDCBA9876543210ull);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTimeCode) == 88);
static_assert(offsetof(ASIOTimeInfo, systemTime) == 8);
static_assert(offsetof(ASIOTimeInfo, samplePosition) == 16);
static_assert(offsetof(ASIOTimeInfo, sampleRate) == 24);
static_assert(offsetof(ASIOTimeInfo, flags) == 32);
static_assert(offsetof(ASIOTimeInfo, reserved) == 36);
static_assert(sizeof(ASIOTimeInfo) == 48);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOTime) == 152);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOChannelInfo) == 52);
// The records with pointers: the buffer pair starts at 8 on both targets (two
// longs, then a pointer aligned to its size); each pointer is 4 or 8 bytes.
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
#if defined(_WIN64)
static_assert(sizeof(ASIOBufferInfo) == 24);  // buffers at 8 and 16
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 8);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 16);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
static_assert(sizeof(ASIOCallbacks) == 32);
#else
static_assert(sizeof(ASIOBufferInfo) == 16);  // buffers at 8 and 12
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 4);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 8);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 12);
static_assert(sizeof(ASIOCallbacks) == 16);
#endif
