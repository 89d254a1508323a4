#include "app/window/main_window.h"

#include <algorithm>
#include <limits>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "app/terminal/headless_progress.h"
#include "app/keep_awake/keep_awake.h"
#include "app/setup/system_driver.h"
#include "app/stack/update_stack.h"
#include "app/window/window_resources.h"
#include "app/window/xrc_panel.h"
#include "engine/image_check.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "transfer/image_transfer.h"
#include "port/port_usb_event.h"
#include "usb/device_info.h"
#include "usb/driver/driver.h"
#include "usb/factory.h"
#include "usb/result.h"
#include "usb/usb_event.h"

namespace {

// Static event table entries for the USB layer's own event classes.
using UsbEventFunction = void (wxEvtHandler::*)(Brom::USB::CEvent&);
using PortEventExFunction = void (wxEvtHandler::*)(Brom::Port::CPortUSBEventEx&);

} // namespace

#define LUMO_EVT_USB_RESULT(func)                                                                  \
    wx__DECLARE_EVT0(Brom::USB::EVT_USB_RESULT, wxEVENT_HANDLER_CAST(UsbEventFunction, func))
#define LUMO_EVT_PORT_USB_ACCESS_DENIED(func)                                                      \
    wx__DECLARE_EVT0(Brom::Port::EVT_PORT_USB_ACCESS_DENIED,                                       \
                     wxEVENT_HANDLER_CAST(PortEventExFunction, func))

// clang-format off
wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdateButton)
    EVT_CLOSE(CImageTransferFrame::OnCloseWindow)
    EVT_TIMER(CImageTransferFrame::kDriverWatchTimerId, CImageTransferFrame::OnDriverWatch)
    EVT_TIMER(CImageTransferFrame::kProgressTimerId, CImageTransferFrame::OnProgressTimer)
    LUMO_EVT_USB_RESULT(CImageTransferFrame::OnUsbResult)
    LUMO_EVT_PORT_USB_ACCESS_DENIED(CImageTransferFrame::OnDeviceInUse)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

// The build label's text colour: the panel's colour made darker, each
// channel computed on 8 bits (#b31515 gives #630505).
wxColour BuildLabelColour(const wxColour& background)
{
    return wxColour(static_cast<unsigned char>(background.Red() - 80),
                    static_cast<unsigned char>(background.Green() - 16),
                    static_cast<unsigned char>(background.Blue() - 16), wxALPHA_OPAQUE);
}

// The control named `name` inside `panel`, if it is one of type T.
template <typename T> T* FindControl(wxWindow* panel, const char* name)
{
    return dynamic_cast<T*>(panel->FindWindow(name));
}

} // namespace

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size, std::span<const uint8_t> image,
                                         const std::string& traceFile)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    // Layout: the panel and the controls the window talks to.
    LoadLayout();

    // Figures of a running update below the gauge.
    CreateProgressLine();

    // The tool's build number in the top-left corner.
    CreateBuildLabel();
    m_buildLabel->SetLabel(wxString::Format("b%d", kToolBuildNumber));

    // The panel fills the window; the window takes the panel's size.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    if (m_panel)
        sizer->Add(m_panel, 1, 0, 0);
    SetIcons(ProgramIcons());
    SetSizerAndFit(sizer);

    // ---- USB and engine wiring -------------------------------------------
    // The USB stream factory, the USB port and the update engine, in that
    // order. The destructor deletes them in reverse order first thing.
    wxString startError;
    const bool started = CreateUsbObjects(traceFile, startError);
    if (!started)
        ShowMessage(startError);

    // The embedded OS image and its start-up check.
    if (TakeImage(image) && CheckImage()) {
        // A transport or a trace that did not start keeps its error in
        // view: the user asked for neither to fail silently.
        if (started) {
            ShowStatus(wxString::Format("Please connect your %s to the USB port.", CUpdateEngine::kModelName));
            m_driverWatch.Start(2000);
        }
        CentreOnScreen(wxBOTH);
    }
}

CImageTransferFrame::~CImageTransferFrame()
{
    m_driverWatch.Stop();
    if (m_lastCause.empty())
        m_lastCause = "interrupted"; // the window went before the update ended
    EndAttempt("failed", 1, m_lastError.empty() ? "the window was closed before the update ended" : m_lastError);
    if (CUpdateEngine* engine = m_stack.Engine())
        engine->RemoveObserver(*this);
    m_stack.Stop();
}

void CImageTransferFrame::OnUpdateEnded(const SUpdateEnd& end)
{
    m_lastCause = end.Succeeded() ? std::string() : UpdateCauseName(end.cause);
}

