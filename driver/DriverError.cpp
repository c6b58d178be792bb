#include "driver/DriverError.h"

#include <cstring>

#include "foundation/VnString.h"
#include "player/LaunchFolder.h"

namespace
{
// Texts by reason. %s is the detail's text (a folder or a call), %u the
// rate and the channel count, %d the detail's value.
struct ReasonText
{
    DriverErrorReason reason;
    const wchar_t* pattern;
};

// Each text says what went wrong and, where the host's 123 bytes leave room,
// what to do next. The counted ones (%s) come from CountedText and TimesText.
constexpr ReasonText kReasonTexts[] = {
    {DriverErrorReason::noBuffers,
     L"start was called before createBuffers: there are no buffers to stream. Select the driver again in the audio "
     L"program."},
    {DriverErrorReason::noInstallFolder,
     L"The player does not run and its install folder is unknown: start the player, or reinstall the driver into its "
     L"folder."},
    {DriverErrorReason::playerNotStarted,
     L"The player could not be started (%s): start it or reinstall the driver. It was looked for in %s."},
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
    {DriverErrorReason::pipeRefused, L"The audio pipe refused this program (%s): %s."},
    {DriverErrorReason::launchLockHeld,
     L"Another program holds the player's launch lock: the player was not started within 10 s. Start the player, "
     L"then try again."},
    {DriverErrorReason::formatNotSent,
     L"The stream's format could not be sent to the player. Restart the player, then start the audio again."},
    {DriverErrorReason::formatNotAnswered,
     L"The player did not answer the stream's format within 10 s. Restart the player, then start the audio again."},
    {DriverErrorReason::formatRefused,
     L"The player refused the format: %u Hz, %s, 32-bit float. Choose another sample rate or fewer channels."},
    {DriverErrorReason::workerNotStarted,
     L"The driver's audio thread could not be started. Close some programs, then start the audio again."},
    {DriverErrorReason::refusedWhileRunning, L"%s is refused while the stream runs; stop the audio first, then try again."},
    {DriverErrorReason::badBufferSize,
     L"The buffer size %s is outside 64 to 8192 frames. Choose a size in that range."},
    {DriverErrorReason::badChannels,
     L"Only output channels 0 to 15 exist, each created once. Choose at most 16 outputs and no inputs."},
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

// The system's number for `code` and its words, without the line end the
// system appends.
VnString SystemReason(unsigned long code)
{
    wchar_t words[256] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  words, static_cast<DWORD>(sizeof words / sizeof words[0]), nullptr);
    while (length > 0 && (words[length - 1] == L'\r' || words[length - 1] == L'\n' || words[length - 1] == L' '))
        words[--length] = L'\0';
    if (length == 0)
        return VnString::Formatted(L"error %u", code);
    return VnString::Formatted(L"error %u: %s", code, VnString(words));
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
const wchar_t* PatternFor(DriverErrorReason reason)
{
    for (const ReasonText& entry : kReasonTexts)
        if (entry.reason == reason)
            return entry.pattern;
    return L"";
}

// Bytes of `text`'s first `count` units in the system code page, zero excluded.
int CodePageBytes(const wchar_t* text, int count)
{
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

bool DriverError::Refuse(DriverErrorReason reason, const DriverErrorDetail& detail)
{
    const wchar_t* pattern = PatternFor(reason);
    VnString text;
    const wchar_t* folderOrCall = detail.text != nullptr ? detail.text : L"";
    if (reason == DriverErrorReason::formatRefused)
        text.Format(pattern, detail.rate, CountedText(detail.channels, L"channel", L"channels"));
    else if (reason == DriverErrorReason::playerNotStarted)
        text.Format(pattern, SystemReason(detail.systemError), folderOrCall);
    else if (reason == DriverErrorReason::pipeRefused)
        text.Format(pattern, SystemReason(detail.systemError), PipeRefusalReason(detail.systemError));
    else if (reason == DriverErrorReason::blocksDropped)
    {
        const uint32_t losses = detail.figures[2];
        const uint32_t relinks = detail.figures[3];
        const VnString madeAgain = relinks == 0 ? VnString(L"not made again")
                                                : VnString::Formatted(L"made again %s", TimesText(relinks));
        text.Format(pattern, detail.figures[0], CountedText(detail.figures[1], L"block", L"blocks"),
                    TimesText(losses), madeAgain);
    }
    else if (reason == DriverErrorReason::badBufferSize)
        text.Format(pattern, CountedText(detail.value, L"frame", L"frames"));
    else if (reason == DriverErrorReason::noSuchClock)
        text.Format(pattern, detail.value);
    else
        text.Format(pattern, folderOrCall);

    m_reason = reason;
    ++m_serial;
    int units = text.GetLength() < kTextUnits - 1 ? text.GetLength() : kTextUnits - 1;
    std::memcpy(m_text, text.c_str(), static_cast<size_t>(units) * sizeof(wchar_t));
    m_text[units] = L'\0';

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
    std::memset(m_hostText, 0, sizeof m_hostText);
    int bytes = kept == 0 ? 0
                          : WideCharToMultiByte(CP_ACP, 0, m_text, kept, m_hostText, kRoom, nullptr, nullptr);
    if (bytes < 0 || bytes > kRoom)
        bytes = 0;
    if (cut)
    {
        for (int i = 0; kEllipsis[i] != L'\0' && bytes < kRoom; ++i)
            m_hostText[bytes++] = static_cast<char>(kEllipsis[i]);
    }
    m_hostText[bytes] = '\0';
    return false;
}

void DriverError::Clear()
{
    m_reason = DriverErrorReason::none;
    // All of it: getErrorMessage reads the text without the host-call lock,
    // and the last unit, never written but as a terminator, stops a reader
    // that meets a text being replaced within the array.
    std::memset(m_text, 0, sizeof m_text);
    std::memset(m_hostText, 0, sizeof m_hostText);
}

void DriverError::CopyTo(char* buffer) const
{
    if (buffer == nullptr)
        return;
    const size_t length = std::strlen(m_hostText);
    std::memcpy(buffer, m_hostText, length + 1);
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
    for (; text[i] != L'\0' && i + 1 < kAsioErrorMessageBytes; ++i)
        buffer[i] = static_cast<char>(text[i]);
    buffer[i] = '\0';
}
