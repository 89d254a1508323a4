#include "app/terminal/headless_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/terminal/device_list.h"
#include "app/setup/exit_codes.h"
#include "app/terminal/run_advice.h"
#include "engine/format_version.h"
#include "engine/image_check.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "port/port_usb_event.h"
#include "transfer/image_transfer.h"
#include "usb/device_info.h"
#include "usb/factory.h"
#include "usb/result.h"
#include "usb/usb_event.h"
#include "usb/usb_man.h"

namespace {

/// The device record's OS kinds (CUSBDeviceInfo::osKind) and the serial
/// number the device query leaves when the instrument gives none.
constexpr uint16_t kOsKindOs = 0;
constexpr uint16_t kOsKindUpdate = 4;
constexpr const char* kUnknownSerialNumber = "(unknown)";

// The text of a device the user may not open.
bool IsPermissionText(const std::string& text)
{
    for (const int error : {EACCES, EPERM}) {
        if (text == Brom::USB::ResultText({Brom::USB::kResultOpenFailed, static_cast<uint32_t>(error)}))
            return true;
    }
    return false;
}

std::string VersionText(uint16_t version, uint16_t build)
{
    return FormatVersion(version, build).ToStdString() + " (version " + std::to_string(version) + ", build " +
           std::to_string(build) + ")";
}

/// The run's phase for the engine's.
ERunPhase RunPhaseOf(EUpdatePhase phase)
{
    switch (phase) {
    case EUpdatePhase::Waiting:
        return ERunPhase::Waiting;
    case EUpdatePhase::Connecting:
        return ERunPhase::Connecting;
    case EUpdatePhase::Ready:
        return ERunPhase::Ready;
    case EUpdatePhase::RebootToUpdate:
        return ERunPhase::RebootToUpdate;
    case EUpdatePhase::Erasing:
        return ERunPhase::Erasing;
    case EUpdatePhase::Writing:
        return ERunPhase::Writing;
    case EUpdatePhase::RebootToOs:
        return ERunPhase::RebootToOs;
    }
    return ERunPhase::Waiting;
}

/// -1, 0 or 1 as the version and build `a` is older than, the same as, or
/// newer than `b`.
int CompareVersionBuild(uint16_t aVersion, uint16_t aBuild, uint16_t bVersion, uint16_t bBuild)
{
    if (aVersion != bVersion)
        return aVersion < bVersion ? -1 : 1;
    if (aBuild != bBuild)
        return aBuild < bBuild ? -1 : 1;
    return 0;
}

} // namespace

CHeadlessSession::CHeadlessSession(IProgress& display, std::span<const uint8_t> image, SOptions options)
    : m_display(display), m_image(image), m_options(std::move(options)), m_watch(this)
{
    Bind(wxEVT_TIMER, &CHeadlessSession::Watch, this, m_watch.GetId());
    Bind(Brom::USB::EVT_USB_RESULT, &CHeadlessSession::OnUsbResult, this);
    Bind(Brom::Port::EVT_PORT_USB_ACCESS_DENIED, &CHeadlessSession::OnAccessDenied, this);
}

CHeadlessSession::~CHeadlessSession()
{
    Close();
}

void CHeadlessSession::Close()
{
    m_watch.Stop();
    m_stack.Stop();
}

bool CHeadlessSession::Start(std::string& error)
{
    Touch();
    if (m_report)
        ShowPhase(ERunPhase::Waiting);
    std::string text;
    if (!m_stack.StartUsb(this, CUpdateStack::SChoice{m_options.serialNumber, m_options.location}, text)) {
        Fail("usb-failed", text);
        error = m_failure;
        return false;
    }
    if (!m_options.traceFile.empty() && !m_stack.StartTrace(m_options.traceFile, text)) {
        Fail("trace-failed", text);
        error = m_failure;
        return false;
    }
    if (!m_options.traceFile.empty()) {
        m_stack.Port()->SetWireTraceFailed([this](const std::string& reason) {
            const std::string text = "WARNING: Unable to write the trace file " + m_options.traceFile + ": " + reason +
                                     "; the trace stops here.";
            if (m_outcome == EOutcome::Running)
                m_display.ShowMessage(wxString(text));
            else
                std::fprintf(stderr, "lumo-update: %s\n", text.c_str());
        });
    }
    // The image is checked before the engine shows its version: a damaged
    // one ends the run with the check's text, told once.
    if (const ImageFault fault = ExamineImage(m_image.data(), static_cast<uint32_t>(m_image.size()), nullptr);
        fault != ImageFault::None) {
        Fail("image-invalid", ImageFaultMessageText(fault).ToStdString());
        error = m_failure;
        return false;
    }
    CUpdateEngine& engine = m_stack.CreateEngine(*this);
    engine.AddObserver(*this);
    for (IUpdateObserver* observer : m_observers)
        engine.AddObserver(*observer);
    engine.LoadOsImage(m_image.data(), static_cast<uint32_t>(m_image.size()));
    if (!m_stack.Port()->IsOpen())
        ShowMessage(wxString::Format("Please connect your %s to the USB port.", CUpdateEngine::kModelName));
    m_watch.Start(kWatchIntervalMs);
    return true;
}

