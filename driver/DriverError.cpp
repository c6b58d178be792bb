#include "driver/DriverError.h"

#include <atomic>
#include <cstring>

#include "foundation/VnString.h"
#include "player/LaunchFolder.h"
#include "player/PlayerContract.h"

namespace
{
// Texts by reason. %s is the detail's text (a folder or a call), %u the
// rate and the channel count, %d the detail's value.
struct ReasonText
{
    DriverErrorReason reason;
    const wchar_t* pattern;
};

// Each text gives its facts first (what failed, the folder, the figures,
// the system's code) and the advice after them: a host shows only the first
// 123 bytes, and a long folder or the system's words push the end out of
// them. The counted ones (%s) come from CountedText and TimesText.
constexpr ReasonText kReasonTexts[] = {
    {DriverErrorReason::noBuffers,
     L"start was called before createBuffers: there are no buffers to stream. Select the driver again in the audio "
     L"program."},
    {DriverErrorReason::noInstallFolder,
     L"The player does not run and its install folder is unknown: start the player, or reinstall the driver into its "
     L"folder."},
    // The failed launch has texts of its own (LaunchFailureText): this one is
    // used only when no folder is known.
    {DriverErrorReason::playerNotStarted,
     L"%s not started (%s): start the player yourself, or reinstall the driver into the player's folder."},
    {DriverErrorReason::playerNotAnswering,
     L"The player did not answer within 10 s: start it, wait until it is ready, then start the audio again."},
    {DriverErrorReason::serverNotPlayer,
     L"The audio pipe belongs to another program, not the player; nothing was sent to it. Close that program, then "
     L"try again."},
    {DriverErrorReason::linkNotAnswered,
     L"The player did not answer the start of the stream within 10 s. Restart the player, then start the audio "
     L"again."},
    {DriverErrorReason::linkRefused,
     L"The player refused the stream: its audio input speaks another version. Update the player or the driver."},
    {DriverErrorReason::linkNotUnderstood,
     L"The player's answer to the start of the stream was not understood. Update the player or the driver."},
    {DriverErrorReason::linkAnswerTooLong,
     L"The player's answer to the start of the stream was over 16 KiB and was not used. Update the player or the "
     L"driver."},
    {DriverErrorReason::pipeRefused, L"The audio pipe refused this program: %s (%s)."},
    {DriverErrorReason::launchLockHeld,
     L"Another program holds the player's launch lock: the player was not started within 10 s. Start the player, "
     L"then try again."},
    {DriverErrorReason::formatNotSent,
     L"The stream's format could not be sent to the player. Restart the player, then start the audio again."},
    {DriverErrorReason::formatNotAnswered,
     L"The player did not answer the stream's format within 10 s. Restart the player, then start the audio again."},
    {DriverErrorReason::formatRefused,
     L"The player refused the format: %u Hz, %s, 32-bit float. Choose another sample rate or fewer channels."},
    {DriverErrorReason::formatNotUnderstood,
     L"The player's answer to the stream's format was not understood. Update the player or the driver."},
    {DriverErrorReason::formatAnswerTooLong,
     L"The player's answer to the stream's format was over 16 KiB and was not used. Update the player or the driver."},
    {DriverErrorReason::workerNotStarted,
     L"The driver's audio thread could not be started. Close some programs, then start the audio again."},
    {DriverErrorReason::refusedWhileRunning, L"%s is refused while the stream runs; stop the audio first, then try again."},
    {DriverErrorReason::badBufferSize,
     L"The buffer size %s is outside 64 to 8192 frames. Choose a size in that range."},
    {DriverErrorReason::badChannels,
     L"Only output channels 0 to 15 exist, each created once. Choose at most 16 outputs and no inputs."},
    {DriverErrorReason::noChannels,
     L"createBuffers was called with no channels; a stream needs at least one. Choose 1 to 16 outputs."},
    {DriverErrorReason::channelTwice,
     L"Output channel %d was asked for twice; each channel is created once. Choose each output only once."},
    {DriverErrorReason::badRate,
     L"The sample rate must be from 1 Hz to 8388607 Hz: the stream's format holds no other rate. Choose another "
     L"sample rate."},
    {DriverErrorReason::noSuchClock,
     L"Clock source %d does not exist; the only one is 0, \"Internal\". Choose \"Internal\"."},
    {DriverErrorReason::blocksDropped,
     L"%u of %s reached no player: link lost %s and %s. Keep the player running."},
    {DriverErrorReason::outOfMemory, L"%s ran out of memory and was not done. Close some programs, then try again."},
    {DriverErrorReason::callFailed,
     L"%s failed inside the driver and was not done. Select the driver again in the audio program."},
};

struct LossText
{
    LinkLoss loss;
    const wchar_t* text;
};

// Plain ASCII: the host's copy is the same characters in any code page.
constexpr LossText kLossTexts[] = {
    {LinkLoss::pipeClosed, L"The player closed the link; blocks are being dropped until it is back. Start the player "
                           L"again."},
    {LinkLoss::playerExited, L"The player has quit; blocks are being dropped until it is back. Start the player again."},
    {LinkLoss::noReply, L"The player stopped answering; blocks are being dropped until it is back. Restart the "
                        L"player."},
    {LinkLoss::pipeRefusedRights,
     L"The player's pipe refuses this program: the player runs with other rights. Blocks are being dropped."},
    {LinkLoss::pipeRefused, L"The player's pipe refuses this program; blocks are being dropped until it is back."},
};

// A reason without an entry, such as none, gives an empty pattern and never null, so the result
// can be formatted as it is.
const wchar_t* PatternFor(DriverErrorReason reason)
{
    for (const ReasonText& entry : kReasonTexts)
        if (entry.reason == reason)
            return entry.pattern;
    return L"";
}

// The system's number for `code` and its words, without the line end the
// system appends.
VnString SystemReason(unsigned long code)
{
    // A message too long for this array makes the call return 0, which leaves the bare number as
    // the answer. Inserts are ignored because system messages may contain %1 and no arguments are
    // supplied.
    wchar_t words[256] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  words, static_cast<DWORD>(sizeof words / sizeof words[0]), nullptr);
    // For code 2 on an English system the words end in "specified.\r\n"; the two end characters go
    // and the full stop stays, so the text can stand inside the parentheses of a pattern.
    while (length > 0 && (words[length - 1] == L'\r' || words[length - 1] == L'\n' || words[length - 1] == L' '))
        words[--length] = L'\0';
    if (length == 0)
        return VnString::Formatted(L"error %u", code);
    return VnString::Formatted(L"error %u: %s", code, VnString(words));
}

