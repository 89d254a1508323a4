/*
 * Turns a received Ctrl frame into one call on the derived class. OnMessage filters by version and
 * picks the handler operation by id; Dispatch then decodes the message and calls the operation
 * only if decoding succeeded.
 */
#include "protocol/ctrl/ctrl_base.h"

namespace Tarn::Protocol::Ctrl {

using Tarn::Port::FrameHeader;

CCtrlBase::CCtrlBase(Tarn::Port::IPort* port) : CProtocolBase(port, kProtocolVersion) {}

uint32_t CCtrlBase::ProtocolNumber() const
{
    return kProtocolNumber;
}

// TMsg is deduced from the handler's parameter, so the handler named in a case also selects the
// payload layout. The message is a local object: a handler must copy what it wants to keep.
template <class TMsg>
void CCtrlBase::Dispatch(CBitBuffer& buffer, const FrameHeader& header,
                         void (CCtrlBase::*handle)(const TMsg&))
{
    TMsg msg(this);
    if (DecodeInFrame(msg, "Ctrl", TMsg::kName, buffer, header))
        (this->*handle)(msg);
}

void CCtrlBase::OnMessage(CBitBuffer& buffer, const FrameHeader& header)
{
    // Tested before the id, because the layouts below hold for this version only.
    if (header.version != static_cast<uint32_t>(kProtocolVersion))
        return;
    switch (header.id) {
    case kQryVersion:
        return Dispatch(buffer, header, &CCtrlBase::OnQryVersion);
    case kRpyVersion:
        return Dispatch(buffer, header, &CCtrlBase::OnRpyVersion);
    case kQryProtocol:
        return Dispatch(buffer, header, &CCtrlBase::OnQryProtocol);
    case kRpyProtocol:
        return Dispatch(buffer, header, &CCtrlBase::OnRpyProtocol);
    case kReqReboot:
        return Dispatch(buffer, header, &CCtrlBase::OnReqReboot);
    case kReqBoot:
        return Dispatch(buffer, header, &CCtrlBase::OnReqBoot);
    case kQryVersionSpec:
        return Dispatch(buffer, header, &CCtrlBase::OnQryVersionSpec);
    case kRpyVersionSpec:
        return Dispatch(buffer, header, &CCtrlBase::OnRpyVersionSpec);
    case kReqSetSerial:
        return Dispatch(buffer, header, &CCtrlBase::OnReqSetSerial);
    case kAckSetSerial:
        return Dispatch(buffer, header, &CCtrlBase::OnAckSetSerial);
    default:
        // Ids above 9 are not Ctrl messages: dropped without an error.
        return;
    }
}

} // namespace Tarn::Protocol::Ctrl