int CHeadlessSession::ExitCode() const
{
    switch (m_outcome) {
    case EOutcome::Succeeded:
    case EOutcome::UpToDate:
        return kExitDone;
    case EOutcome::UpdateAvailable:
        return kExitUpdateAvailable;
    case EOutcome::ImageOlder:
        return kExitImageOlder;
    case EOutcome::NoInstrument:
        return kExitNoInstrument;
    case EOutcome::CannotOpen:
        return kExitCannotOpen;
    case EOutcome::RefusedOlder:
        return kExitRefusedOlder;
    case EOutcome::RefusedSame:
        return kExitRefusedSame;
    case EOutcome::Interrupted:
        return kExitInterrupted;
    case EOutcome::Running:
    case EOutcome::Failed:
        return kExitFailed;
    }
    return kExitFailed;
}

// ---- IProgress ----------------------------------------------------------
// Once the outcome is decided the display hears nothing more: the failure's
// text is told once, with the outcome, and a JSON stream ends with it.

void CHeadlessSession::SetPercent(int percent)
{
    Touch();
    if (m_outcome == EOutcome::Running)
        m_display.SetPercent(percent);
}

void CHeadlessSession::ShowMessage(const wxString& text)
{
    Touch();
    if (m_outcome != EOutcome::Running)
        return;
    m_display.ShowMessage(text);
}

void CHeadlessSession::ShowStatus(const wxString& text)
{
    Touch();
    if (m_outcome == EOutcome::Running)
        m_display.ShowStatus(text);
}

void CHeadlessSession::ShowVersion(const wxString& text)
{
    Touch();
    if (m_outcome == EOutcome::Running)
        m_display.ShowVersion(text);
}

void CHeadlessSession::EnableUpdate(bool enable)
{
    Touch();
    if (m_outcome != EOutcome::Running)
        return;
    m_display.EnableUpdate(enable);
    if (!enable || m_updateRequested)
        return;
    // The engine enables the update from inside one of its handlers: start
    // once that handler has returned.
    m_updateRequested = true;
    if (m_options.checkOnly)
        CallAfter(&CHeadlessSession::CompareVersions);
    else
        CallAfter(&CHeadlessSession::StartUpdate);
}

// ---- IUpdateObserver ------------------------------------------------------

void CHeadlessSession::OnUpdatePhase(EUpdatePhase phase)
{
    Touch();
    if (m_outcome != EOutcome::Running)
        return;
    NoteDevice();
    m_updatePhase = RunPhaseOf(phase);
    // Before the update, an instrument that comes and goes shows as waiting
    // and connecting again; once it runs, the phases only go forward.
    if (m_updateStarted && m_updatePhase <= ERunPhase::Ready)
        return;
    if (m_report)
        ShowPhase(m_updatePhase);
}

void CHeadlessSession::OnUpdateBytes(uint32_t acknowledged, uint32_t total)
{
    Touch();
    if (m_report && m_outcome == EOutcome::Running)
        m_report->ShowBytes(acknowledged, total);
}

