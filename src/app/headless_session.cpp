/*
 * Runs one update or version check without a window, standing between the engine and the display.
 * The engine's texts and percentages arrive through the IProgress methods, which pass them on,
 * keep the last text as a possible failure reason and refresh the phase for the report. When the
 * engine enables the update, the run's one action is queued: the update itself or the comparison
 * of versions. A repeating timer looks for engine errors and for too long a silence. Finish
 * settles the outcome: the first one wins, the summary is built and the owner is told.
 */
#include "app/headless_session.h"

#include <algorithm>

#include "app/exit_codes.h"
#include "engine/format_version.h"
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

std::string VersionText(uint16_t version, uint16_t build)
{
    return FormatVersion(version, build).ToStdString() + " (version " + std::to_string(version) + ", build " +
           std::to_string(build) + ")";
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
    // Watch reads the stack, so the timer stops before the stack does.
    m_watch.Stop();
    m_stack.Stop();
}

// The order matters: the engine is created on a stack that already runs, and the timer starts
// last, so a session that failed to start is not watched.
bool CHeadlessSession::Start(std::string& error)
{
    Touch();
    if (m_report)
        ShowPhase(ERunPhase::Waiting);
    std::string text;
    if (!m_stack.StartUsb(this, CUpdateStack::SChoice{m_options.serialNumber, m_options.location}, text)) {
        Fail(text);
        error = m_failure;
        return false;
    }
    if (!m_options.traceFile.empty() && !m_stack.StartTrace(m_options.traceFile, text)) {
        Fail(text);
        error = m_failure;
        return false;
    }
    m_stack.CreateEngine(*this);
    if (!m_stack.Engine()->LoadOsImage(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        // The load answers only yes or no, so the reason is the last text that ShowMessage or
        // ShowStatus recorded.
        Fail(m_lastText);
        error = m_failure;
        return false;
    }
    // An instrument that was plugged in beforehand may be open by now, and then there is nothing
    // to ask for.
    if (!m_stack.Port()->IsOpen())
        ShowMessage(wxString::Format("Please connect your %s to the USB port.", CUpdateEngine::kModelName));
    m_watch.Start(kWatchIntervalMs);
    return true;
}

void CHeadlessSession::UpdateFinished()
{
    // Goes through Finish like a failure does, so a completion reported after the outcome was
    // decided changes nothing.
    Finish(EOutcome::Succeeded, std::string());
}

int CHeadlessSession::ExitCode() const
{
    switch (m_outcome) {
    case EOutcome::Succeeded:
    case EOutcome::UpToDate:
        return kExitDone;
    case EOutcome::UpdateAvailable:
        return kExitUpdateAvailable;
    case EOutcome::NoInstrument:
        return kExitNoInstrument;
    case EOutcome::CannotOpen:
        return kExitCannotOpen;
    // A run that has not ended counts as failed, so one that is cut short cannot exit with 0.
    case EOutcome::Running:
    case EOutcome::Failed:
        return kExitFailed;
    }
    return kExitFailed;
}

// ---- IProgress ----------------------------------------------------------

void CHeadlessSession::SetPercent(int percent)
{
    Touch();
    // The phase is refreshed before the byte counts go out, so a listener learns of a new phase
    // before its first numbers.
    UpdatePhase();
    if (m_report && m_stack.Engine()) {
        if (const CITProtocol* transfer = m_stack.Engine()->GetTransfer())
            m_report->ShowBytes(transfer->BytesAcknowledged(), transfer->DataSize());
    }
    m_display.SetPercent(percent);
}

void CHeadlessSession::ShowMessage(const wxString& text)
{
    Touch();
    UpdatePhase();
    // Start, StartUpdate and Watch use this as the failure text when the engine stops without
    // giving a reason of its own.
    m_lastText = text.ToStdString();
    m_display.ShowMessage(text);
}

void CHeadlessSession::ShowStatus(const wxString& text)
{
    Touch();
    UpdatePhase();
    m_lastText = text.ToStdString();
    m_display.ShowStatus(text);
}

void CHeadlessSession::ShowVersion(const wxString& text)
{
    Touch();
    m_display.ShowVersion(text);
}

void CHeadlessSession::EnableUpdate(bool enable)
{
    Touch();
    // Set before UpdatePhase runs, because that shows Ready only while this flag is true.
    m_enabled = enable;
    UpdatePhase();
    m_display.EnableUpdate(enable);
    // Only the first enabling acts: m_updateRequested stays set, so when the engine enables the
    // update again, no second update or comparison is queued.
    if (!enable || m_updateRequested || m_outcome != EOutcome::Running)
        return;
    // The engine enables the update from inside one of its handlers: start
    // once that handler has returned.
    m_updateRequested = true;
    if (m_options.checkOnly)
        CallAfter(&CHeadlessSession::CompareVersions);
    else
        CallAfter(&CHeadlessSession::StartUpdate);
}

// ---- the run ------------------------------------------------------------

void CHeadlessSession::StartUpdate()
{
    // This call was queued, and the run may have ended before it was delivered.
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    if (!m_stack.Engine()->StartUpdate(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        Fail(m_lastText);
        return;
    }
    // From here on Watch treats an engine error as final and a long silence as a failed update,
    // and an idle engine no longer sets the phase back to Waiting.
    m_updateStarted = true;
    UpdatePhase();
}

void CHeadlessSession::CompareVersions()
{
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    const CUpdateEngine& engine = *m_stack.Engine();
    const uint16_t version = engine.InstrumentOsVersion();
    const uint16_t build = engine.InstrumentOsBuild();
    // Both numbers must be known; with one missing, the comparison below cannot come out equal.
    const bool known = version != CUpdateEngine::kUnknownVersion && build != CUpdateEngine::kUnknownVersion;
    const std::string instrument = known ? VersionText(version, build) : std::string("unknown");
    m_display.ShowMessage(wxString::Format("%s OS: %s", CUpdateEngine::kModelName, instrument));
    m_display.ShowMessage(
        wxString::Format("Image OS: %s", VersionText(engine.ImageVersion(), engine.ImageBuild())));
    // Tests for equality, not for order: an instrument with a newer OS than the image, or with an
    // unknown one, also ends as UpdateAvailable.
    const bool equal = known && version == engine.ImageVersion() && build == engine.ImageBuild();
    m_display.ShowMessage(equal ? "The OS is up to date." : "An update is available.");
    Finish(equal ? EOutcome::UpToDate : EOutcome::UpdateAvailable, std::string());
}

void CHeadlessSession::Watch(wxTimerEvent&)
{
    if (m_outcome != EOutcome::Running || !m_stack.Engine())
        return;
    // The engine can change state without showing a text or a percentage, so the phase is also
    // refreshed on the timer.
    UpdatePhase();
    if (m_report)
        m_report->Tick();
    // Before the update starts, an error while no instrument is open (one
    // that is held by another program, or left again at once) is not the
    // end: the engine starts afresh when the instrument opens, and the port
    // reports an instrument it cannot get. The wait decides otherwise.
    const bool waiting = !m_updateStarted && !(m_stack.Port() && m_stack.Port()->IsOpen());
    if (m_stack.Engine()->GetState() == CUpdateEngine::kError && !waiting) {
        // An instrument that another program holds ends the engine with the
        // port's error; what the user needs is who holds it.
        if (const int held = HeldSlot(); held >= 0 && MayBeOurs(held)) {
            Finish(EOutcome::CannotOpen, InUseText(held));
            return;
        }
        Fail(m_lastText.empty() ? std::string("ERROR: The update stopped.") : m_lastText);
        return;
    }
    // A quiet time exactly at the limit ends the run: with 60 s, 59 s returns here and 60 s goes
    // on.
    const auto quiet = std::chrono::steady_clock::now() - m_lastActivity;
    if (quiet < m_options.quietLimit)
        return;
    // Used only in the texts, where a limit below one second still reads as 1 s.
    const long long seconds =
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(m_options.quietLimit).count());
    // What the silence means depends on how far the run came: a started or busy engine has
    // stalled, a remembered refusal means the instrument was there but could not be opened, and
    // otherwise none became ready.
    if (m_updateStarted || m_stack.Engine()->IsBusy()) {
        Fail("ERROR: No progress for " + std::to_string(seconds) + " s.");
    } else if (!m_openRefusal.empty()) {
        Finish(EOutcome::CannotOpen, m_openRefusal);
    } else {
        Finish(EOutcome::NoInstrument, "ERROR: No " + std::string(CUpdateEngine::kModelName) + " ready within " +
                                           std::to_string(seconds) + " s.");
    }
}

// Tells whether the device in a slot can be the one this run was asked to update. Without a choice
// any device can be; a slot without information cannot be matched to a choice; a chosen port
// decides before a serial number. A device with an empty serial number passes, so a yes is not
// proof.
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
    // Shown even when the run is already over; only the steps below depend on the outcome.
    ShowMessage(wxString(text));
    if (!deviceRefused || m_outcome != EOutcome::Running)
        return;
    // Kept even when the run goes on. With a serial number chosen, the refused device may be
    // another one whose number could not be read, so Watch uses this text only once the wait is
    // over.
    m_openRefusal = "ERROR: Unable to open the " + std::string(CUpdateEngine::kModelName) + ": " + text;
    // Without a choice, or with the port named, this is the instrument: a
    // missing permission does not come back by waiting.
    if (m_options.serialNumber.empty() && !m_updateStarted)
        Finish(EOutcome::CannotOpen, m_openRefusal);
}

