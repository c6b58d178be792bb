/*
 * Turns driver answers and result codes into console text. PrintDriverAnswers puts a series of
 * queries to one driver and prints each answer next to its result, going on after a failure so
 * that one refused query does not hide the rest. Text that a driver writes into a fixed buffer
 * goes through BoundedText before it is printed, and codes go through ResultName. The error text
 * helpers return strings instead of printing, so that other code can search them or add them to a
 * message.
 */
#include "Report.h"

#include "HostText.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>

namespace
{
// One row of a lookup table; sample types, result codes and future selectors all fit in a long.
struct Named
{
    long value;
    const char* name;
};

const char* SampleTypeName(ASIOSampleType type)
{
    static const Named kTypes[] = {
        {ASIOSTInt16MSB, "Int16MSB"},     {ASIOSTInt24MSB, "Int24MSB"},
        {ASIOSTInt32MSB, "Int32MSB"},     {ASIOSTFloat32MSB, "Float32MSB"},
        {ASIOSTFloat64MSB, "Float64MSB"}, {ASIOSTInt32MSB16, "Int32MSB16"},
        {ASIOSTInt32MSB18, "Int32MSB18"}, {ASIOSTInt32MSB20, "Int32MSB20"},
        {ASIOSTInt32MSB24, "Int32MSB24"}, {ASIOSTInt16LSB, "Int16LSB"},
        {ASIOSTInt24LSB, "Int24LSB"},     {ASIOSTInt32LSB, "Int32LSB"},
        {ASIOSTFloat32LSB, "Float32LSB"}, {ASIOSTFloat64LSB, "Float64LSB"},
        {ASIOSTInt32LSB16, "Int32LSB16"}, {ASIOSTInt32LSB18, "Int32LSB18"},
        {ASIOSTInt32LSB20, "Int32LSB20"}, {ASIOSTInt32LSB24, "Int32LSB24"},
        {ASIOSTDSDInt8LSB1, "DSDInt8LSB1"}, {ASIOSTDSDInt8MSB1, "DSDInt8MSB1"},
        {ASIOSTDSDInt8NER8, "DSDInt8NER8"},
    };
    for (const Named& named : kTypes)
        if (named.value == type)
            return named.name;
    // PrintChannel prints the number beside this name, so an unlisted type can still be
    // identified.
    return "unknown";
}

// A host's text buffer may lack its terminator; never read past it.
std::string BoundedText(const char* text, std::size_t size)
{
    // With a size of 4, "ab\0x" gives "ab", and "abcd" without a terminator gives all four
    // characters.
    std::size_t length = 0;
    while (length < size && text[length] != '\0')
        ++length;
    return std::string(text, length);
}

void PrintChannel(IASIO& driver, long channel, bool input)
{
    // The channel number and direction are inputs to the query and must be set before the call;
    // the driver fills in the rest.
    ASIOChannelInfo info = {};
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    const ASIOError result = driver.getChannelInfo(&info);
    if (result != ASE_OK)
    {
        std::printf("  %s channel %ld: %s\n", input ? "input" : "output", channel,
                    ResultName(result).c_str());
        return;
    }
    std::printf("  %s channel %2ld: \"%s\" %s, group %ld, type %s (%ld)\n",
                input ? "input" : "output", channel, BoundedText(info.name, sizeof(info.name)).c_str(),
                info.isActive ? "active" : "inactive", info.channelGroup,
                SampleTypeName(info.type), info.type);
}
} // namespace

// The search takes the first row that matches, so if two names shared a value the earlier one
// would be printed. A code outside the table comes back as its decimal number, never as an empty
// string.
std::string ResultName(ASIOError result)
{
    static const Named kResults[] = {
        {ASE_OK, "ASE_OK"},
        {ASE_SUCCESS, "ASE_SUCCESS"},
        {ASE_NotPresent, "ASE_NotPresent"},
        {ASE_HWMalfunction, "ASE_HWMalfunction"},
        {ASE_InvalidParameter, "ASE_InvalidParameter"},
        {ASE_InvalidMode, "ASE_InvalidMode"},
        {ASE_SPNotAdvancing, "ASE_SPNotAdvancing"},
        {ASE_NoClock, "ASE_NoClock"},
        {ASE_NoMemory, "ASE_NoMemory"},
    };
    for (const Named& named : kResults)
        if (named.value == result)
            return named.name;
    return std::to_string(result);
}

void PrintDriverList(const std::vector<InstalledDriver>& drivers)
{
    // A program reads the registry view of its own bitness: this tool's
    // list is the one programs of its bitness choose from.
    std::printf("ASIO drivers that %zu-bit programs see (HKLM\\SOFTWARE\\ASIO): %zu\n", sizeof(void*) * 8,
                drivers.size());
    for (const InstalledDriver& driver : drivers)
    {
        // There are three cases: no class text prints "(no CLSID)", text that is no valid
        // identifier is printed with a remark, and a valid one is printed alone.
        std::printf("  %-32s %s%s\n", ToUtf8(driver.name).c_str(),
                    driver.classText.empty() ? "(no CLSID)" : ToUtf8(driver.classText).c_str(),
                    driver.classIdValid || driver.classText.empty() ? "" : " (not a class identifier)");
        // A description equal to the name would only repeat the line above.
        if (!driver.description.empty() && driver.description != driver.name)
            std::printf("  %-32s description: %s\n", "", ToUtf8(driver.description).c_str());
    }
}