void CHeadlessSession::OnUpdateEnded(const SUpdateEnd& end)
{
    Touch();
    if (m_outcome != EOutcome::Running)
        return;
    if (end.Succeeded()) {
        if (m_updateStarted)
            Finish(EOutcome::Succeeded, std::string(), std::string());
        return;
    }
    // Before the update starts, a failure while no instrument is open (one
    // that is held by another program, or left again at once) is not the
    // end: the engine starts afresh when the instrument opens, and the port
    // reports an instrument it cannot get. The wait decides otherwise.
    if (!m_updateStarted && !end.instrumentConnected && end.cause != EUpdateCause::ImageInvalid)
        return;
    // An instrument that another program holds ends the engine with the
    // port's error; what the user needs is who holds it.
    if (const int held = HeldSlot(); held >= 0 && MayBeOurs(held)) {
        Finish(EOutcome::CannotOpen, "in-use", InUseText(held));
        return;
    }
    Fail(UpdateCauseName(end.cause), end.text.empty() ? std::string("ERROR: The update stopped.") : end.text);
}

// ---- the run ------------------------------------------------------------

bool CHeadlessSession::MayInstall()
{
    const CUpdateEngine& engine = *m_stack.Engine();
    const uint16_t version = engine.InstrumentOsVersion();
    const uint16_t build = engine.InstrumentOsBuild();
    // An instrument in update mode tells no OS version: it always gets one.
    const Brom::USB::CUSBDeviceInfo* device = m_stack.Port() ? m_stack.Port()->GetDevice() : nullptr;
    const bool updateMode = device && device->osKind == kOsKindUpdate;
    if (updateMode || version == CUpdateEngine::kUnknownVersion || build == CUpdateEngine::kUnknownVersion)
        return true;
    const int order = CompareVersionBuild(engine.ImageVersion(), engine.ImageBuild(), version, build);
    const std::string versions = "image " + VersionText(engine.ImageVersion(), engine.ImageBuild()) +
                                 ", instrument " + VersionText(version, build);
    if (order < 0 && !m_options.allowOlder) {
        Finish(EOutcome::RefusedOlder, "image-older",
               "The image holds an older OS than the " + std::string(CUpdateEngine::kModelName) + " runs (" +
                   versions + "); nothing was changed. Add --allow-older to install it anyway.");
        return false;
    }
    if (order == 0 && !m_options.allowReinstall) {
        Finish(EOutcome::RefusedSame, "image-same",
               "The " + std::string(CUpdateEngine::kModelName) + " already runs this OS (" +
                   VersionText(version, build) + "); nothing was changed. Add --allow-reinstall to install it again.");
        return false;
    }
    return true;
}

