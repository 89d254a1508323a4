/*
 * Turns a received UI frame into one typed handler call. OnMessage filters on the header's version
 * and picks the handler by id; Dispatch then builds the matching message on the stack, has
 * DecodeInFrame fill it and passes it on. Nothing is kept between frames.
 */
#include "protocol/ui/ui_base.h"

namespace Tarn::Protocol::UI {

using Tarn::Port::FrameHeader;

CUIBase::CUIBase(Tarn::Port::IPort* port) : CProtocolBase(port, kProtocolVersion) {}

uint32_t CUIBase::ProtocolNumber() const
{
    return kProtocolNumber;
}

template <class TMsg>
void CUIBase::Dispatch(CBitBuffer& buffer, const FrameHeader& header,
                       void (CUIBase::*handle)(const TMsg&))
{
    TMsg msg(this);
    // The handler may lead to the user destroying this object, so no member may be used after the
    // call.
    if (DecodeInFrame(msg, "UI", TMsg::kName, buffer, header))
        (this->*handle)(msg);
}

void CUIBase::OnMessage(CBitBuffer& buffer, const FrameHeader& header)
{
    if (header.version != static_cast<uint32_t>(kProtocolVersion))
        return;
    // Each handler's parameter type selects the message class; only the case label is matched by
    // hand.
    switch (header.id) {
    case kReqBegin:
        return Dispatch(buffer, header, &CUIBase::OnReqBegin);
    case kAckBegin:
        return Dispatch(buffer, header, &CUIBase::OnAckBegin);
    case kReqEnd:
        return Dispatch(buffer, header, &CUIBase::OnReqEnd);
    case kAckEnd:
        return Dispatch(buffer, header, &CUIBase::OnAckEnd);
    case kQryInfo:
        return Dispatch(buffer, header, &CUIBase::OnQryInfo);
    case kRpyInfo:
        return Dispatch(buffer, header, &CUIBase::OnRpyInfo);
    case kReqText:
        return Dispatch(buffer, header, &CUIBase::OnReqText);
    case kReqProgress:
        return Dispatch(buffer, header, &CUIBase::OnReqProgress);
    default:
        // Ids above 7 are not UI messages: dropped without an error.
        return;
    }
}

} // namespace Tarn::Protocol::UI
