// The driver's side of the user's settings: reading them into the object,
// the control panel host call, and telling the host what changed once the
// panel has closed.
#include "driver/VantorAsioDriver.h"

#include "driver/ControlPanel.h"
#include "driver/DiagnosticsLog.h"
#include "driver/DriverIdentity.h"
#include "player/LaunchFolder.h"
#include "player/PlayerContract.h"
#include "player/WindowSearch.h"

namespace
{
#if defined(_WIN64)
constexpr wchar_t kBitness[] = L"64-bit";
#else
constexpr wchar_t kBitness[] = L"32-bit";
#endif

const wchar_t* OnOff(bool on) { return on ? L"on" : L"off"; }
} // namespace

void CVantorASIODriver::ReadSettings()
{
    const DriverSettings settings = DriverSettings::Read();
    m_preferredBufferSize.store(settings.preferredBufferSize);
    m_reportPlayerLatency.store(settings.reportPlayerLatency);
    bool changed = false;
    {
        const VnCriticalSectionGuard guard(m_settingsLock);
        changed = !m_settingsRead || !(*m_settingsRead == settings);
        m_settingsRead = settings;
    }
    if (changed && m_callLog.Writes(OnWorker()))
        DriverCallLog::Line(VnString::Formatted(L"settings: preferred buffer size %s; player's latency in the "
                                                L"output latency: %s",
                                                settings.SizeText(), OnOff(settings.reportPlayerLatency))
                                .c_str());
}

bool CVantorASIODriver::TellHost(const ASIOCallbacks& callbacks, long selector)
{
    if (callbacks.asioMessage == nullptr || callbacks.asioMessage(kAsioSelectorSupported, selector, nullptr, nullptr) == 0)
        return false;
    callbacks.asioMessage(selector, 0, nullptr, nullptr);
    return true;
}

ASIOError CVantorASIODriver::OnStartTellingLatency()
{
    // The first link tells the player's target latency.
    const long latencyBefore = ReportedOutputLatency();
    const ASIOError result = OnStart();
    if (result == ASE_OK)
        m_playerLatencyKnown.store(true);
    if (result == ASE_OK && m_prepared && ReportedOutputLatency() != latencyBefore)
        TellHost(m_prepared->callbacks, kAsioLatenciesChanged);
    return result;
}

ASIOError CVantorASIODriver::OnControlPanel()
{
    OutputDebugStringW(L"CVantorASIODriver::controlPanel");
    // From inside the host's buffer switch a modal dialog would hold the
    // stream (and any stop waiting for it) until the user closes it.
    if (OnWorker())
        return ASE_InvalidMode;
    // One dialog at a time: a second call (the host's window procedures run
    // inside the dialog's modal loop) finds it open.
    bool wasOpen = false;
    if (!m_panelOpen.compare_exchange_strong(wasOpen, true))
        return ASE_OK;
    struct Closing
    {
        std::atomic<bool>& open;
        ~Closing() { open.store(false); }
    } closing{m_panelOpen};

    PanelFacts facts;
    HWND owner = nullptr;
    {
        const VnCriticalSectionGuard serialised(HostCallLock());
        facts.sampleRate = m_format.sampleRate;
        facts.bufferSize = m_preferredBufferSize.load();
        facts.reportPlayerLatency = m_reportPlayerLatency.load();
        owner = m_ownerWindow.load();
    }
    // The host's window owns the dialog only on the thread that made it: a
    // dialog owned across threads would have the system disable the owner
    // through its thread, which may be waiting for this very call.
    if (owner != nullptr && (!IsWindow(owner) || GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()))
        owner = nullptr;
    CDiagnosticsLog& log = CDiagnosticsLog::Instance();
    facts.logOn = log.Refresh();
    facts.logPath = CDiagnosticsLog::MarkerPath();
    facts.playerFolder = ChoosePlayerLaunchFolder().folder;
    facts.playerRunning = FindTopLevelWindow(player_contract::kMainWindowClass) != nullptr;
    facts.version = VnString::Formatted(L"Version %s, %s driver", VN_FILE_VERSION_TEXT, kBitness);

    PanelChoice choice;
    const PanelResult shown = ShowControlPanel(owner, facts, choice);
    if (shown == PanelResult::notShown)
    {
        const DWORD error = GetLastError();
        if (m_callLog.Writes(false))
            DriverCallLog::Line(
                VnString::Formatted(L"control panel: the dialog could not be shown (system error %u)", error).c_str());
        return ASE_NotPresent;
    }
    if (shown == PanelResult::cancelled)
    {
        if (m_callLog.Writes(false))
            DriverCallLog::Line(L"control panel: closed with Cancel");
        return ASE_OK;
    }

    // Stored first: a host that resets reads the new size from the setting.
    const bool sizeChanged = choice.bufferSize != facts.bufferSize;
    const LONG sizeStored = sizeChanged ? DriverSettings::StorePreferredBufferSize(choice.bufferSize) : ERROR_SUCCESS;
    const LONG latencyStored = choice.reportPlayerLatency != facts.reportPlayerLatency
                                   ? DriverSettings::StoreReportPlayerLatency(choice.reportPlayerLatency)
                                   : ERROR_SUCCESS;
    if (choice.logOn != facts.logOn)
    {
        if (choice.logOn)
            log.TurnOn();
        else
            log.TurnOff();
    }

    ASIOCallbacks callbacks = {};
    bool hasBuffers = false;
    long latencyBefore = 0;
    long latencyAfter = 0;
    {
        const VnCriticalSectionGuard serialised(HostCallLock());
        latencyBefore = ReportedOutputLatency();
        m_preferredBufferSize.store(choice.bufferSize);
        m_reportPlayerLatency.store(choice.reportPlayerLatency);
        latencyAfter = ReportedOutputLatency();
        hasBuffers = m_prepared.has_value();
        if (hasBuffers)
            callbacks = m_prepared->callbacks;
    }
    // The host is told after the dialog has closed and without the lock:
    // a host may answer a reset request at once, from this thread, with
    // disposeBuffers and createBuffers.
    const bool resetAsked = hasBuffers && sizeChanged && TellHost(callbacks, kAsioResetRequest);
    const bool latencyTold = hasBuffers && latencyAfter != latencyBefore && TellHost(callbacks, kAsioLatenciesChanged);
    if (m_callLog.Writes(false))
    {
        VnString line = VnString::Formatted(L"control panel: closed with OK: preferred buffer size %d frames (was %d)",
                                            choice.bufferSize, facts.bufferSize);
        if (resetAsked)
            line.Append(L", the host was asked to reset");
        line.Append(VnString::Formatted(L", player's latency in the output latency: %s, log: %s",
                                        OnOff(choice.reportPlayerLatency), OnOff(log.IsOn())));
        DriverCallLog::Line(line.c_str());
        if (latencyTold)
            DriverCallLog::Line(
                VnString::Formatted(L"control panel: the host was told the output latency changed to %d frames",
                                    latencyAfter)
                    .c_str());
        if (sizeStored != ERROR_SUCCESS || latencyStored != ERROR_SUCCESS)
            DriverCallLog::Line(VnString::Formatted(L"control panel: the settings could not all be stored under "
                                                    L"HKCU\\%s (system error %u)",
                                                    DriverSettings::kKey,
                                                    static_cast<unsigned>(sizeStored != ERROR_SUCCESS ? sizeStored
                                                                                                      : latencyStored))
                                .c_str());
    }
    return ASE_OK;
}