void CHeadlessSession::OnAccessDenied(Brom::Port::CPortUSBEventEx& event)
{
    Finish(EOutcome::CannotOpen, InUseText(event.GetIndex()));
}

// Gives the first slot whose device was refused and is still not open, or -1 when there is none or
// no factory exists. A slot that has been opened is passed over even if its openDenied mark is
// set.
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

// Accepts -1 for an unknown slot. With a holder the sentence ends in ": NAME.", without one in a
// plain full stop.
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

// Derives the run's phase from the engine's state and, during the transfer, from the transfer's
// state. It is called from the display methods and from the timer, so it must be cheap to repeat;
// ShowPhase drops repeats. It does nothing without a report, before the engine exists or after the
// outcome is set.
void CHeadlessSession::UpdatePhase()
{
    if (!m_report || !m_stack.Engine() || m_outcome != EOutcome::Running)
        return;
    const bool open = m_stack.Port() && m_stack.Port()->IsOpen();
    if (open) {
        // Copied while the port is open, so that Finish can still name the instrument when the
        // port is closed, as it may be during a reboot.
        if (const Brom::USB::CUSBDeviceInfo* device = m_stack.Port()->GetDevice()) {
            m_serialNumber = device->serialNumber;
            m_location = device->location;
        }
    }
    switch (m_stack.Engine()->GetState()) {
    case CUpdateEngine::kIdle:
    case CUpdateEngine::kError:
        // After the start, idle or error no longer means waiting for an instrument; the last phase
        // stays until Finish shows Finished.
        if (m_updateStarted)
            return;
        if (!open) {
            ShowPhase(ERunPhase::Waiting);
            return;
        }
        // The engine enables the update only after asking for the versions,
        // which can be over between two looks.
        if (m_stack.Engine()->GetState() == CUpdateEngine::kIdle) {
            // One call can send two phases: from Waiting with the update already enabled,
            // Connecting goes out first and Ready right after it, so a listener gets them in
            // order.
            if (m_phase == ERunPhase::Waiting)
                ShowPhase(ERunPhase::Connecting);
            if (m_enabled)
                ShowPhase(ERunPhase::Ready);
        }
        // An error with the port open leaves the phase as it was; Watch decides how the run ends.
        return;
    case CUpdateEngine::kAwaitBootVersion:
    case CUpdateEngine::kAwaitOsVersion:
        ShowPhase(ERunPhase::Connecting);
        return;
    case CUpdateEngine::kAwaitVersion:
    case CUpdateEngine::kAwaitProtocol:
    case CUpdateEngine::kCreatingTransfer:
        return; // between phases: the last one stays
    case CUpdateEngine::kRebootToUpdate:
    case CUpdateEngine::kAwaitUpdateMode:
        ShowPhase(ERunPhase::RebootToUpdate);
        return;
    case CUpdateEngine::kTransferring: {
        const CITProtocol* transfer = m_stack.Engine()->GetTransfer();
        // Without a transfer object there is no finer state to read, so the phase stays.
        if (!transfer)
            return;
        switch (transfer->GetState()) {
        case CITProtocol::AwaitXfrBegin:
        case CITProtocol::AwaitXfrData:
        case CITProtocol::AwaitXfrEnd:
        case CITProtocol::Done:
            ShowPhase(ERunPhase::Writing);
            return;
        case CITProtocol::Idle:
        case CITProtocol::Failed:
        case CITProtocol::StartingUI:
        case CITProtocol::AwaitInfo:
        case CITProtocol::AwaitErase:
            ShowPhase(ERunPhase::Erasing);
            return;
        }
        return;
    }
    case CUpdateEngine::kRebootToOs:
    case CUpdateEngine::kAwaitNewOs:
        ShowPhase(ERunPhase::RebootToOs);
        return;
    }
}

