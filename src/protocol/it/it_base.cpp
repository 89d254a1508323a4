/*
 * Takes a received IT frame from its header to one typed handler call. OnMessage filters by
 * version, then the id selects a case, and Dispatch builds the matching message, has DecodeInFrame
 * fill it and passes it to the derived class's operation. A frame that fails at one of these steps
 * ends there with no handler called and no result to the caller.
 */
#include "protocol/it/it_base.h"

namespace Tarn::Protocol::IT {

using Tarn::Port::FrameHeader;

CITBase::CITBase(Tarn::Port::IPort* port, int32_t version) : CProtocolBase(port, version) {}

uint32_t CITBase::ProtocolNumber() const
{
    return kProtocolNumber;
}

// TMsg is deduced from the parameter of the handler passed in, so the type decoded and the type
// handled cannot differ. Nothing ties that type to the case label, though: a new message needs its
// id and handler paired by hand.
template <class TMsg>
void CITBase::Dispatch(CBitBuffer& buffer, const FrameHeader& header,
                       void (CITBase::*handle)(const TMsg&))
{
    // This handler becomes the message's owner, through which decoding reaches the port's trailer
    // and the protocol version.
    TMsg msg(this);
    if (DecodeInFrame(msg, "IT", TMsg::kName, buffer, header))
        (this->*handle)(msg);
}

void CITBase::OnMessage(CBitBuffer& buffer, const FrameHeader& header)
{
    // Versions 0 to 2 are understood (the lowest is 0, so only the top
    // needs a check).
    static_assert(kLowestVersion == 0);
    // This test comes before the id is looked at, so a version 3 frame is dropped even when its id
    // is known.
    if (header.version > kHighestVersion)
        return;
    switch (header.id) {
    case kQryInfo:
        return Dispatch(buffer, header, &CITBase::OnQryInfo);
    case kRpyInfo:
        return Dispatch(buffer, header, &CITBase::OnRpyInfo);
    case kReqXfrBegin:
        return Dispatch(buffer, header, &CITBase::OnReqXfrBegin);
    case kAckXfrBegin:
        return Dispatch(buffer, header, &CITBase::OnAckXfrBegin);
    case kReqXfrData:
        return Dispatch(buffer, header, &CITBase::OnReqXfrData);
    case kAckXfrData:
        return Dispatch(buffer, header, &CITBase::OnAckXfrData);
    case kReqXfrEnd:
        return Dispatch(buffer, header, &CITBase::OnReqXfrEnd);
    case kAckXfrEnd:
        return Dispatch(buffer, header, &CITBase::OnAckXfrEnd);
    case kReqErase:
        return Dispatch(buffer, header, &CITBase::OnReqErase);
    case kAckErase:
        return Dispatch(buffer, header, &CITBase::OnAckErase);
    case kReqReset:
        return Dispatch(buffer, header, &CITBase::OnReqReset);
    case kAckReset:
        return Dispatch(buffer, header, &CITBase::OnAckReset);
    case kReqChecksum:
        return Dispatch(buffer, header, &CITBase::OnReqChecksum);
    case kRpyChecksum:
        return Dispatch(buffer, header, &CITBase::OnRpyChecksum);
    case kReqMemDump:
        return Dispatch(buffer, header, &CITBase::OnReqMemDump);
    case kAckMemDump:
        return Dispatch(buffer, header, &CITBase::OnAckMemDump);
    case kReqMemWrite:
        return Dispatch(buffer, header, &CITBase::OnReqMemWrite);
    case kAckMemWrite:
        return Dispatch(buffer, header, &CITBase::OnAckMemWrite);
    case kReqUpdRefChecksum:
        return Dispatch(buffer, header, &CITBase::OnReqUpdRefChecksum);
    case kAckUpdRefChecksum:
        return Dispatch(buffer, header, &CITBase::OnAckUpdRefChecksum);
    default:
        // Ids above 19 are not IT messages: dropped without an error.
        return;
    }
}

} // namespace Tarn::Protocol::IT
