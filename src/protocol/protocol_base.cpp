/*
 * Connects protocol handlers to their port and decodes each received message within the bounds of
 * its own frame. The event operations default to doing nothing, and the framing calls are passed
 * on with the handler itself as an argument. A null port is tolerated throughout: sending gives
 * -1, the other calls give empty or zero results or do nothing.
 */
#include "protocol/protocol_base.h"

#include <wx/log.h>

#include "protocol/msg_base.h"

namespace Tarn::Port {

void CProtocolBase::OnSent(uint32_t) {}
void CProtocolBase::OnConnect() {}
void CProtocolBase::OnDisconnect() {}
void CProtocolBase::OnError(const PortError&) {}

int32_t CProtocolBase::Send(CBitBuffer& buffer)
{
    return m_port ? m_port->Send(this, buffer) : -1;
}

void CProtocolBase::EncodeHeader(CBitBuffer& buffer, uint32_t id)
{
    if (m_port)
        m_port->EncodeHeader(this, buffer, id);
}

void CProtocolBase::EncodeTrailer(CBitBuffer& buffer)
{
    if (m_port)
        m_port->EncodeTrailer(this, buffer);
}

void CProtocolBase::DecodeHeader(CBitBuffer& buffer, uint32_t id, FrameHeader* header)
{
    if (m_port)
        m_port->DecodeHeader(this, buffer, id, header);
}

uint16_t CProtocolBase::DecodeTrailer(CBitBuffer& buffer)
{
    return m_port ? m_port->DecodeTrailer(this, buffer) : 0;
}

std::string CProtocolBase::ErrorText(const PortError& error) const
{
    return m_port ? m_port->ErrorText(error) : std::string();
}

bool CProtocolBase::DecodeInFrame(CMsgBase& msg, const char* protocolName, const char* messageName,
                                  CBitBuffer& buffer, const FrameHeader& header)
{
    const uint32_t trailerBytes = m_port ? m_port->TrailerSize() : 0;
    const uint32_t start = buffer.GetPos();
    // In bits, trailer included: start 128, 10 payload bytes and a 2-byte trailer end at 224. The
    // 64-bit sum keeps a huge payloadLength from wrapping below the buffer size.
    const uint64_t end = uint64_t{start} + (uint64_t{header.payloadLength} + trailerBytes) * 8;
    if (start % 8 != 0 || end > buffer.GetSize()) {
        wxLogTrace("lumo.protocol", "%s %s dropped: header promises %u payload bytes, %u received",
                   protocolName, messageName, header.payloadLength, (buffer.GetSize() - start) / 8);
        return false;
    }
    // A second view of the same bytes, not a copy, so decoded data pointers stay valid after it is
    // gone. Cutting it at the frame's end makes a read past that point fail even if the received
    // buffer is longer.
    CBitBuffer frame(buffer.GetData(), static_cast<uint32_t>(end));
    frame.SetPos(start);
    msg.Decode(frame);
    if (frame.Failed()) {
        wxLogTrace("lumo.protocol", "%s %s dropped: a payload of %u bytes does not hold it",
                   protocolName, messageName, header.payloadLength);
        return false;
    }
    // The caller's position moves only on success; a dropped message leaves it at the payload
    // start.
    buffer.SetPos(frame.GetPos());
    return true;
}

CProtocolDummy& CProtocolDummy::Instance()
{
    static CProtocolDummy instance;
    return instance;
}

void CProtocolDummy::OnMessage(CBitBuffer&, const FrameHeader&) {}

} // namespace Tarn::Port