std::string DriverErrorText(IASIO& driver)
{
    // Zeroed first, so a driver that writes nothing yields an empty string, which callers take as
    // "no text".
    char text[kAsioErrorMessageBytes] = {};
    driver.getErrorMessage(text);
    return BoundedText(text, sizeof(text));
}

// This asks the driver at the moment of the call, so call it before another driver call can
// replace the text. "start failed" with the driver text "no device" gives "start failed: no
// device".
std::string WithDriverError(IASIO& driver, const std::string& why)
{
    const std::string text = DriverErrorText(driver);
    return text.empty() ? why : why + ": " + text;
}

void PrintDriverAnswers(IASIO& driver)
{
    char text[kAsioErrorMessageBytes] = {};
    driver.getDriverName(text);
    // The buffer has the size of an error message, but a name may fill only its own shorter field,
    // so the read is bounded by that.
    std::printf("  driver name: \"%s\"\n", BoundedText(text, kAsioDriverNameBytes).c_str());
    std::printf("  driver version: %ld\n", driver.getDriverVersion());
    // Emptied so that a driver that leaves the buffer alone does not show its name as the error
    // message.
    text[0] = '\0';
    driver.getErrorMessage(text);
    std::printf("  error message: \"%s\"\n", BoundedText(text, sizeof(text)).c_str());

    // Here and below the values start at 0, so a query that fails without writing prints zeros
    // beside its result code.
    long inputs = 0, outputs = 0;
    ASIOError result = driver.getChannels(&inputs, &outputs);
    std::printf("  channels: %ld in, %ld out (%s)\n", inputs, outputs, ResultName(result).c_str());

    long inputLatency = 0, outputLatency = 0;
    result = driver.getLatencies(&inputLatency, &outputLatency);
    std::printf("  latencies: %ld in, %ld out frames (%s)\n", inputLatency, outputLatency,
                ResultName(result).c_str());

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    result = driver.getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    std::printf("  buffer size: min %ld, max %ld, preferred %ld, granularity %ld (%s)\n", minSize,
                maxSize, preferred, granularity, ResultName(result).c_str());

    ASIOSampleRate rate = 0.0;
    result = driver.getSampleRate(&rate);
    std::printf("  sample rate: %.2f Hz (%s)\n", rate, ResultName(result).c_str());
    std::printf("  can sample rate:");
    // The last three probes are no usable rates; they show how the driver answers zero, a negative
    // number and NaN.
    for (double probe : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 0.0, -1.0,
                         static_cast<double>(NAN)})
        std::printf(" %g %s;", probe, ResultName(driver.canSampleRate(probe)).c_str());
    std::printf("\n");

    ASIOClockSource clocks[8] = {};
    // The count goes in as the room in the array and comes back as the driver's number of sources.
    long clockCount = static_cast<long>(std::size(clocks));
    result = driver.getClockSources(clocks, &clockCount);
    std::printf("  clock sources: %ld (%s)\n", clockCount, ResultName(result).c_str());
    // The driver's count is not trusted as an index limit: if it reports 12, the 8 entries of the
    // array are printed.
    for (long i = 0; result == ASE_OK && i < clockCount && i < static_cast<long>(std::size(clocks));
         ++i)
        std::printf("    [%ld] \"%s\"%s, channel %ld, group %ld\n", clocks[i].index,
                    BoundedText(clocks[i].name, sizeof(clocks[i].name)).c_str(),
                    clocks[i].isCurrentSource ? " current" : "", clocks[i].associatedChannel,
                    clocks[i].associatedGroup);

    for (long channel = 0; channel < inputs; ++channel)
        PrintChannel(driver, channel, true);
    for (long channel = 0; channel < outputs; ++channel)
        PrintChannel(driver, channel, false);

    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    result = driver.getSamplePosition(&position, &stamp);
    // The 64-bit values come as two 32-bit halves: hi 1 and lo 5 make 4294967301. A double holds
    // such whole numbers exactly up to 2^53.
    const double samples = position.hi * 4294967296.0 + position.lo;
    const double nanoseconds = stamp.hi * 4294967296.0 + stamp.lo;
    std::printf("  sample position: %.0f at %.0f ns (%s)\n", samples, nanoseconds,
                ResultName(result).c_str());

    static const Named kFutureSelectors[] = {
        {kAsioCanInputMonitor, "kAsioCanInputMonitor"},
        {kAsioCanTimeInfo, "kAsioCanTimeInfo"},
        {kAsioCanTimeCode, "kAsioCanTimeCode"},
        {kAsioCanTransport, "kAsioCanTransport"},
        {kAsioCanInputGain, "kAsioCanInputGain"},
        {kAsioCanInputMeter, "kAsioCanInputMeter"},
        {kAsioCanOutputGain, "kAsioCanOutputGain"},
        {kAsioCanOutputMeter, "kAsioCanOutputMeter"},
    };
    std::printf("  future:");
    // Each selector is asked with a null parameter block, so only the result code comes back.
    for (const Named& selector : kFutureSelectors)
        std::printf(" %s %s;", selector.name,
                    ResultName(driver.future(selector.value, nullptr)).c_str());
    std::printf("\n");
    std::printf("  output ready: %s\n", ResultName(driver.outputReady()).c_str());
}