bool IsNotFound(unsigned long code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The player's program, the folder it was started from and the system's
// code lead, so that an install folder of 80 characters still reaches the
// host whole; a missing file needs no more of the system's words than its code.
VnString LaunchFailureText(const wchar_t* folder, unsigned long code)
{
    const wchar_t* program = player_contract::kExecutableName;
    if (folder[0] == L'\0')
        return VnString::Formatted(PatternFor(DriverErrorReason::playerNotStarted), program, SystemReason(code));
    if (IsNotFound(code))
        return VnString::Formatted(L"%s not found in %s (error %u): install the player there, or reinstall the driver "
                                   L"into the player's folder.",
                                   program, folder, code);
    return VnString::Formatted(L"%s not started in %s (%s): start the player yourself, or reinstall it.", program,
                               folder, SystemReason(code));
}

} // namespace

VnString DriverError::SystemReasonText(unsigned long code) { return SystemReason(code); }

const wchar_t* DriverError::PipeRefusalReason(unsigned long code)
{
    // A pipe's default security lets other users, and a program of lower
    // rights than its server, read it only.
    return code == ERROR_ACCESS_DENIED ? L"the player runs with other rights than this program"
                                       : L"the pipe does not take this program's connection";
}

namespace
{
// Bytes of `text`'s first `count` units in the system code page, zero excluded.
int CodePageBytes(const wchar_t* text, int count)
{
    // The conversion treats a length of 0 as an error, so an empty text is answered here.
    return count == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
}
} // namespace

VnString CountedText(long long count, const wchar_t* one, const wchar_t* many)
{
    return VnString::Formatted(L"%d %s", static_cast<int64_t>(count), count == 1 ? one : many);
}

