#include "transfer/image_transfer.h"

#include <algorithm>
#include <cstring>

#include <wx/utils.h>

#include "engine/progress.h"
#include "port/port_usb_codes.h"
#include "protocol/port_interface.h"
#include "protocol/sum16.h"
#include "protocol/ui/ui_protocol.h"

namespace IT = Tarn::Protocol::IT;
using Brom::Protocol::UI::CUIProtocol;
using Tarn::Port::CBitBuffer;
using Tarn::Port::PortError;

namespace {

// Window percentage while erasing: 0 up to just under 50.
int ErasePercent(uint32_t erased, uint32_t blocks)
{
    return static_cast<int>(static_cast<double>(erased) / static_cast<double>(blocks) * 50.0);
}

// Window percentage while sending: 50 up to 100 when every byte has gone out.
int TransferPercent(uint32_t sent, uint32_t total)
{
    return static_cast<int>(50.0 + 50.0 * static_cast<double>(sent) / static_cast<double>(total));
}

// The instrument's display shows 0..14 for the erase phase (30 % of the
// window's 0..49) and 65..100 for the data phase (30 plus 70 % of 50..100).
uint32_t EraseDisplayValue(int percent)
{
    return static_cast<uint32_t>(3 * percent / 10);
}

uint32_t TransferDisplayValue(int percent)
{
    return static_cast<uint32_t>(30 + 7 * percent / 10);
}

} // namespace

CITProtocol::CITProtocol(Tarn::Port::IPort* port, IITFinish& finish, IProgress& progress,
                         uint8_t* sendBuffer, uint32_t sendBufferSize, bool useUI)
    : CITBase(port, IT::kProtocolVersion),
      m_progress(progress),
      m_finish(finish),
      m_port(port),
      m_sendBuffer(sendBuffer),
      m_sendBufferSize(sendBufferSize),
      m_useUI(useUI)
{
    // A data frame is the port's header and trailer around the 4-byte length
    // field and the chunk; it must fit in one port message.
    const uint32_t frame = port->HeaderSize() + port->TrailerSize();
    const uint32_t overhead = frame + kXfrDataFieldSize;
    if (sendBufferSize > overhead)
        m_chunkSize = std::min(sendBufferSize - overhead, kMaxChunkSize);
    m_minMessageSize = std::max(overhead + 1, frame + kXfrBeginPayloadSize);
    m_chunk.resize(m_chunkSize);
}

CITProtocol::~CITProtocol()
{
    if (m_port->IsRegistered(this))
        m_port->Unregister(this);
    m_ui.reset();
    StopTimeout();
}

bool CITProtocol::Start(const uint8_t* data, uint32_t size)
{
    if (m_state != Idle)
        return false;
    m_success = false;
    m_data = data;
    m_dataSize = size;
    if (m_chunkSize == 0 || m_sendBufferSize < m_minMessageSize) {
        Fail(EITFault::MessageTooSmall, wxString::Format("ERROR: Message size of %u bytes is too small to carry update data.",
                              m_sendBufferSize));
        return false;
    }
    if (size == 0 || data == nullptr) {
        Fail(EITFault::EmptyImage, "ERROR: Update image is empty.");
        return false;
    }
    if (m_useUI) {
        m_state = StartingUI;
        m_ui.reset();
        m_ui = std::make_unique<CUIProtocol>(m_port, *this);
        // A fresh client accepts the query; should it refuse, the transfer
        // goes on without the display.
        if (m_ui->QueryInfo() != CUIProtocol::kSent && m_state == StartingUI)
            QueryInfo();
    } else {
        QueryInfo();
    }
    return m_state != Failed;
}

// --- Requests ---------------------------------------------------------------

