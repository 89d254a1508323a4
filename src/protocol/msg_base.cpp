#include "protocol/msg_base.h"

#include "protocol/protocol_base.h"

namespace Tarn::Port {

void CMsgBase::EncodeHeader(CBitBuffer& buffer, uint32_t id)
{
    m_owner->EncodeHeader(buffer, id);
}

void CMsgBase::EncodeTrailer(CBitBuffer& buffer)
{
    m_owner->EncodeTrailer(buffer);
}

void CMsgBase::DecodeHeader(CBitBuffer& buffer, uint32_t id, FrameHeader* header)
{
    m_owner->DecodeHeader(buffer, id, header);
}

uint16_t CMsgBase::DecodeTrailer(CBitBuffer& buffer)
{
    return m_owner->DecodeTrailer(buffer);
}

} // namespace Tarn::Port