void CHeadlessSession::StartUpdate()
{
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    if (!MayInstall())
        return;
    // A refused start tells the observers first (an image that fails its
    // check, no instrument), or only shows why (not idle).
    m_updateStarted = true;
    if (!m_stack.Engine()->StartUpdate(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        Fail("not-ready", "ERROR: The update could not start.");
        return;
    }
    if (m_history)
        m_history->Begin(HistoryInstrument());
}

CUpdateHistory::SInstrument CHeadlessSession::HistoryInstrument() const
{
    CUpdateHistory::SInstrument instrument{m_serialNumber, m_location, std::nullopt};
    if (const Brom::USB::CUSBDeviceInfo* device =
            m_stack.Port() && m_stack.Port()->IsOpen() ? m_stack.Port()->GetDevice() : nullptr) {
        instrument.serialNumber = device->serialNumber;
        instrument.port = device->location;
    }
    const CUpdateEngine* engine = m_stack.Engine();
    if (engine && engine->InstrumentOsVersion() != CUpdateEngine::kUnknownVersion &&
        engine->InstrumentOsBuild() != CUpdateEngine::kUnknownVersion)
        instrument.osVersion = SRunVersion{engine->InstrumentOsVersion(), engine->InstrumentOsBuild()};
    return instrument;
}

void CHeadlessSession::CompareVersions()
{
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    const CUpdateEngine& engine = *m_stack.Engine();
    const uint16_t version = engine.InstrumentOsVersion();
    const uint16_t build = engine.InstrumentOsBuild();
    const bool known = version != CUpdateEngine::kUnknownVersion && build != CUpdateEngine::kUnknownVersion;
    const std::string instrument = known ? VersionText(version, build) : std::string("unknown (update mode)");
    m_display.ShowMessage(wxString::Format("%s OS: %s", CUpdateEngine::kModelName, instrument));
    m_display.ShowMessage(
        wxString::Format("Image OS: %s", VersionText(engine.ImageVersion(), engine.ImageBuild())));
    const int order = known ? CompareVersionBuild(engine.ImageVersion(), engine.ImageBuild(), version, build) : 1;
    if (order == 0) {
        m_display.ShowMessage("The OS is up to date.");
        Finish(EOutcome::UpToDate, std::string(), std::string());
    } else if (order > 0) {
        m_display.ShowMessage("An update is available.");
        Finish(EOutcome::UpdateAvailable, std::string(), std::string());
    } else {
        m_display.ShowMessage(wxString::Format("The image is older than the OS of the %s: installing it "
                                               "would be a downgrade (--allow-older).",
                                               CUpdateEngine::kModelName));
        Finish(EOutcome::ImageOlder, std::string(), std::string());
    }
}

void CHeadlessSession::Interrupt(EStopRequest request)
{
    if (m_outcome != EOutcome::Running)
        return;
    const bool erasing = m_updateStarted && m_updatePhase >= ERunPhase::Erasing;
    if (request == EStopRequest::Interrupt && erasing) {
        const auto now = std::chrono::steady_clock::now();
        if (!m_interruptWarned || now - *m_interruptWarned > kConfirmInterrupt) {
            m_interruptWarned = now;
            m_display.ShowMessage(wxString::Format(
                "An update is running. Stopping now leaves the %s with an incomplete OS: it starts in update mode "
                "only until lumo-update runs again. Press Ctrl-C again within %d s to stop anyway.",
                CUpdateEngine::kModelName, static_cast<int>(kConfirmInterrupt.count())));
            return;
        }
    }
    Finish(EOutcome::Interrupted, "interrupted",
           std::string(request == EStopRequest::Interrupt ? "Stopped by Ctrl-C (SIGINT)"
                                                          : "Stopped by a request to end (SIGTERM or SIGHUP)") +
               " in phase " + RunPhaseName(m_updatePhase) + ".");
    // Close the port properly now: the engine leaves it, the port closes the
    // instrument's stream, the transport stops.
    m_watch.Stop();
    m_stack.Stop();
}

void CHeadlessSession::Watch(wxTimerEvent&)
{
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    if (m_report)
        m_report->Tick();
    const auto quiet = std::chrono::steady_clock::now() - m_lastActivity;
    if (quiet < m_options.quietLimit)
        return;
    const long long seconds =
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(m_options.quietLimit).count());
    if (m_updateStarted || m_stack.Engine()->IsBusy()) {
        Fail("no-progress", "ERROR: No progress for " + std::to_string(seconds) + " s.");
    } else if (!m_openRefusal.empty()) {
        Finish(EOutcome::CannotOpen, "cannot-open", m_openRefusal);
    } else {
        std::string which;
        if (!m_options.serialNumber.empty())
            which = " with serial number " + m_options.serialNumber;
        else if (!m_options.location.empty())
            which = " in USB port " + m_options.location;
        Finish(EOutcome::NoInstrument, "no-instrument",
               "ERROR: No " + std::string(CUpdateEngine::kModelName) + which + " ready within " +
                   std::to_string(seconds) + " s.");
    }
}

bool CHeadlessSession::MayBeOurs(int index) const
{
    if (m_options.serialNumber.empty() && m_options.location.empty())
        return true;
    const Brom::USB::CUSBDeviceInfo* info =
        m_stack.Factory() && m_stack.Factory()->GetManager() ? m_stack.Factory()->GetManager()->GetDeviceInfo(index)
                                                             : nullptr;
    if (!info)
        return false;
    if (!m_options.location.empty())
        return info->location == m_options.location;
    // A device that could not be asked has no serial number yet.
    return info->serialNumber.empty() || info->serialNumber == m_options.serialNumber;
}

void CHeadlessSession::OnUsbResult(Brom::USB::CEvent& event)
{
    const std::string text = event.GetText();
    const uint8_t index = event.GetIndex();
    // The factory reports a device it could not open through this event
    // (one that another program holds comes as "busy" to the port); the
    // manager's own errors carry no device.
    const bool deviceRefused = index != Brom::USB::CUSBMan::kNoSlot;
    if (deviceRefused && !MayBeOurs(index))
        return; // another instrument, maybe another run's: not this run's business
    if (deviceRefused && m_outcome == EOutcome::Running) {
        m_openRefusal = "ERROR: Unable to open the " + std::string(CUpdateEngine::kModelName) + ": " + text;
        if (IsPermissionText(text))
            m_openRefusal += " (" + PermissionHint() + ")";
        // Without a choice, or with the port named, this is the instrument: a
        // missing permission does not come back by waiting.
        if (m_options.serialNumber.empty() && !m_updateStarted)
            Finish(EOutcome::CannotOpen, "cannot-open", m_openRefusal);
    }
    ShowMessage(wxString(text));
}