// Encodes `msg` into the send buffer, enters `awaiting` and sends. The state
// is set before the send: a port that fails the write tells every handler's
// OnError from inside Send, and that failure must stick. Returns whether the
// request is outstanding (its reply timer running).
bool CITProtocol::SendRequest(Tarn::Port::CMsgBase& msg, EState awaiting)
{
    // A failure on the way here (a display update the port refused) has
    // ended the sequence: nothing more goes out, and the failure is not
    // reported twice.
    if (m_state == Failed)
        return false;
    CBitBuffer buffer(m_sendBuffer, m_sendBufferSize * 8);
    msg.Encode(buffer);
    m_state = awaiting;
    const int32_t sequence = Send(buffer);
    if (m_state != awaiting)
        return false;
    if (sequence < 0) {
        // The port refused without telling the handlers.
        OnError(PortError{Tarn::Port::kPortSendFailed, 0});
        return false;
    }
    StartTimeout(kReplyTimeoutMs);
    return true;
}

void CITProtocol::QueryInfo()
{
    IT::CQryInfo msg(this);
    SendRequest(msg, AwaitInfo);
}

void CITProtocol::EraseBlock()
{
    IT::CReqErase msg(this);
    msg.kind = IT::kKindFlash;
    msg.area = 0;
    msg.block = m_eraseIndex;
    SendRequest(msg, AwaitErase);
}

void CITProtocol::BeginTransfer()
{
    if (m_state == Failed)
        return;
    m_finish.ITStageEntered(EITStage::Writing);
    m_progress.ShowMessage("Sending update...");
    m_success = false;
    m_checksum = 0;
    m_remaining = m_dataSize;
    m_offset = 0;
    m_acknowledged = 0;
    IT::CReqXfrBegin msg(this);
    msg.kind = IT::kKindFlash;
    msg.area = 0;
    msg.address = m_flashAddress;
    msg.length = m_dataSize;
    SendRequest(msg, AwaitXfrBegin);
}

// Reports the bytes acknowledged so far, then sends the next chunk, or the
// closing checksum once every byte is acknowledged. Never sends an empty
// chunk.
void CITProtocol::SendNextChunk()
{
    m_acknowledged = m_dataSize - m_remaining;
    m_finish.ITBytesAcknowledged(m_acknowledged, m_dataSize);
    const int percent = TransferPercent(m_acknowledged, m_dataSize);
    m_progress.SetPercent(percent);
    ShowProgressOnDisplay(TransferDisplayValue(percent));

    if (m_remaining > 0) {
        const uint32_t n = std::min(m_chunkSize, m_remaining);
        std::memcpy(m_chunk.data(), m_data + m_offset, n);
        IT::CReqXfrData msg(this);
        msg.length = n;
        msg.data = m_chunk.data();
        m_checksum += Sum16(m_chunk.data(), n, 0);
        m_offset += n;
        m_remaining -= n;
        SendRequest(msg, AwaitXfrData);
        return;
    }
    IT::CReqXfrEnd msg(this);
    msg.checksum = static_cast<uint16_t>(m_checksum);
    SendRequest(msg, AwaitXfrEnd);
}

void CITProtocol::FinishTransfer()
{
    if (m_finished)
        return;
    m_finished = true;
    m_finish.ITProtocolFinished(m_success);
}

// Ends the sequence: nothing more is sent. A transfer that was acknowledged
// in full stays Done. The owner is told that the transfer failed, so that it
// does not wait for an end that will never come (it would stay busy, with the
// Update button disabled, until the instrument was unplugged).
void CITProtocol::Fail(EITFault fault)
{
    StopTimeout();
    if (m_state == Done)
        return;
    if (m_state != Failed)
        m_fault = fault; // the first cause stands
    m_state = Failed;
    m_success = false;
    FinishTransfer();
}

// The owner hears of the failure before its text shows, so that a listener
// of the owner knows the outcome when the text arrives.
void CITProtocol::Fail(EITFault fault, const wxString& text)
{
    if (m_state != Done && m_state != Failed)
        m_failureText = text;
    Fail(fault);
    m_progress.ShowMessage(text);
}

void CITProtocol::ShowOnDisplay(const char* text)
{
    // Not acknowledged; a refusal (busy client, no display) changes nothing.
    if (m_ui)
        m_ui->ShowText(text);
}