void CImageTransferFrame::EndAttempt(const char* result, int exitCode, const std::string& error)
{
    if (!m_history || !m_history->IsOpen())
        return;
    SRunOutcome outcome;
    outcome.result = result;
    outcome.exitCode = exitCode;
    outcome.error = error;
    if (outcome.result != "done")
        outcome.code = m_lastCause;
    CUpdateHistory::SInstrument instrument;
    const Brom::USB::CUSBDeviceInfo* device =
        m_stack.Port() && m_stack.Port()->IsOpen() ? m_stack.Port()->GetDevice() : nullptr;
    if (device) {
        instrument.serialNumber = device->serialNumber;
        instrument.port = device->location;
        if (device->osKind == 0 && device->osVersion != 0xFFFF && device->osBuild != 0xFFFF)
            instrument.osVersion = SRunVersion{device->osVersion, device->osBuild};
    }
    m_history->End(outcome, instrument);
}

bool CImageTransferFrame::CreateUsbObjects(const std::string& traceFile, wxString& error)
{
    std::string text;
    if (!m_stack.StartUsb(this, CUpdateStack::SChoice{}, text)) {
        error = text;
        return false;
    }
    // Before the engine exists nothing has been sent: the trace holds the
    // whole conversation.
    const bool traced = traceFile.empty() || m_stack.StartTrace(traceFile, text);
    if (!traced)
        error = text;
    m_stack.CreateEngine(*this).AddObserver(*this);
    return traced;
}

void CImageTransferFrame::LoadLayout()
{
    RegisterWindowResources();

    m_panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    if (!m_panel)
        return; // reported by the layout loader; the window stays empty
    // The layout names the panel's class only as text; this use of the class
    // also keeps it, and its registration, in the program.
    if (!m_panel->IsKindOf(wxCLASSINFO(myXRCPanel)))
        wxLogTrace("lumo.window", "ID_PANEL was not created as myXRCPanel");

    m_versionText = FindControl<wxStaticText>(m_panel, "ID_OS_STATIC_TEXT");
    m_statusText = FindControl<wxStaticText>(m_panel, "ID_STATIC_TEXT");
    m_updateButton = FindControl<wxButton>(m_panel, "ID_UPDATE_BUTTON");
    m_gauge = FindControl<wxGauge>(m_panel, "ID_PROGRESS_BAR");
    if (m_updateButton) {
        m_updateButton->Disable();
        // Enter presses it (once it is enabled).
        m_updateButton->SetDefault();
    }
    if (m_statusText)
        ReserveStatusLines();
}

void CImageTransferFrame::ReserveStatusLines()
{
    // The status line keeps the layout's width; texts that do not fit wrap
    // onto a second line (GTK's fonts are wider than the ones the layout's
    // pixel sizes were made for), so the line is two lines high.
    m_statusWidth = m_statusText->GetSize().GetWidth();
    const wxString initial = m_statusText->GetLabel();
    m_statusText->SetLabel("M\nM");
    const int twoLines = m_statusText->GetBestSize().GetHeight();
    m_statusText->SetMinSize(wxSize(m_statusWidth, twoLines));
    m_statusText->SetLabel(initial);
    m_statusText->Wrap(m_statusWidth);
}

void CImageTransferFrame::CreateProgressLine()
{
    m_progressTimer.SetOwner(this, kProgressTimerId);
    if (!m_panel || !m_panel->GetSizer())
        return;
    // One line, as wide as the gauge; empty until an update runs.
    const int width = m_gauge ? m_gauge->GetSize().GetWidth() : wxDefaultCoord;
    m_progressLine = new wxStaticText(m_panel, XRCID("ID_PROGRESS_LINE"), " ", wxDefaultPosition, wxSize(width, -1),
                                      wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE, "ID_PROGRESS_LINE");
    m_progressLine->SetMinSize(wxSize(width, m_progressLine->GetBestSize().GetHeight()));
    m_progressLine->SetLabel(wxString());
    m_panel->GetSizer()->Add(m_progressLine, 0, wxALIGN_CENTRE_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 5);
}

void CImageTransferFrame::SetProgressLine(const wxString& text)
{
    if (m_progressLine && m_progressLine->GetLabelText() != text)
        m_progressLine->SetLabelText(text);
}

