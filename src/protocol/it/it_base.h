#pragma once
// CITBase: the handler base of the IT protocol. It checks the version of
// every received IT frame, decodes the message for its id and calls one
// handler operation per message kind. The image-transfer sequencer derives
// from it.
//
// Threads: GUI thread only (the port dispatches from GUI events).

#include "protocol/it/it_messages.h"
#include "protocol/protocol_base.h"

namespace Tarn::Port {
class IPort;
}

namespace Tarn::Protocol::IT {

class CITBase : public Tarn::Port::CProtocolBase {
public:
    /// `port` is not owned; `version` goes into every frame this handler
    /// sends (the host speaks kProtocolVersion, 1). Registering with the port
    /// is the creator's business.
    CITBase(Tarn::Port::IPort* port, int32_t version);

    /// Receives one IT frame (buffer at the first payload byte). Frames of a
    /// version other than 0, 1 or 2 and ids above 19 are dropped silently. A
    /// payload that does not hold its message (too short, a `length` past the
    /// payload, a CRpyInfo count above 16 or past the frame) is dropped as
    /// well and traced (wxLogTrace mask "lumo.protocol"). Otherwise exactly
    /// one handler operation below is called with the decoded message; a
    /// decoded `data` pointer lies inside the received frame.
    void OnMessage(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override;
    /// 2.
    uint32_t ProtocolNumber() const override;

    /// One operation per message kind; the message lives for the call only.
    virtual void OnReqUpdRefChecksum(const CReqUpdRefChecksum& msg) = 0;
    virtual void OnReqChecksum(const CReqChecksum& msg) = 0;
    virtual void OnReqMemWrite(const CReqMemWrite& msg) = 0;
    virtual void OnReqMemDump(const CReqMemDump& msg) = 0;
    virtual void OnReqReset(const CReqReset& msg) = 0;
    virtual void OnReqErase(const CReqErase& msg) = 0;
    virtual void OnReqXfrEnd(const CReqXfrEnd& msg) = 0;
    virtual void OnReqXfrData(const CReqXfrData& msg) = 0;
    virtual void OnReqXfrBegin(const CReqXfrBegin& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnAckUpdRefChecksum(const CAckUpdRefChecksum& msg) = 0;
    virtual void OnRpyChecksum(const CRpyChecksum& msg) = 0;
    virtual void OnAckMemWrite(const CAckMemWrite& msg) = 0;
    virtual void OnAckMemDump(const CAckMemDump& msg) = 0;
    virtual void OnAckReset(const CAckReset& msg) = 0;
    virtual void OnAckErase(const CAckErase& msg) = 0;
    virtual void OnAckXfrEnd(const CAckXfrEnd& msg) = 0;
    virtual void OnAckXfrData(const CAckXfrData& msg) = 0;
    virtual void OnAckXfrBegin(const CAckXfrBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;

private:
    template <class TMsg>
    void Dispatch(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header,
                  void (CITBase::*handle)(const TMsg&));
};

} // namespace Tarn::Protocol::IT
