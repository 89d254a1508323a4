#include "protocol/ctrl/ctrl_base.h"

#include <wx/log.h>

#include "port/port_base.h"

namespace Tarn::Protocol::Ctrl {

using Tarn::Port::FrameHeader;

namespace {

constexpr const char* kTraceMask = "lumo.protocol";

// Decodes `msg` from the frame whose payload starts at the position of
// `buffer`. The decoder works on a view that ends exactly after the frame's
// trailer, so a field, a count or a length that runs past the received
// payload makes the trailer read fail. Returns false (and traces why) when
// the message must be dropped.
bool DecodeInFrame(Tarn::Port::CMsgBase& msg, const char* name, CBitBuffer& buffer,
                   const FrameHeader& header, uint32_t trailerBytes)
{
    const uint32_t start = buffer.GetPos();
    const uint64_t end = uint64_t{start} + (uint64_t{header.payloadLength} + trailerBytes) * 8;
    if (start % 8 != 0 || end > buffer.GetSize()) {
        wxLogTrace(kTraceMask, "Ctrl %s dropped: header promises %u payload bytes, %u received",
                   name, header.payloadLength, (buffer.GetSize() - start) / 8);
        return false;
    }
    CBitBuffer frame(buffer.GetData(), static_cast<uint32_t>(end));
    frame.SetPos(start);
    msg.Decode(frame);
    if (frame.Failed()) {
        wxLogTrace(kTraceMask, "Ctrl %s dropped: a payload of %u bytes does not hold it",
                   name, header.payloadLength);
        return false;
    }
    buffer.SetPos(frame.GetPos());
    return true;
}

} // namespace

CCtrlBase::CCtrlBase(Tarn::Port::CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

uint32_t CCtrlBase::ProtocolNumber() const
{
    return kProtocolNumber;
}

template <class TMsg>
void CCtrlBase::Dispatch(CBitBuffer& buffer, const FrameHeader& header,
                         void (CCtrlBase::*handle)(const TMsg&))
{
    TMsg msg(this);
    const uint32_t trailer = GetPort() ? GetPort()->TrailerSize() : 0;
    if (DecodeInFrame(msg, TMsg::kName, buffer, header, trailer))
        (this->*handle)(msg);
}

void CCtrlBase::OnMessage(CBitBuffer& buffer, const FrameHeader& header)
{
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