void CImageTransferFrame::UpdateProgressLine()
{
    const CUpdateEngine* engine = m_stack.Engine();
    if (!engine || m_done)
        return;
    const auto now = std::chrono::steady_clock::now();
    switch (engine->GetState()) {
    case CUpdateEngine::kRebootToUpdate:
    case CUpdateEngine::kAwaitUpdateMode:
    case CUpdateEngine::kRebootToOs:
    case CUpdateEngine::kAwaitNewOs: {
        if (!m_restarting) {
            m_restarting = true;
            m_restartStart = now;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - m_restartStart);
        SetProgressLine(wxString::Format("Waiting for the instrument to restart: %d s", static_cast<int>(waited.count())));
        return;
    }
    case CUpdateEngine::kTransferring: {
        m_restarting = false;
        const CITProtocol* transfer = engine->GetTransfer();
        if (!transfer || transfer->DataSize() == 0 ||
            (transfer->GetState() != CITProtocol::AwaitXfrData && transfer->GetState() != CITProtocol::AwaitXfrEnd)) {
            SetProgressLine(wxString());
            return;
        }
        const uint32_t sent = transfer->BytesAcknowledged();
        const uint32_t total = transfer->DataSize();
        if (!m_dataStarted) {
            m_dataStarted = true;
            m_dataStart = now;
            m_dataStartBytes = sent;
        }
        wxString text = wxString::Format("%d%%  %s of %s", m_gauge ? m_gauge->GetValue() : 0,
                                         wxString(CHeadlessProgress::FormatBytes(sent)),
                                         wxString(CHeadlessProgress::FormatBytes(total)));
        // The time left at the rate since the data began.
        const double elapsed = std::chrono::duration<double>(now - m_dataStart).count();
        if (sent > m_dataStartBytes && elapsed > 0.0) {
            const double rate = (sent - m_dataStartBytes) / elapsed;
            const std::chrono::duration<double> left((total - std::min(sent, total)) / rate + 0.5);
            text += wxString("  " +
                             CHeadlessProgress::FormatDuration(
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)) +
                             " left");
        }
        SetProgressLine(text);
        return;
    }
    case CUpdateEngine::kIdle:
    case CUpdateEngine::kError:
    case CUpdateEngine::kAwaitBootVersion:
    case CUpdateEngine::kAwaitOsVersion:
    case CUpdateEngine::kAwaitVersion:
    case CUpdateEngine::kAwaitProtocol:
    case CUpdateEngine::kCreatingTransfer:
        m_restarting = false;
        if (!engine->IsBusy())
            m_dataStarted = false;
        SetProgressLine(wxString());
        return;
    }
}

void CImageTransferFrame::OnProgressTimer(wxTimerEvent& WXUNUSED(event))
{
    UpdateProgressLine();
    if (!IsUpdateBusy())
        m_progressTimer.Stop();
}

void CImageTransferFrame::CreateBuildLabel()
{
    if (m_panel)
        m_buildLabel = FindControl<wxStaticText>(m_panel, "ID_APP_BUILD_STATIC_TEXT");
    if (m_buildLabel)
        return; // the layout's own label keeps its colours

    const wxColour background = m_panel ? m_panel->GetBackgroundColour() : GetBackgroundColour();
    // The window's own child, in no sizer: created after the panel, it lies
    // above the panel's top-left corner.
    m_buildLabel = new wxStaticText(this, wxID_ANY, "b666", wxPoint(4, 4), wxDefaultSize, 0,
                                    "staticText");
    m_buildLabel->SetBackgroundColour(background);
    m_buildLabel->SetForegroundColour(BuildLabelColour(background));
}

bool CImageTransferFrame::TakeImage(std::span<const uint8_t> image)
{
    if (!image.data()) {
        ShowStatus(kFindResourceError);
        return false;
    }
    if (image.empty()) {
        ShowStatus(kLoadResourceError);
        return false;
    }
    if (image.size() > std::numeric_limits<uint32_t>::max()) {
        ShowStatus(kLockResourceError);
        return false;
    }
    m_imageBytes = image.data();
    m_imageSize = static_cast<uint32_t>(image.size());
    return true;
}

bool CImageTransferFrame::CheckImage()
{
    // The engine's check also keeps the image's version and build for the
    // final comparison. Without an engine the same check still shows the
    // image's version.
    if (CUpdateEngine* engine = m_stack.Engine())
        return engine->LoadOsImage(m_imageBytes, m_imageSize);
    SImageVersion version;
    return ::CheckImage(m_imageBytes, m_imageSize, *this, version);
}

void CImageTransferFrame::StartUpdate()
{
    // The result is not used: the engine reports failures itself and
    // enables the button again when an instrument is ready.
    if (CUpdateEngine* engine = m_stack.Engine())
        (void)engine->StartUpdate(m_imageBytes, m_imageSize);
}

bool CImageTransferFrame::IsUpdateBusy() const
{
    // A failed transfer tells the engine, which then leaves its busy states.
    return m_stack.Engine() && m_stack.Engine()->IsBusy();
}

void CImageTransferFrame::SetPercent(int percent)
{
    // wx asserts on a value outside the gauge's range.
    if (m_gauge)
        m_gauge->SetValue(std::clamp(percent, 0, m_gauge->GetRange()));
    UpdateProgressLine();
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    ShowStatus(text);
}