VnString TimesText(unsigned long long count)
{
    if (count == 1)
        return VnString(L"once");
    if (count == 2)
        return VnString(L"twice");
    return VnString::Formatted(L"%u times", static_cast<uint64_t>(count));
}

ASIOError DriverError::Report(ASIOError result, DriverErrorReason reason, const DriverErrorDetail& detail)
{
    Refuse(reason, detail);
    return result;
}

namespace
{
// `pattern` with each of its fields written as "?", into `out` of `units`
// units: a text that needs no memory.
int PatternWithoutDetails(const wchar_t* pattern, wchar_t* out, int units)
{
    int n = 0;
    for (const wchar_t* c = pattern; *c != L'\0' && n < units - 1; ++c)
    {
        if (*c == L'%' && c[1] != L'\0')
        {
            ++c;
            out[n++] = L'?';
        }
        else
        {
            out[n++] = *c;
        }
    }
    out[n] = L'\0';
    return n;
}
} // namespace

bool DriverError::Refuse(DriverErrorReason reason, const DriverErrorDetail& detail)
{
    const wchar_t* pattern = PatternFor(reason);
    int units = 0;
    try
    {
        VnString text;
        Format(text, pattern, reason, detail);
        units = text.GetLength() < kTextUnits - 1 ? text.GetLength() : kTextUnits - 1;
        std::memcpy(m_text, text.c_str(), static_cast<size_t>(units) * sizeof(wchar_t));
        m_text[units] = L'\0';
    }
    catch (...)
    {
        units = PatternWithoutDetails(pattern, m_text, kTextUnits);
    }
    m_reason = reason;
    ++m_serial;
    SetHostText(units);
    return false;
}

namespace
{
std::atomic<DriverError::TextFault> g_textFault{nullptr};
} // namespace

void DriverError::SetTextFault(TextFault fault) { g_textFault.store(fault); }

void DriverError::Format(VnString& text, const wchar_t* pattern, DriverErrorReason reason,
                         const DriverErrorDetail& detail)
{
    if (const TextFault fault = g_textFault.load())
        fault(reason);
    const wchar_t* folderOrCall = detail.text != nullptr ? detail.text : L"";
    if (reason == DriverErrorReason::formatRefused)
        text.Format(pattern, detail.rate, CountedText(detail.channels, L"channel", L"channels"));
    else if (reason == DriverErrorReason::playerNotStarted)
        text = LaunchFailureText(folderOrCall, detail.systemError);
    else if (reason == DriverErrorReason::pipeRefused)
        text.Format(pattern, PipeRefusalReason(detail.systemError), SystemReason(detail.systemError));
    else if (reason == DriverErrorReason::blocksDropped)
    {
        const uint32_t losses = detail.figures[2];
        const uint32_t relinks = detail.figures[3];
        const VnString madeAgain = relinks == 0 ? VnString(L"not made again")
                                                : VnString::Formatted(L"made again %s", TimesText(relinks));
        // Blocks dropped while a late answer was owed, with the link kept.
        if (losses == 0)
            text.Format(L"%u of %s reached no player: its answers came late and the link held. Keep the player "
                        L"running.",
                        detail.figures[0], CountedText(detail.figures[1], L"block", L"blocks"));
        else
            text.Format(pattern, detail.figures[0], CountedText(detail.figures[1], L"block", L"blocks"),
                        TimesText(losses), madeAgain);
    }
    else if (reason == DriverErrorReason::badBufferSize)
        text.Format(pattern, CountedText(detail.value, L"frame", L"frames"));
    else if (reason == DriverErrorReason::noSuchClock || reason == DriverErrorReason::channelTwice)
        text.Format(pattern, detail.value);
    else
        text.Format(pattern, folderOrCall);
}

