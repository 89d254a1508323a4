#include "protocol/protocol_base.h"

#include "port/port_base.h"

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

CProtocolDummy& CProtocolDummy::Instance()
{
    static CProtocolDummy instance;
    return instance;
}

void CProtocolDummy::OnMessage(CBitBuffer&, const FrameHeader&) {}

} // namespace Tarn::Port
