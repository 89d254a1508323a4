#include "protocol/ui/ui_base.h"

#include <wx/log.h>

#include "port/port_base.h"

namespace Tarn::Protocol::UI {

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
        wxLogTrace(kTraceMask, "UI %s dropped: header promises %u payload bytes, %u received",
                   name, header.payloadLength, (buffer.GetSize() - start) / 8);
        return false;
    }
    CBitBuffer frame(buffer.GetData(), static_cast<uint32_t>(end));
    frame.SetPos(start);
    msg.Decode(frame);
    if (frame.Failed()) {
        wxLogTrace(kTraceMask, "UI %s dropped: a payload of %u bytes does not hold it",
                   name, header.payloadLength);
        return false;
    }
    buffer.SetPos(frame.GetPos());
    return true;
}

} // namespace

CUIBase::CUIBase(Tarn::Port::CPortBase* port) : CProtocolBase(port, kProtocolVersion) {}

uint32_t CUIBase::ProtocolNumber() const
{
    return kProtocolNumber;
}

template <class TMsg>
void CUIBase::Dispatch(CBitBuffer& buffer, const FrameHeader& header,
                       void (CUIBase::*handle)(const TMsg&))
{
    TMsg msg(this);
    const uint32_t trailer = GetPort() ? GetPort()->TrailerSize() : 0;
    if (DecodeInFrame(msg, TMsg::kName, buffer, header, trailer))
        (this->*handle)(msg);
}

void CUIBase::OnMessage(CBitBuffer& buffer, const FrameHeader& header)
{
    if (header.version != static_cast<uint32_t>(kProtocolVersion))
        return;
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