void DriverError::SetHostText(int units)
{
    // The host's buffer holds 123 bytes of text. A longer text loses whole
    // characters from its end (never half of a double-byte one) and ends in
    // "..." so that the reader sees that it was cut.
    constexpr int kRoom = static_cast<int>(kAsioErrorMessageBytes) - 1;
    constexpr wchar_t kEllipsis[] = L"...";
    constexpr int kEllipsisBytes = 3;
    const bool cut = CodePageBytes(m_text, units) > kRoom;
    int kept = units;
    while (cut && kept > 0 && CodePageBytes(m_text, kept) > kRoom - kEllipsisBytes)
        --kept;
    char hostText[kAsioErrorMessageBytes] = {};
    int bytes = kept == 0 ? 0
                          : WideCharToMultiByte(CP_ACP, 0, m_text, kept, hostText, kRoom, nullptr, nullptr);
    if (bytes < 0 || bytes > kRoom)
        bytes = 0;
    if (cut)
    {
        for (int i = 0; kEllipsis[i] != L'\0' && bytes < kRoom; ++i)
            hostText[bytes++] = static_cast<char>(kEllipsis[i]);
    }
    hostText[bytes] = '\0';
    const VnCriticalSectionGuard guard(m_hostTextLock);
    std::memcpy(m_hostText, hostText, sizeof m_hostText);
}

void DriverError::Clear()
{
    m_reason = DriverErrorReason::none;
    // All of it: getErrorMessage reads the text without the host-call lock,
    // and the last unit, never written but as a terminator, stops a reader
    // that meets a text being replaced within the array.
    std::memset(m_text, 0, sizeof m_text);
    const VnCriticalSectionGuard guard(m_hostTextLock);
    std::memset(m_hostText, 0, sizeof m_hostText);
}

void DriverError::CopyTo(char* buffer) const
{
    if (buffer == nullptr)
        return;
    // The text as one whole, never one half replaced; at most the room of
    // the host's buffer before its zero.
    const VnCriticalSectionGuard guard(m_hostTextLock);
    size_t length = 0;
    while (length + 1 < kAsioErrorMessageBytes && m_hostText[length] != '\0')
        ++length;
    std::memcpy(buffer, m_hostText, length);
    buffer[length] = '\0';
}

DriverErrorReason DriverError::ReasonFor(LinkFailure failure)
{
    switch (failure)
    {
    case LinkFailure::none: return DriverErrorReason::none;
    case LinkFailure::noInstallFolder: return DriverErrorReason::noInstallFolder;
    case LinkFailure::launchFailed: return DriverErrorReason::playerNotStarted;
    case LinkFailure::playerNotFound: return DriverErrorReason::playerNotAnswering;
    case LinkFailure::pipeNotOpened: return DriverErrorReason::playerNotAnswering;
    case LinkFailure::serverNotPlayer: return DriverErrorReason::serverNotPlayer;
    case LinkFailure::startNotAnswered: return DriverErrorReason::linkNotAnswered;
    case LinkFailure::startRefused: return DriverErrorReason::linkRefused;
    case LinkFailure::startNotUnderstood: return DriverErrorReason::linkNotUnderstood;
    case LinkFailure::startTooLong: return DriverErrorReason::linkAnswerTooLong;
    case LinkFailure::pipeRefused: return DriverErrorReason::pipeRefused;
    case LinkFailure::launchLockHeld: return DriverErrorReason::launchLockHeld;
    }
    return DriverErrorReason::none;
}

bool DriverError::RefuseLink(const LinkAttempt& attempt)
{
    const VnString folder = ChoosePlayerLaunchFolder().folder;
    DriverErrorDetail detail;
    detail.text = folder.c_str();
    detail.systemError = attempt.failure == LinkFailure::pipeRefused ? attempt.pipeError : attempt.launchError;
    return Refuse(ReasonFor(attempt.failure), detail);
}

ASIOError DriverError::ReportLink(ASIOError result, const LinkAttempt& attempt)
{
    RefuseLink(attempt);
    return result;
}

// The result points to a constant text, so it stays valid and needs no release; an unlisted loss
// gives an empty text, not null.
const wchar_t* DriverError::LinkLossText(LinkLoss loss)
{
    for (const LossText& entry : kLossTexts)
        if (entry.loss == loss)
            return entry.text;
    return L"";
}

void DriverError::CopyLinkLossText(LinkLoss loss, char* buffer)
{
    if (buffer == nullptr)
        return;
    const wchar_t* text = LinkLossText(loss);
    size_t i = 0;
    // Stops one short of the buffer's size to keep a place for the zero. The plain cast is enough
    // because the texts are ASCII.
    for (; text[i] != L'\0' && i + 1 < kAsioErrorMessageBytes; ++i)
        buffer[i] = static_cast<char>(text[i]);
    buffer[i] = '\0';
}
