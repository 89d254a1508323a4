#include "engine/update_engine.h"

#include <algorithm>

#include <wx/app.h>

#include "engine/progress.h"
#include "engine/cab_file.h"
#include "engine/device_link.h"
#include "engine/format_version.h"
#include "engine/image_check.h"
#include "engine/update_finished.h"
#include "port/port_base.h"
#include "transfer/image_transfer.h"

using namespace Tarn::Protocol::Ctrl;

namespace {

/// Ctrl protocol number of the IT and UI protocols, and the UI version the
/// transfer sequencer speaks.
constexpr uint32_t kITProtocol = 2;
constexpr uint32_t kUIProtocol = 6;
constexpr uint32_t kUIVersion = 1;

/// Tells the application that an update completed, if it listens. The
/// console base is used rather than wxTheApp, which names the GUI class.
void NotifyUpdateFinished()
{
    if (auto* listener = dynamic_cast<IUpdateFinished*>(wxAppConsole::GetInstance()))
        listener->UpdateFinished();
}

/// The engine's cause for a failure the transfer sequencer reports.
EUpdateCause CauseOf(EITFault fault)
{
    switch (fault) {
    case EITFault::None:
    case EITFault::ProtocolBroken:
        return EUpdateCause::ProtocolBroken;
    case EITFault::Timeout:
        return EUpdateCause::Timeout;
    case EITFault::PortError:
        return EUpdateCause::PortError;
    case EITFault::Disconnected:
        return EUpdateCause::Disconnected;
    case EITFault::EraseRefused:
        return EUpdateCause::EraseRefused;
    case EITFault::BeginRefused:
        return EUpdateCause::BeginRefused;
    case EITFault::DataRefused:
        return EUpdateCause::DataRefused;
    case EITFault::ChecksumRejected:
        return EUpdateCause::ChecksumRejected;
    case EITFault::NoFlash:
        return EUpdateCause::NoFlash;
    case EITFault::MessageTooSmall:
        return EUpdateCause::MessageTooSmall;
    case EITFault::EmptyImage:
        return EUpdateCause::ImageInvalid;
    }
    return EUpdateCause::ProtocolBroken;
}

} // namespace

const char* UpdateCauseName(EUpdateCause cause)
{
    switch (cause) {
    case EUpdateCause::None:
        return "none";
    case EUpdateCause::Disconnected:
        return "disconnected";
    case EUpdateCause::Timeout:
        return "timeout";
    case EUpdateCause::PortError:
        return "port-error";
    case EUpdateCause::NoItProtocol:
        return "no-it-protocol";
    case EUpdateCause::NotInUpdateMode:
        return "not-in-update-mode";
    case EUpdateCause::VersionMismatch:
        return "version-mismatch";
    case EUpdateCause::EraseRefused:
        return "erase-refused";
    case EUpdateCause::BeginRefused:
        return "begin-refused";
    case EUpdateCause::DataRefused:
        return "data-refused";
    case EUpdateCause::ChecksumRejected:
        return "checksum-rejected";
    case EUpdateCause::NoFlash:
        return "no-flash";
    case EUpdateCause::MessageTooSmall:
        return "message-too-small";
    case EUpdateCause::ProtocolBroken:
        return "protocol-broken";
    case EUpdateCause::ImageInvalid:
        return "image-invalid";
    case EUpdateCause::NotReady:
        return "not-ready";
    }
    return "unknown";
}

CUpdateEngine::CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, const IDeviceLink& link)
    : CUpdateEngine(progress, port, &link, nullptr)
{
}

CUpdateEngine::CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, std::unique_ptr<IDeviceLink> link)
    : CUpdateEngine(progress, port, nullptr, std::move(link))
{
}