void CImageTransferFrame::ShowStatus(const wxString& text)
{
    if (!m_statusText)
        return;
    if (text.StartsWith("ERROR"))
        m_lastError = text.ToStdString();
    // Shown as it is: an '&' in the text is no mnemonic.
    m_statusText->SetLabelText(text);
    m_statusText->Wrap(m_statusWidth);
    m_panel->Layout();
}

void CImageTransferFrame::OnDriverWatch(wxTimerEvent&)
{
    const auto driver = Brom::USB::Driver::Current();
    if (!m_statusText || !driver)
        return;
    const wxString connect = wxString::Format("Please connect your %s to the USB port.", CUpdateEngine::kModelName);
    const wxString missing = CUpdateStack::DriverMissingText();
    const wxString shown = m_statusText->GetLabelText();
    if (shown != connect && shown != missing)
        return; // the engine's own news stays
    const wxString wanted = InstrumentsWithoutDriver(*driver).empty() ? connect : missing;
    if (wanted != shown)
        ShowStatus(wanted);
}

void CImageTransferFrame::ShowVersion(const wxString& text)
{
    if (m_versionText)
        m_versionText->SetLabelText(text);
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    if (!m_updateButton)
        return;
    if (m_done && !enable) {
        m_done = false;
        m_updateButton->SetLabel("Send");
        // The instrument that was updated is gone: what it has installed
        // says nothing about the next one.
        SetProgressLine(wxString());
    }
    m_updateButton->Enable(enable);
    // Ready again while an attempt is open: that attempt failed.
    if (enable && !IsUpdateBusy())
        EndAttempt("failed", 1, m_lastError.empty() ? "the update stopped" : m_lastError);
}

void CImageTransferFrame::UpdateFinished()
{
    EndAttempt("done", 0, std::string());
    AllowSleep(true);
    if (m_updateButton) {
        m_updateButton->SetLabel("Done");
        m_updateButton->Enable();
    }
    m_done = true;
    m_progressTimer.Stop();
    // The engine has just seen the instrument report the image's version
    // and build: the OS now installed.
    if (const CUpdateEngine* engine = m_stack.Engine())
        SetProgressLine(wxString::Format("Now installed: OS v%u.%02u, build %u", unsigned{engine->ImageVersion()} / 100u,
                                         unsigned{engine->ImageVersion()} % 100u, unsigned{engine->ImageBuild()}));
}

void CImageTransferFrame::OnUpdateButton(wxCommandEvent& WXUNUSED(event))
{
    if (m_done) {
        Destroy();
        return;
    }
    if (m_updateButton)
        m_updateButton->Disable();
    AllowSleep(false);
    m_lastError.clear();
    m_lastCause.clear();
    m_dataStarted = false;
    m_restarting = false;
    StartUpdate();
    m_progressTimer.Start(kProgressLineMs);
    if (m_history && IsUpdateBusy()) {
        CUpdateHistory::SInstrument before;
        if (const Brom::USB::CUSBDeviceInfo* device = m_stack.Port() ? m_stack.Port()->GetDevice() : nullptr) {
            before.serialNumber = device->serialNumber;
            before.port = device->location;
        }
        const CUpdateEngine* engine = m_stack.Engine();
        if (engine->InstrumentOsVersion() != CUpdateEngine::kUnknownVersion &&
            engine->InstrumentOsBuild() != CUpdateEngine::kUnknownVersion)
            before.osVersion = SRunVersion{engine->InstrumentOsVersion(), engine->InstrumentOsBuild()};
        m_history->Begin(before);
    }
}

void CImageTransferFrame::OnUsbResult(Brom::USB::CEvent& event)
{
    ShowMessage(wxString(event.GetText()));
}

void CImageTransferFrame::OnDeviceInUse(Brom::Port::CPortUSBEventEx& WXUNUSED(event))
{
    wxMessageDialog box(this,
                        wxString(CUpdateStack::InUseSentence() +
                                 ".\n\nPlease make sure that you have no other Lumo applications running, "
                                 "then re-connect instrument or restart this application."),
                        wxString::Format("Unable To Contact %s", CUpdateEngine::kModelName),
                        wxOK | wxICON_EXCLAMATION);
    box.ShowModal();
}

void CImageTransferFrame::OnCloseWindow(wxCloseEvent& event)
{
    if (!IsUpdateBusy()) {
        Destroy();
        return;
    }
    wxMessageDialog question(this, "Update is in progress. Are you sure you want to quit?",
                             "Lumo Update Tool", wxYES_NO);
    switch (question.ShowModal()) {
    case wxID_YES:
        Destroy();
        break;
    case wxID_NO:
        if (event.CanVeto())
            event.Veto();
        else
            Destroy();
        break;
    default:
        break;
    }
}
