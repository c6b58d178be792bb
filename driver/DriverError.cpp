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

constexpr ReasonText kReasonTexts[] = {
    {DriverErrorReason::noBuffers, L"start was called before createBuffers: there are no buffers to stream."},
    {DriverErrorReason::noInstallFolder,
     L"The player does not run and its install folder is unknown, so it could not be started."},
    {DriverErrorReason::playerNotStarted, L"The player could not be started (%s); it was not found in %s."},
    {DriverErrorReason::playerNotAnswering, L"The player did not answer within 10 s."},
    {DriverErrorReason::serverNotPlayer,
     L"The audio pipe belongs to another program, not the player; nothing was sent to it."},
    {DriverErrorReason::linkNotAnswered, L"The player did not answer the start of the stream within 10 s."},
    {DriverErrorReason::linkRefused, L"The player refused the stream: its audio input speaks another version."},
    {DriverErrorReason::formatNotSent, L"The stream's format could not be sent to the player."},
    {DriverErrorReason::formatNotAnswered, L"The player did not answer the stream's format within 10 s."},
    {DriverErrorReason::formatRefused, L"The player refused the format: %u Hz, %u channels, 32-bit float."},
    {DriverErrorReason::workerNotStarted, L"The driver's audio thread could not be started."},
    {DriverErrorReason::refusedWhileRunning, L"%s is refused while the stream runs; stop it first."},
    {DriverErrorReason::badBufferSize, L"The buffer size %d frames is outside 64 to 8192 frames."},
    {DriverErrorReason::badChannels, L"Only output channels 0 to 15 exist, each created once."},
    {DriverErrorReason::badRate, L"The sample rate must be from 1 Hz to 8388607 Hz: the stream's format holds no other rate."},
    {DriverErrorReason::noSuchClock, L"Clock source %d does not exist; the only one is 0, \"Internal\"."},
    {DriverErrorReason::blocksDropped,
     L"%u of the stream's %u blocks reached no player: the link was lost %u times and made again %u times."},
};

struct LossText
{
    LinkLoss loss;
    const wchar_t* text;
};

// Plain ASCII: the host's copy is the same characters in any code page.
constexpr LossText kLossTexts[] = {
    {LinkLoss::pipeClosed, L"The player closed the link; blocks are being dropped until it is back."},
    {LinkLoss::playerExited, L"The player has quit; blocks are being dropped until it is back."},
    {LinkLoss::noReply, L"The player stopped answering; blocks are being dropped until it is back."},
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
        text.Format(pattern, detail.rate, detail.channels);
    else if (reason == DriverErrorReason::playerNotStarted)
        text.Format(pattern, SystemReason(detail.systemError), folderOrCall);
    else if (reason == DriverErrorReason::blocksDropped)
        text.Format(pattern, detail.figures[0], detail.figures[1], detail.figures[2], detail.figures[3]);
    else if (reason == DriverErrorReason::badBufferSize || reason == DriverErrorReason::noSuchClock)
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
    }
    return DriverErrorReason::none;
}

bool DriverError::RefuseLink(const LinkAttempt& attempt)
{
    const VnString folder = ChoosePlayerLaunchFolder().folder;
    DriverErrorDetail detail;
    detail.text = folder.c_str();
    detail.systemError = attempt.launchError;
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
