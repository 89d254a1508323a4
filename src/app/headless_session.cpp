#include "app/headless_session.h"

#include <algorithm>

#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "port/port_usb_event.h"
#include "usb/device_info.h"
#include "usb/factory.h"
#include "usb/result.h"
#include "usb/usb_event.h"
#include "usb/usb_man.h"

CHeadlessSession::CHeadlessSession(IProgress& display, std::span<const uint8_t> image, SOptions options)
    : m_display(display), m_image(image), m_options(std::move(options)), m_watch(this)
{
    Bind(wxEVT_TIMER, &CHeadlessSession::Watch, this, m_watch.GetId());
    Bind(Brom::USB::EVT_USB_RESULT, &CHeadlessSession::OnUsbResult, this);
    Bind(Brom::Port::EVT_PORT_USB_ACCESS_DENIED, &CHeadlessSession::OnAccessDenied, this);
}

CHeadlessSession::~CHeadlessSession()
{
    m_watch.Stop();
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
}

bool CHeadlessSession::Start(std::string& error)
{
    Touch();
    try {
        m_factory = std::make_unique<Brom::USB::CFactory>(this, wxID_ANY);
        Brom::USB::SDeviceFilter filter;
        filter.products = {kProductCode};
        filter.kind = 0;
        m_port = std::make_unique<Brom::Port::CPortUSB>(m_factory.get(), filter, this, false);
    } catch (const Brom::USB::XUSBException& e) {
        m_port.reset();
        m_factory.reset();
        Fail("ERROR: Unable to start USB: " + Brom::USB::ResultText(e.Result()));
        error = m_failure;
        return false;
    }
    if (!m_options.traceFile.empty()) {
        std::string reason;
        if (!m_port->SetWireTrace(m_options.traceFile, reason)) {
            Fail("ERROR: Unable to write the trace file " + m_options.traceFile + ": " + reason);
            error = m_failure;
            return false;
        }
    }
    m_engine = std::make_unique<CUpdateEngine>(*this, *m_port);
    if (!m_engine->LoadImage(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        Fail(m_lastText);
        error = m_failure;
        return false;
    }
    if (!m_port->IsOpen())
        ShowMessage(wxString::Format("Please connect your %s to the USB port.", CUpdateEngine::kModelName));
    m_watch.Start(kWatchIntervalMs);
    return true;
}

void CHeadlessSession::UpdateFinished()
{
    Succeed();
}

// ---- IProgress ----------------------------------------------------------

void CHeadlessSession::SetPercent(int percent)
{
    Touch();
    m_display.SetPercent(percent);
}

void CHeadlessSession::ShowMessage(const wxString& text)
{
    Touch();
    m_lastText = text.ToStdString();
    m_display.ShowMessage(text);
}

void CHeadlessSession::ShowStatus(const wxString& text)
{
    Touch();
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
    m_display.EnableUpdate(enable);
    if (!enable || m_updateRequested || m_outcome != EOutcome::Running)
        return;
    // The engine enables the update from inside one of its handlers: start
    // once that handler has returned.
    m_updateRequested = true;
    CallAfter(&CHeadlessSession::StartUpdate);
}

// ---- the run ------------------------------------------------------------

void CHeadlessSession::StartUpdate()
{
    if (m_outcome != EOutcome::Running || !m_engine)
        return;
    if (!m_engine->StartUpdate(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        Fail(m_lastText);
        return;
    }
    m_updateStarted = true;
}

void CHeadlessSession::Watch(wxTimerEvent&)
{
    if (m_outcome != EOutcome::Running || !m_engine)
        return;
    if (m_engine->GetState() == CUpdateEngine::kError) {
        // An instrument that another program holds ends the engine with the
        // port's error; what the user needs is who holds it.
        if (const int held = HeldSlot(); held >= 0) {
            Fail(InUseText(held));
            return;
        }
        Fail(m_lastText.empty() ? std::string("ERROR: The update stopped.") : m_lastText);
        return;
    }
    const auto quiet = std::chrono::steady_clock::now() - m_lastActivity;
    if (quiet >= m_options.quietLimit) {
        const long long seconds =
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(m_options.quietLimit).count());
        Fail(m_updateStarted || m_engine->IsBusy()
                 ? "ERROR: No progress for " + std::to_string(seconds) + " s."
                 : "ERROR: No " + std::string(CUpdateEngine::kModelName) + " ready within " +
                       std::to_string(seconds) + " s.");
    }
}

void CHeadlessSession::OnUsbResult(Brom::USB::CEvent& event)
{
    ShowMessage(wxString(event.GetText()));
}

void CHeadlessSession::OnAccessDenied(Brom::Port::CPortUSBEventEx& event)
{
    Fail(InUseText(event.GetIndex()));
}

int CHeadlessSession::HeldSlot() const
{
    if (!m_factory)
        return -1;
    const Brom::USB::CUSBMan* manager = m_factory->GetManager();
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
    if (m_factory && index >= 0) {
        if (const Brom::USB::CUSBDeviceInfo* info = m_factory->GetManager()->GetDeviceInfo(index))
            holder = info->heldBy;
    }
    return std::string("ERROR: Unable to contact the ") + CUpdateEngine::kModelName +
           " connected to the USB-port. The instrument appears to be in use by another application" +
           (holder.empty() ? std::string(".") : ": " + holder + ".");
}

void CHeadlessSession::Succeed()
{
    if (m_outcome != EOutcome::Running)
        return;
    m_outcome = EOutcome::Succeeded;
    m_watch.Stop();
    if (m_onFinished)
        m_onFinished();
}

void CHeadlessSession::Fail(const std::string& text)
{
    if (m_outcome != EOutcome::Running)
        return;
    m_outcome = EOutcome::Failed;
    m_failure = text;
    m_watch.Stop();
    if (m_onFinished)
        m_onFinished();
}