void CITProtocol::ShowProgressOnDisplay(uint32_t value)
{
    if (m_ui)
        m_ui->ShowProgress(value);
}

// --- IT replies -------------------------------------------------------------

void CITProtocol::OnRpyInfo(const IT::CRpyInfo& msg)
{
    StopTimeout();
    if (m_state != AwaitInfo) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected CRpyInfo message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    const IT::SMemoryList& flash = msg.lists[IT::kKindFlash];
    if (flash.count == 0) {
        Fail(EITFault::NoFlash, "ERROR: Instrument reports no flash memory to write the update to.");
        return;
    }
    const IT::SMemoryArea& area = flash.areas[0];
    if (area.blockSize == 0) {
        Fail(EITFault::NoFlash, "ERROR: Instrument reports a flash block size of 0.");
        return;
    }
    m_flashAddress = area.address;
    m_eraseBlockCount = static_cast<uint32_t>((uint64_t{m_dataSize} + area.blockSize - 1) / area.blockSize);
    m_eraseIndex = 0;
    if (m_textDisplay)
        ShowOnDisplay(kDisplayErasing);
    ShowProgressOnDisplay(0);
    if (m_state == Failed)
        return;

    // Block 0 is erased before any count comparison.
    m_finish.ITStageEntered(EITStage::Erasing);
    m_finish.ITBytesAcknowledged(0, m_dataSize);
    m_progress.ShowMessage("Freeing space for update...");
    m_progress.SetPercent(0);
    EraseBlock();
}

void CITProtocol::OnAckErase(const IT::CAckErase& msg)
{
    StopTimeout();
    if (m_state != AwaitErase) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected CAckErase message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (msg.result != 0) {
        Fail(EITFault::EraseRefused, wxString::Format("ERROR: Instrument refused to erase flash block %u.", m_eraseIndex));
        return;
    }
    ++m_eraseIndex;
    if (m_eraseIndex < m_eraseBlockCount) {
        const int percent = ErasePercent(m_eraseIndex, m_eraseBlockCount);
        m_progress.SetPercent(percent);
        ShowProgressOnDisplay(EraseDisplayValue(percent));
        EraseBlock();
        return;
    }
    m_progress.SetPercent(50);
    // Gives the instrument a moment after its last erase (blocks the GUI
    // thread for that time).
    wxMilliSleep(kEraseSettleMs);
    if (m_textDisplay)
        ShowOnDisplay(kDisplayReceiving);
    BeginTransfer();
}

void CITProtocol::OnAckXfrBegin(const IT::CAckXfrBegin& msg)
{
    StopTimeout();
    if (m_state != AwaitXfrBegin) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected CAckXfrBegin message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (msg.result != 0) {
        Fail(EITFault::BeginRefused, "ERROR: Unable to initiate data transfer.");
        return;
    }
    // As if the acknowledgement of an empty chunk had arrived: the first
    // chunk goes out.
    m_state = AwaitXfrData;
    SendNextChunk();
}

void CITProtocol::OnAckXfrData(const IT::CAckXfrData& msg)
{
    StopTimeout();
    if (m_state != AwaitXfrData) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected CAckXfrData message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (msg.result != 0) {
        Fail(EITFault::DataRefused, "ERROR: Instrument refused the update data.");
        return;
    }
    SendNextChunk();
}

void CITProtocol::OnAckXfrEnd(const IT::CAckXfrEnd& msg)
{
    StopTimeout();
    if (m_state != AwaitXfrEnd) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected CAckXfrEnd message. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (msg.result != 0) {
        Fail(EITFault::ChecksumRejected, "ERROR: Instrument rejected the checksum of the update.");
        return;
    }
    m_state = Done;
    m_success = true;
    // With the display in use, the owner hears of the end once the UI
    // session is closed (AfterUIEnd), or at once when the client refuses.
    if (m_ui && m_ui->End() == CUIProtocol::kSent)
        return;
    FinishTransfer();
}