CUpdateEngine::CUpdateEngine(IProgress& progress, Tarn::Port::CPortBase& port, const IDeviceLink* link,
                             std::unique_ptr<IDeviceLink> ownedLink)
    : CCtrlBase(&port),
      m_progress(progress),
      m_port(port),
      m_ownedLink(std::move(ownedLink)),
      m_link(link ? *link : *m_ownedLink)
{
    // State 1 while registering: a stream that is already open makes the
    // port call OnConnect at once, which must not start a conversation.
    m_state = kError;
    m_port.Register(this);
    m_state = kIdle;
}

CUpdateEngine::~CUpdateEngine()
{
    m_port.Unregister(this);
    m_sendBuffer.reset();
    m_transfer.reset();
    StopTimeout();
}

bool CUpdateEngine::LoadOsImage(const uint8_t* bytes, uint32_t size)
{
    SImageVersion version{m_imageVersion, m_imageBuild};
    if (!CheckImage(bytes, size, m_progress, version))
        return false;
    m_imageVersion = version.version;
    m_imageBuild = version.build;
    return true;
}

bool CUpdateEngine::StartUpdate(const uint8_t* bytes, uint32_t size)
{
    m_imageBytes = bytes;
    m_imageSize = size;
    // A start refused while an update runs ends nothing: that update goes on.
    if (m_state == kIdle && !m_link.IsOpen())
        NotifyEnd(EUpdateCause::NotReady, wxString::Format("ERROR: No %s connected.", kModelName).ToStdString());
    if (!PrepareSession())
        return false;

    const CCabFile cab(bytes, size);
    if (!cab.IsValid()) {
        const wxString text = "ERROR: CAB-file header is invalid.";
        NotifyEnd(EUpdateCause::ImageInvalid, text.ToStdString());
        m_progress.ShowStatus(text);
        m_progress.ShowMessage(text);
        return false;
    }
    // The container table alone does not make an image safe to send: run the
    // whole start-up check again, so that a damaged image never reaches the
    // instrument, and compare the instrument with the image actually sent.
    SImageVersion version;
    const ImageFault fault = ExamineImage(bytes, size, &version);
    if (fault != ImageFault::None) {
        NotifyEnd(EUpdateCause::ImageInvalid, ImageFaultMessageText(fault).ToStdString());
        m_progress.ShowStatus(ImageFaultStatusText(fault));
        m_progress.ShowMessage(ImageFaultMessageText(fault));
        return false;
    }
    m_imageVersion = version.version;
    m_imageBuild = version.build;

    m_rebootAttempts = 0;
    CQryVersion query(this);
    SendRequest(query, kAwaitVersion, true);
    return true;
}

bool CUpdateEngine::IsBusy() const
{
    return m_state != kIdle && m_state != kError;
}

bool CUpdateEngine::PrepareSession()
{
    if (m_state != kIdle) {
        m_progress.ShowMessage("Cannot process files if not idle.");
        return false;
    }
    if (!m_link.IsOpen()) {
        m_progress.ShowMessage(wxString::Format("ERROR: No %s connected.", kModelName));
        return false;
    }
    m_transfer.reset();
    SizeSendBuffer();
    return true;
}

void CUpdateEngine::SizeSendBuffer()
{
    m_sendBufferSize = m_port.MaxMessageSize();
    m_sendBuffer = std::make_unique<uint8_t[]>(m_sendBufferSize);
}

void CUpdateEngine::SendRequest(Tarn::Port::CMsgBase& msg, EState next, bool startTimer)
{
    // The state changes before the send: a send that fails at once reports
    // through OnError, which must find the new state and may leave it.
    m_state = next;
    Tarn::Port::CBitBuffer buffer(m_sendBuffer.get(), m_sendBufferSize * 8);
    msg.Encode(buffer);
    if (Send(buffer) < 0)
        return;
    if (startTimer)
        StartTimeout(kReplyTimeoutMs);
}

void CUpdateEngine::EnterError()
{
    StopTimeout();
    m_state = kError;
    m_errorWithoutInstrument = !m_link.IsOpen();
}

void CUpdateEngine::Fail(EUpdateCause cause, const wxString& text)
{
    const bool ended = m_state == kError;
    EnterError();
    if (!ended)
        NotifyEnd(cause, text.ToStdString());
    if (!text.empty())
        m_progress.ShowMessage(text);
}