// Uses m_report without a test, so callers check it first. An unchanged phase is not sent again.
void CHeadlessSession::ShowPhase(ERunPhase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    m_report->ShowPhase(phase);
}

void CHeadlessSession::Finish(EOutcome outcome, const std::string& failure)
{
    // A later outcome is dropped, so the summary, the report and the callback happen once per run.
    if (m_outcome != EOutcome::Running)
        return;
    // Must come before m_outcome changes, since UpdatePhase does nothing afterwards. It is the
    // last chance to pick up the serial number and port for the summary.
    UpdatePhase();
    m_outcome = outcome;
    m_failure = failure;
    m_watch.Stop();

    // Indexed by the value of EOutcome, so the entries must stay in the enum's order, and a new
    // outcome needs its text at the same position.
    static constexpr const char* kResults[] = {"running",  "done",          "up-to-date", "update-available",
                                               "failed",   "no-instrument", "cannot-open"};
    m_summary = SRunOutcome{};
    // ExitCode reads m_outcome, which has to be set by now.
    m_summary.exitCode = ExitCode();
    m_summary.result = kResults[static_cast<int>(outcome)];
    m_summary.error = failure;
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
        // A version check skips the device's own values and takes the engine's, so the summary
        // carries the numbers that CompareVersions compared. The engine's pair counts only if an
        // instrument with a serial number was seen, and 0 with build 0 is left out, while 0 with
        // build 5 would be reported.
        if (!m_options.checkOnly && device && device->osKind == 0 &&
            device->osVersion != CUpdateEngine::kUnknownVersion && device->osBuild != CUpdateEngine::kUnknownVersion)
            m_summary.instrument = SRunVersion{device->osVersion, device->osBuild};
        else if (!m_serialNumber.empty() && version != CUpdateEngine::kUnknownVersion &&
                 build != CUpdateEngine::kUnknownVersion && (version != 0 || build != 0))
            m_summary.instrument = SRunVersion{version, build};
    }
    if (m_report) {
        ShowPhase(ERunPhase::Finished);
        m_report->ShowOutcome(m_summary);
    }
    // Comes last, when outcome, failure text and summary are complete, because the owner's
    // callback leaves the event loop and the owner then reads them.
    if (m_onFinished)
        m_onFinished();
}
