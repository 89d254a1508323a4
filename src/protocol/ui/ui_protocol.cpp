#include "protocol/ui/ui_protocol.h"

#include "protocol/port_interface.h"

namespace Brom::Protocol::UI {

namespace Msg = Tarn::Protocol::UI;
using Tarn::Port::CBitBuffer;

CUIProtocol::CUIProtocol(Tarn::Port::IPort* port, IUIFinish& finish)
    : CUIBase(port), m_finish(finish), m_sendBuffer(kSendBufferSize)
{
    if (port)
        port->Register(this);
}

CUIProtocol::~CUIProtocol()
{
    // Another handler may have been filed under 6 since; leave it there.
    if (GetPort() && GetPort()->IsRegistered(this))
        GetPort()->Unregister(this);
    StopTimeout();
    // A failure report queued with CallAfter dies with the event handler.
}

int CUIProtocol::Request(Tarn::Port::CMsgBase& msg, EState awaiting)
{
    if (m_state != UIReady)
        return kRefusedState;
    CBitBuffer buffer(m_sendBuffer.data(), kSendBufferSize * 8);
    msg.Encode(buffer);
    m_state = awaiting;
    m_outstanding = true;
    if (Send(buffer) < 0) {
        // The port refused the frame. It has normally told OnError already,
        // which ended the request; a port that did not is covered here.
        if (m_outstanding) {
            m_outstanding = false;
            m_state = UIError;
            CallAfter([this, awaiting] { ReportFailure(awaiting); });
        }
        return kSent;
    }
    StartTimeout(kReplyTimeoutMs);
    return kSent;
}

int CUIProtocol::SendOnly(Tarn::Port::CMsgBase& msg)
{
    if (m_state != UIReady)
        return kRefusedState;
    CBitBuffer buffer(m_sendBuffer.data(), kSendBufferSize * 8);
    msg.Encode(buffer);
    // Not acknowledged: a failed send is the port's to report (OnError).
    Send(buffer);
    return kSent;
}

int CUIProtocol::QueryInfo()
{
    Msg::CQryInfo msg(this);
    return Request(msg, UIAwaitInfo);
}

int CUIProtocol::Begin()
{
    Msg::CReqBegin msg(this);
    return Request(msg, UIAwaitBegin);
}

int CUIProtocol::End()
{
    Msg::CReqEnd msg(this);
    return Request(msg, UIAwaitEnd);
}

int CUIProtocol::SetText(std::string_view text, uint32_t display)
{
    Msg::CReqText msg(this);
    msg.display = display;
    msg.line = 0;
    msg.column = 0;
    msg.SetText(text);
    return SendOnly(msg);
}

int CUIProtocol::SetProgress(uint32_t value, uint32_t display)
{
    Msg::CReqProgress msg(this);
    msg.display = display;
    // An index the table does not cover names a display we know nothing
    // about: its first line.
    const bool manyLines = display < Msg::kMaxDisplays && m_displays[display].lines > 1;
    msg.line = manyLines ? 1 : 0;
    msg.column = 0;
    msg.value = value;
    return SendOnly(msg);
}

int CUIProtocol::ShowText(std::string_view text)
{
    if (m_displayCount == 0)
        return kRefusedNoDisplay;
    return SetText(text, 0);
}

int CUIProtocol::ShowProgress(uint32_t value)
{
    if (m_displayCount == 0)
        return kRefusedNoDisplay;
    return SetProgress(value, 0);
}

void CUIProtocol::OnReqProgress(const Msg::CReqProgress&) {}
void CUIProtocol::OnReqText(const Msg::CReqText&) {}
void CUIProtocol::OnQryInfo(const Msg::CQryInfo&) {}
void CUIProtocol::OnReqEnd(const Msg::CReqEnd&) {}
void CUIProtocol::OnReqBegin(const Msg::CReqBegin&) {}

// True when a reply belongs to the request outstanding in state `awaiting`;
// then the request is over and its timer stops. A stray reply must not stop
// the timer of the request that is still waiting.
bool CUIProtocol::Answers(EState awaiting)
{
    if (!m_outstanding || m_state != awaiting)
        return false;
    StopTimeout();
    m_outstanding = false;
    return true;
}

void CUIProtocol::OnAckBegin(const Msg::CAckBegin& msg)
{
    if (!Answers(UIAwaitBegin))
        return;
    // A refused begin still leaves the client usable.
    m_state = UIReady;
    m_finish.AfterUIBegin(msg.result != 0);
}

void CUIProtocol::OnAckEnd(const Msg::CAckEnd& msg)
{
    if (!Answers(UIAwaitEnd))
        return;
    m_state = msg.result == 0 ? UIReady : UIError;
    m_finish.AfterUIEnd(msg.result != 0);
}

void CUIProtocol::OnRpyInfo(const Msg::CRpyInfo& msg)
{
    if (!Answers(UIAwaitInfo))
        return;
    if (msg.result != 0) {
        // Refused: the state stays UIAwaitInfo, so every later request is
        // refused; the user learns it now.
        m_finish.OnInfoRecevied(true, 0, m_displays);
        return;
    }
    m_displayCount = msg.count < Msg::kMaxDisplays ? msg.count : Msg::kMaxDisplays;
    for (uint32_t i = 0; i < m_displayCount; ++i)
        m_displays[i] = msg.displays[i];
    m_state = UIReady;
    m_finish.OnInfoRecevied(false, m_displayCount, m_displays);
}

void CUIProtocol::OnError(const Tarn::Port::PortError&)
{
    if (m_state == UIReady)
        return;
    EndConversation();
}

void CUIProtocol::OnDisconnect()
{
    EndConversation();
}

void CUIProtocol::EndConversation()
{
    const EState awaited = m_state;
    m_state = UIError;
    StopTimeout();
    if (!m_outstanding)
        return;
    m_outstanding = false;
    // Port errors and a disconnect reach every handler from inside the port
    // (often from inside some handler's own Send); the user hears of it from
    // the event loop instead, like of a reply.
    CallAfter([this, awaited] { ReportFailure(awaited); });
}

void CUIProtocol::OnTimeout()
{
    const EState awaited = m_state;
    m_state = UIError;
    if (!m_outstanding)
        return;
    m_outstanding = false;
    ReportFailure(awaited);
}

void CUIProtocol::ReportFailure(EState awaited)
{
    switch (awaited) {
    case UIAwaitInfo:
        m_finish.OnInfoRecevied(true, 0, m_displays);
        return;
    case UIAwaitBegin:
        m_finish.AfterUIBegin(true);
        return;
    case UIAwaitEnd:
        m_finish.AfterUIEnd(true);
        return;
    case UIReady:
    case UIError:
        return;
    }
}

} // namespace Brom::Protocol::UI