void CUpdateEngine::AddObserver(IUpdateObserver& observer)
{
    if (std::find(m_observers.begin(), m_observers.end(), &observer) == m_observers.end())
        m_observers.push_back(&observer);
}

void CUpdateEngine::RemoveObserver(IUpdateObserver& observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), &observer), m_observers.end());
}

void CUpdateEngine::EnterPhase(EUpdatePhase phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    // A copy: an observer may remove itself while it is told.
    const std::vector<IUpdateObserver*> observers = m_observers;
    for (IUpdateObserver* observer : observers)
        observer->OnUpdatePhase(phase);
}

void CUpdateEngine::NotifyEnd(EUpdateCause cause, const std::string& text)
{
    SUpdateEnd end;
    end.cause = cause;
    end.text = text;
    end.phase = m_phase;
    end.instrumentConnected = m_link.IsOpen();
    const std::vector<IUpdateObserver*> observers = m_observers;
    for (IUpdateObserver* observer : observers)
        observer->OnUpdateEnded(end);
}

wxString CUpdateEngine::ProductName() const
{
    const std::optional<SDeviceIdentity> device = m_link.GetIdentity();
    return device ? wxString(device->productName) : wxString();
}

// ---- port notifications -------------------------------------------------

void CUpdateEngine::OnConnect()
{
    const std::optional<SDeviceIdentity> device = m_link.GetIdentity();
    m_connectionNamed = device.has_value();
    m_connectionName = device ? wxString(device->productName) : wxString();
    const SDeviceIdentity identity = device.value_or(SDeviceIdentity{});
    Connected(identity.osVersion, identity.osBuild);
}

void CUpdateEngine::OnDisconnect()
{
    Disconnected();
}

void CUpdateEngine::OnError(const Tarn::Port::PortError& error)
{
    // An instrument that leaves the bus on purpose (rebooting) or while
    // nothing runs makes its pipes fail; that is no error of the update.
    const bool quietState = m_state == kIdle || m_state == kError || m_state == kRebootToUpdate ||
                            m_state == kRebootToOs;
    if (quietState && (error.code == kErrorBulkRead || error.code == kErrorInterruptRead))
        return;
    // A pipe that fails because the instrument is gone is its leaving.
    Fail(Brom::Port::IsDeviceGoneError(error.code, error.detail) ? EUpdateCause::Disconnected
                                                                 : EUpdateCause::PortError,
         wxString::Format("CtrlProtocol::OnError %d (%s)", static_cast<int>(error.code),
                                                  wxString(ErrorText(error))));
}

void CUpdateEngine::Connected(uint16_t version, uint16_t build)
{
    switch (m_state) {
    case kIdle:
        if (PrepareSession()) {
            EnterPhase(EUpdatePhase::Connecting);
            CQryVersionSpec query(this);
            query.selector = kSelectorOS;
            SendRequest(query, kAwaitOsVersion, true);
        }
        return;
    case kAwaitUpdateMode: {
        // The update-mode software may take other message sizes than the
        // OS did: everything from here on is sized by what it reports.
        SizeSendBuffer();
        CQryVersion query(this);
        SendRequest(query, kAwaitVersion, true);
        return;
    }
    case kAwaitNewOs:
        if (version == m_imageVersion && build == m_imageBuild) {
            m_progress.ShowMessage("Update completed successfully.");
            m_state = kIdle;
            NotifyEnd(EUpdateCause::None, "Update completed successfully.");
            NotifyUpdateFinished();
        } else {
            Fail(EUpdateCause::VersionMismatch,
                 wxString::Format("ERROR: Update seems to have failed. %s has version %d, build %d", ProductName(),
                                  static_cast<int>(version), static_cast<int>(build)));
        }
        return;
    case kError:
        // An error that happened while no instrument was connected (it could
        // not be opened, or it went away) has no closing to wait for: this
        // opening starts afresh instead of being ignored.
        if (m_errorWithoutInstrument) {
            m_state = kIdle;
            Connected(version, build);
        }
        return;
    case kAwaitBootVersion:
    case kAwaitOsVersion:
    case kAwaitVersion:
    case kRebootToUpdate:
    case kAwaitProtocol:
    case kCreatingTransfer:
    case kTransferring:
    case kRebootToOs:
        // It left and came back without the closing being told.
        Fail(EUpdateCause::Disconnected, wxString());
        return;
    }
}

