#pragma once
// Why the last host call failed, in words a host can show: getErrorMessage
// hands the text to the host, the diagnostics log writes it. Set by the
// failing call on a host thread; a successful start clears it.
#include <windows.h>

#include <cstdint>

#include "driver/AsioTypes.h"
#include "foundation/VnHandles.h"
#include "foundation/VnString.h"
#include "link/CIPCLivePluginFeeder.h"

enum class DriverErrorReason
{
    none,
    noBuffers,          // start before createBuffers
    noInstallFolder,    // no player window and no folder to start the player from
    playerNotStarted,   // the player's program could not be started from the folder
    playerNotAnswering, // started (or found), but no window or pipe within 10 s
    serverNotPlayer,    // the pipe's server is another program
    linkNotAnswered,    // no reply to the start of the link
    linkRefused,        // the player refused the start of the link
    linkNotUnderstood,  // the answer to the start of the link was no start reply
    linkAnswerTooLong,  // the answer to the start of the link was longer than a reply may be
    pipeRefused,        // the player's pipe refused this program
    launchLockHeld,     // another program held the launch lock for the whole search
    formatNotSent,      // the format message could not be written
    formatNotAnswered,  // no readable reply to the format within 10 s
    formatRefused,      // the player refused rate and channels
    formatNotUnderstood, // the reply to the format was no answer to it
    formatAnswerTooLong, // the reply to the format was longer than a reply may be
    workerNotStarted,   // the audio thread did not start
    refusedWhileRunning,// a call that changes the stream while it runs
    badBufferSize,      // createBuffers with a size outside the limits
    badChannels,        // createBuffers with input, unknown or too many channels
    noChannels,         // createBuffers with no channel entries
    channelTwice,       // createBuffers with the same channel in two entries
    badRate,            // setSampleRate with a rate no format can hold
    noSuchClock,        // setClockSource with another reference than 0
    blocksDropped,      // a stream ended with blocks that reached no player
    outOfMemory,        // a host call ran out of memory (its name in the detail)
    callFailed,         // a host call ended by another exception (its name in the detail)
};

// What a text names besides its reason.
struct DriverErrorDetail
{
    const wchar_t* text = nullptr; // a folder or the name of the refused call
    uint32_t rate = 0;
    uint32_t channels = 0;
    long value = 0; // a buffer size or a clock reference
    unsigned long systemError = 0; // the system's code behind a failed launch
    // A stream's dropped blocks, its blocks, its lost links, links made again.
    uint32_t figures[4] = {};

    static DriverErrorDetail Named(const wchar_t* text) { DriverErrorDetail d; d.text = text; return d; }
    static DriverErrorDetail Stream(uint32_t rate, uint32_t channels)
    {
        DriverErrorDetail d;
        d.rate = rate;
        d.channels = channels;
        return d;
    }
    static DriverErrorDetail Value(long value) { DriverErrorDetail d; d.value = value; return d; }
    static DriverErrorDetail Dropped(uint32_t dropped, uint32_t blocks, uint32_t losses, uint32_t relinks)
    {
        DriverErrorDetail d;
        d.figures[0] = dropped;
        d.figures[1] = blocks;
        d.figures[2] = losses;
        d.figures[3] = relinks;
        return d;
    }
};

// "1 frame", "2 frames": a count with the word that agrees with it.
VnString CountedText(long long count, const wchar_t* one, const wchar_t* many);
// "once", "twice", "3 times" (and "0 times").
VnString TimesText(unsigned long long count);

class DriverError
{
public:
    // Wide characters the stored text keeps (the log's copy); the host's
    // copy is cut to the published buffer.
    static constexpr int kTextUnits = 320;

    DriverError() { Clear(); }

    // Records the reason and returns `result`, so that a failing call reads
    // `return m_lastError.Report(ASE_InvalidMode, ...)`. Neither throws: when
    // memory runs out for the text, it is the reason's text with a "?" for
    // each of its details (the stream's end records its figures this way).
    ASIOError Report(ASIOError result, DriverErrorReason reason, const DriverErrorDetail& detail = {});
    // The same for steps that answer true or false: always false.
    bool Refuse(DriverErrorReason reason, const DriverErrorDetail& detail = {});
    void Clear();

    DriverErrorReason Reason() const { return m_reason; }
    // Counts the reasons recorded so far: a caller sees whether a call it
    // made recorded one.
    uint32_t Serial() const { return m_serial; }
    // The full text; empty when the last start succeeded or nothing failed.
    const wchar_t* Text() const { return m_text; }
    // Writes the text in the system code page with its terminating zero,
    // never more than kAsioErrorMessageBytes bytes (and always the zero); a
    // null buffer is ignored. Any thread, while another records a new text.
    void CopyTo(char* buffer) const;

    // The reason for the step at which the link's Connect stopped.
    static DriverErrorReason ReasonFor(LinkFailure failure);
    // Refuse with the reason of a failed Connect, naming the install folder.
    bool RefuseLink(const LinkAttempt& attempt);
    ASIOError ReportLink(ASIOError result, const LinkAttempt& attempt);

    // Tests: `fault` (null: none) is called with the reason as each text is
    // formatted, so that a test can make the formatting run out of memory
    // (by throwing std::bad_alloc) as a full heap would.
    using TextFault = void (*)(DriverErrorReason reason);
    static void SetTextFault(TextFault fault);

    // "error <code>: <the system's words>".
    static VnString SystemReasonText(unsigned long code);
    // Why a pipe refused this program with the system's `code`, in words.
    static const wchar_t* PipeRefusalReason(unsigned long code);

    // While a running stream's link is lost: what getErrorMessage says
    // instead of the recorded text (static, so any thread may read it).
    static const wchar_t* LinkLossText(LinkLoss loss);
    // Writes that text for the host as CopyTo does.
    static void CopyLinkLossText(LinkLoss loss, char* buffer);

private:
    // The text of `reason` with its details (may throw bad_alloc).
    static void Format(VnString& text, const wchar_t* pattern, DriverErrorReason reason,
                       const DriverErrorDetail& detail);
    // The host's copy of the first `units` units of the stored text.
    void SetHostText(int units);

    DriverErrorReason m_reason = DriverErrorReason::none;
    uint32_t m_serial = 0;
    wchar_t m_text[kTextUnits];
    // Converted when the text is set, so that getErrorMessage only copies;
    // written and copied under the lock (held for those copies only).
    char m_hostText[kAsioErrorMessageBytes];
    mutable VnCriticalSection m_hostTextLock;
};