void CITProtocol::OnAckReset(const IT::CAckReset&)
{
    // Stopping the timer here would leave the request that is really
    // outstanding without a time limit.
}

void CITProtocol::OnError(const PortError& error)
{
    // An ended sequence has said why; a later error (the pipes of an
    // instrument that has gone) must not replace that text.
    if (m_state == Done || m_state == Failed)
        return;
    // A pipe that fails because the instrument is gone is its leaving.
    const EITFault fault = Brom::Port::IsDeviceGoneError(error.code, error.detail) ? EITFault::Disconnected
                                                                                  : EITFault::PortError;
    Fail(fault, wxString::Format("CITProtocol::OnError %d (%s)", error.code, ErrorText(error).c_str()));
}

void CITProtocol::OnDisconnect()
{
    StopTimeout();
    // The owner hears of the lost contact from the port; a finish call now,
    // or later from the UI client's answer to a request the instrument took
    // with it, would only be noise. A transfer that was Done before stays so.
    m_finished = true;
    if (m_state == Done || m_state == Failed)
        return;
    m_state = Failed;
    m_fault = EITFault::Disconnected;
    m_success = false;
}

void CITProtocol::OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum&) {}
void CITProtocol::OnReqChecksum(const IT::CReqChecksum&) {}
void CITProtocol::OnReqMemWrite(const IT::CReqMemWrite&) {}
void CITProtocol::OnReqMemDump(const IT::CReqMemDump&) {}
void CITProtocol::OnReqReset(const IT::CReqReset&) {}
void CITProtocol::OnReqErase(const IT::CReqErase&) {}
void CITProtocol::OnReqXfrEnd(const IT::CReqXfrEnd&) {}
void CITProtocol::OnReqXfrData(const IT::CReqXfrData&) {}
void CITProtocol::OnReqXfrBegin(const IT::CReqXfrBegin&) {}
void CITProtocol::OnQryInfo(const IT::CQryInfo&) {}
void CITProtocol::OnAckUpdRefChecksum(const IT::CAckUpdRefChecksum&) {}
void CITProtocol::OnRpyChecksum(const IT::CRpyChecksum&) {}
void CITProtocol::OnAckMemWrite(const IT::CAckMemWrite&) {}
void CITProtocol::OnAckMemDump(const IT::CAckMemDump&) {}

// --- UI answers ---------------------------------------------------------------

void CITProtocol::OnInfoRecevied(bool, uint32_t count, const Tarn::Protocol::UI::DisplayTable& displays)
{
    const uint32_t known = std::min<uint32_t>(count, Tarn::Protocol::UI::kMaxDisplays);
    m_textDisplay = std::any_of(displays.begin(), displays.begin() + known, [](const auto& display) {
        return display.kind == Tarn::Protocol::UI::kDisplayKindText;
    });
    // After a failure the sequence has said why; an answer to a UI request
    // made before it is no news.
    if (m_state == Failed)
        return;
    if (m_state != StartingUI) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected OnInfoRecevied. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    if (m_ui->Begin() != CUIProtocol::kSent)
        AfterUIBegin(true);
}

void CITProtocol::AfterUIBegin(bool)
{
    if (m_state == Failed)
        return;
    if (m_state != StartingUI) {
        Fail(EITFault::ProtocolBroken, wxString::Format("Unexpected AfterUIBegin. State seems broken (%d).", static_cast<int>(m_state)));
        return;
    }
    QueryInfo();
}

void CITProtocol::AfterUIEnd(bool)
{
    FinishTransfer();
}

// --- Reply timer --------------------------------------------------------------

void CITProtocol::OnTimeout()
{
    switch (m_state) {
    case Done:
        // Nothing of the transfer is outstanding any more.
        return;
    case Idle:
    case Failed:
    case StartingUI:
    case AwaitInfo:
    case AwaitErase:
    case AwaitXfrBegin:
    case AwaitXfrData:
    case AwaitXfrEnd:
        m_success = false;
        Fail(EITFault::Timeout, "ERROR: Timeout: No reply from synth");
        return;
    }
}