void CUpdateEngine::Disconnected()
{
    switch (m_state) {
    case kIdle:
        EnterPhase(EUpdatePhase::Waiting);
        if (m_connectionNamed)
            m_progress.ShowMessage(wxString::Format("%s disconnected.", m_connectionName));
        else
            m_progress.ShowMessage(wxString::Format("Please connect your %s to the USB port.", kModelName));
        m_progress.EnableUpdate(false);
        return;
    case kError:
        m_state = kIdle;
        EnterPhase(EUpdatePhase::Waiting);
        return;
    case kRebootToUpdate:
        m_progress.ShowMessage("Rebooting to update mode...");
        m_state = kAwaitUpdateMode;
        return;
    case kRebootToOs:
        m_progress.ShowMessage("Waiting for reboot to complete...");
        m_state = kAwaitNewOs;
        return;
    case kAwaitBootVersion:
    case kAwaitOsVersion:
    case kAwaitVersion:
    case kAwaitUpdateMode:
    case kAwaitProtocol:
    case kCreatingTransfer:
    case kTransferring:
    case kAwaitNewOs:
        Fail(EUpdateCause::Disconnected, m_connectionNamed
                                             ? wxString::Format("ERROR: Lost contact with %s.", m_connectionName)
                                             : wxString("ERROR: Lost contact with instrument"));
        return;
    }
}

// ---- Ctrl replies -------------------------------------------------------

void CUpdateEngine::OnRpyVersionSpec(const CRpyVersionSpec& msg)
{
    StopTimeout();
    switch (m_state) {
    case kAwaitOsVersion: {
        if (msg.selector == kSelectorNoVersion) {
            m_progress.ShowStatus("Connected, but unable to get OS version and build.");
            m_osVersion = kUnknownVersion;
            m_osBuild = kUnknownVersion;
        } else {
            m_osVersion = msg.version;
            m_osBuild = msg.build;
        }
        CQryVersionSpec query(this);
        query.selector = kSelectorBoot;
        SendRequest(query, kAwaitBootVersion, true);
        return;
    }
    case kAwaitBootVersion:
        if (msg.selector == kSelectorNoVersion)
            m_progress.ShowStatus("Connected, but unable to get boot version and build.");
        m_state = kIdle;
        EnterPhase(EUpdatePhase::Ready);
        m_progress.EnableUpdate(true);
        if (m_osVersion != kUnknownVersion && m_osBuild != kUnknownVersion)
            m_progress.ShowStatus(wxString::Format("Your current OS is %s.", FormatVersion(m_osVersion, m_osBuild)));
        return;
    case kIdle:
    case kError:
    case kAwaitVersion:
    case kAwaitUpdateMode:
    case kRebootToUpdate:
    case kAwaitProtocol:
    case kCreatingTransfer:
    case kTransferring:
    case kRebootToOs:
    case kAwaitNewOs:
        return;
    }
}

