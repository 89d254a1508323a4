/*
 * Frames a payload between the owner's header and trailer calls on one buffer; this order is the
 * wire layout, and derived classes fill in only the middle step.
 */
#include "protocol/msg_base.h"

#include "protocol/protocol_base.h"

namespace Tarn::Port {

uint32_t CMsgBase::Encode(CBitBuffer& buffer)
{
    m_owner->EncodeHeader(buffer, m_id);
    EncodePayload(buffer);
    m_owner->EncodeTrailer(buffer);
    // Positions count bits, so 160 bits return 20.
    return buffer.Failed() ? 0 : buffer.GetPos() / 8;
}

uint32_t CMsgBase::Decode(CBitBuffer& buffer)
{
    m_owner->DecodeHeader(buffer, m_id, &m_decodedHeader);
    DecodePayload(buffer);
    m_decodedTrailer = m_owner->DecodeTrailer(buffer);
    return buffer.GetPos() / 8;
}

void CMsgBase::EncodePayload(CBitBuffer&) {}
void CMsgBase::DecodePayload(CBitBuffer&) {}

} // namespace Tarn::Port
