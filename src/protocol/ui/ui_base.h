#pragma once
// CUIBase: the handler base of the UI protocol. It checks the version of
// every received UI frame, decodes the message for its id and calls one
// handler operation per message kind. The UI client CUIProtocol derives
// from it.
//
// Threads: GUI thread only (the port dispatches from GUI events).

#include "protocol/protocol_base.h"
#include "protocol/ui/ui_messages.h"

namespace Tarn::Port {
class IPort;
}

namespace Tarn::Protocol::UI {

class CUIBase : public Tarn::Port::CProtocolBase {
public:
    /// `port` is not owned; frames go out with version 1. Registering with
    /// the port is the derived class's business.
    explicit CUIBase(Tarn::Port::IPort* port);

    /// Receives one UI frame (buffer at the first payload byte). Frames of a
    /// version other than 1 and ids above 7 are dropped silently. A payload
    /// that does not hold its message (too short, a text length past the
    /// payload, a display count that promises more than the frame holds) is
    /// dropped as well and traced (wxLogTrace mask "lumo.protocol").
    /// Otherwise exactly one handler operation below is called with the
    /// decoded message.
    void OnMessage(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override;
    /// 6.
    uint32_t ProtocolNumber() const override;

    /// One operation per message kind; the message lives for the call only.
    virtual void OnReqProgress(const CReqProgress& msg) = 0;
    virtual void OnReqText(const CReqText& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnReqEnd(const CReqEnd& msg) = 0;
    virtual void OnReqBegin(const CReqBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
    virtual void OnAckEnd(const CAckEnd& msg) = 0;
    virtual void OnAckBegin(const CAckBegin& msg) = 0;

private:
    template <class TMsg>
    void Dispatch(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header,
                  void (CUIBase::*handle)(const TMsg&));
};

} // namespace Tarn::Protocol::UI