void CUpdateEngine::OnRpyVersion(const CRpyVersion& msg)
{
    StopTimeout();
    if (m_state != kAwaitVersion) {
        Fail(EUpdateCause::ProtocolBroken,
             wxString::Format("Unexpected CRpyVersion message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (msg.mode == kModeUpdate) {
        CQryProtocol query(this);
        SendRequest(query, kAwaitProtocol, true);
        return;
    }
    if (m_rebootAttempts != 0) {
        Fail(EUpdateCause::NotInUpdateMode, "ERROR: Synth is still not in update mode after reboot.");
        return;
    }
    // No reply comes: the instrument leaves the bus, and the stream's closing
    // moves on.
    CReqReboot reboot(this);
    reboot.mode = kModeUpdate;
    ++m_rebootAttempts;
    EnterPhase(EUpdatePhase::RebootToUpdate);
    SendRequest(reboot, kRebootToUpdate, false);
}

void CUpdateEngine::OnRpyProtocol(const CRpyProtocol& msg)
{
    StopTimeout();
    if (m_state != kAwaitProtocol) {
        Fail(EUpdateCause::ProtocolBroken,
             wxString::Format("Unexpected CRpyProtocol message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (!msg.IsSupported(kITProtocol)) {
        Fail(EUpdateCause::NoItProtocol, "ERROR: Instrument does not support IT-protocol.");
        return;
    }
    m_useUI = msg.IsSupported(kUIProtocol) && msg.GetVersion(kUIProtocol) == kUIVersion;
    m_state = kCreatingTransfer;
    StartTransfer();
}

void CUpdateEngine::StartTransfer()
{
    m_rebootAttempts = 0;
    m_transfer.reset();
    m_transfer = std::make_unique<CITProtocol>(&m_port, *this, m_progress, m_sendBuffer.get(), m_sendBufferSize,
                                               m_useUI);
    m_port.Register(m_transfer.get());
    m_state = kTransferring;
    m_transfer->Start(m_imageBytes, m_imageSize);
}

void CUpdateEngine::ITProtocolFinished(bool success)
{
    // A transfer that failed after the engine gave up on it (contact lost,
    // a port error) has nothing left to tell.
    if (!success && m_state != kTransferring)
        return;
    if (m_state != kTransferring) {
        Fail(EUpdateCause::ProtocolBroken,
             wxString::Format("Unexpected ITProtocolFinished. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (!success) {
        // The sequencer shows its own text right after this call.
        EnterError();
        NotifyEnd(m_transfer ? CauseOf(m_transfer->Fault()) : EUpdateCause::ProtocolBroken,
                  m_transfer ? m_transfer->FailureText().ToStdString() : std::string());
        return;
    }
    m_progress.ShowMessage("Restarting...");
    CReqReboot reboot(this);
    reboot.mode = kModeNormal;
    SendRequest(reboot, kRebootToOs, false);
    // The phase begins once the reboot is on its way: whoever stops at its
    // news leaves an instrument that restarts into the new OS by itself.
    if (m_state == kRebootToOs)
        EnterPhase(EUpdatePhase::RebootToOs);
}

void CUpdateEngine::ITStageEntered(EITStage stage)
{
    switch (stage) {
    case EITStage::Erasing:
        EnterPhase(EUpdatePhase::Erasing);
        return;
    case EITStage::Writing:
        EnterPhase(EUpdatePhase::Writing);
        return;
    }
}

void CUpdateEngine::ITBytesAcknowledged(uint32_t acknowledged, uint32_t total)
{
    const std::vector<IUpdateObserver*> observers = m_observers;
    for (IUpdateObserver* observer : observers)
        observer->OnUpdateBytes(acknowledged, total);
}

void CUpdateEngine::OnTimeout()
{
    Fail(EUpdateCause::Timeout, "ERROR: Timeout: No reply from synth");
}

// ---- requests of the host's own kind: never sent to the host ------------

void CUpdateEngine::OnReqSetSerial(const CReqSetSerial&) {}
void CUpdateEngine::OnQryVersionSpec(const CQryVersionSpec&) {}
void CUpdateEngine::OnReqBoot(const CReqBoot&) {}
void CUpdateEngine::OnReqReboot(const CReqReboot&) {}
void CUpdateEngine::OnQryProtocol(const CQryProtocol&) {}
void CUpdateEngine::OnQryVersion(const CQryVersion&) {}
void CUpdateEngine::OnAckSetSerial(const CAckSetSerial&) {}