void CHeadlessSession::OnAccessDenied(Brom::Port::CPortUSBEventEx& event)
{
    Finish(EOutcome::CannotOpen, "in-use", InUseText(event.GetIndex()));
}

int CHeadlessSession::HeldSlot() const
{
    if (!m_stack.Factory())
        return -1;
    const Brom::USB::CUSBMan* manager = m_stack.Factory()->GetManager();
    for (int i = 0; i < manager->SlotCount(); ++i) {
        const Brom::USB::CUSBDeviceInfo* info = manager->GetDeviceInfo(i);
        if (info && info->openDenied && !manager->IsOpen(i))
            return i;
    }
    return -1;
}

std::string CHeadlessSession::InUseText(int index) const
{
    // Names the program that holds it where the system lets us see it.
    std::string holder;
    if (m_stack.Factory() && index >= 0) {
        if (const Brom::USB::CUSBDeviceInfo* info = m_stack.Factory()->GetManager()->GetDeviceInfo(index))
            holder = info->heldBy;
    }
    return "ERROR: " + CUpdateStack::InUseSentence() + (holder.empty() ? std::string(".") : ": " + holder + ".");
}

void CHeadlessSession::NoteDevice()
{
    if (!m_stack.Port() || !m_stack.Port()->IsOpen())
        return;
    if (const Brom::USB::CUSBDeviceInfo* device = m_stack.Port()->GetDevice()) {
        // A device that could not tell its serial number has none.
        m_serialNumber = device->serialNumber == kUnknownSerialNumber ? std::string()
                                                                                 : device->serialNumber;
        m_location = device->location;
    }
}

void CHeadlessSession::ShowPhase(ERunPhase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    m_report->ShowPhase(phase);
}

void CHeadlessSession::Finish(EOutcome outcome, const std::string& code, const std::string& failure)
{
    if (m_outcome != EOutcome::Running)
        return;
    NoteDevice();
    m_outcome = outcome;
    m_failure = failure;
    m_endPhase = m_updateStarted || m_updatePhase <= ERunPhase::Ready ? m_updatePhase : ERunPhase::Ready;
    m_watch.Stop();

    static constexpr const char* kResults[] = {"running",     "done",     "up-to-date", "update-available",
                                               "failed",      "no-instrument", "cannot-open", "image-older",
                                               "refused",     "refused",  "interrupted"};
    m_summary = SRunOutcome{};
    m_summary.exitCode = ExitCode();
    m_summary.result = kResults[static_cast<int>(outcome)];
    m_summary.code = code;
    m_summary.error = failure;
    if (!code.empty())
        m_summary.advice = RunAdvice(code, m_endPhase);
    m_summary.serialNumber = m_serialNumber;
    m_summary.port = m_location;
    if (m_stack.Engine()) {
        m_summary.image = SRunVersion{m_stack.Engine()->ImageVersion(), m_stack.Engine()->ImageBuild()};
        // The instrument's OS: what the connected instrument reports now
        // when it runs its OS (after an update, the new one), else what it
        // reported when it connected.
        const Brom::USB::CUSBDeviceInfo* device =
            m_stack.Port() && m_stack.Port()->IsOpen() ? m_stack.Port()->GetDevice() : nullptr;
        const uint16_t version = m_stack.Engine()->InstrumentOsVersion();
        const uint16_t build = m_stack.Engine()->InstrumentOsBuild();
        constexpr uint16_t kUnknown = CUpdateEngine::kUnknownVersion;
        if (!m_options.checkOnly && device && device->osKind == kOsKindOs && device->osVersion != kUnknown &&
            device->osBuild != kUnknown)
            m_summary.instrument = SRunVersion{device->osVersion, device->osBuild};
        else if (!m_location.empty() && version != kUnknown && build != kUnknown && (version != 0 || build != 0))
            m_summary.instrument = SRunVersion{version, build};
    }
    if (m_history && !m_options.checkOnly)
        m_history->End(m_summary, {m_summary.serialNumber, m_summary.port, m_summary.instrument});
    if (m_report) {
        ShowPhase(ERunPhase::Finished);
        m_report->ShowOutcome(m_summary);
    }
    if (m_onFinished)
        m_onFinished();
}
