#pragma once
// CCtrlBase: the handler base of the Ctrl protocol. It checks the version of
// every received Ctrl frame, decodes the message for its id and calls one
// handler operation per message kind. The update engine derives from it.
//
// Threads: GUI thread only (the port dispatches from GUI events).

#include "protocol/ctrl/ctrl_messages.h"
#include "protocol/protocol_base.h"

namespace Tarn::Port {
class IPort;
}

namespace Tarn::Protocol::Ctrl {

class CCtrlBase : public Tarn::Port::CProtocolBase {
public:
    /// `port` is not owned; frames go out with version 0. Registering with
    /// the port is the derived class's business.
    explicit CCtrlBase(Tarn::Port::IPort* port);

    /// Receives one Ctrl frame (buffer at the first payload byte). Frames of
    /// a version other than 0 and ids above 9 are dropped silently. A payload
    /// that does not hold its message's layout (too short, or a count that
    /// promises more than the frame holds) is dropped as well and traced
    /// (wxLogTrace mask "lumo.protocol"). Otherwise exactly one handler
    /// operation below is called with the decoded message.
    void OnMessage(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override;
    /// 7.
    uint32_t ProtocolNumber() const override;

    /// One operation per message kind; the message lives for the call only.
    virtual void OnReqSetSerial(const CReqSetSerial& msg) = 0;
    virtual void OnQryVersionSpec(const CQryVersionSpec& msg) = 0;
    virtual void OnReqBoot(const CReqBoot& msg) = 0;
    virtual void OnReqReboot(const CReqReboot& msg) = 0;
    virtual void OnQryProtocol(const CQryProtocol& msg) = 0;
    virtual void OnQryVersion(const CQryVersion& msg) = 0;
    virtual void OnAckSetSerial(const CAckSetSerial& msg) = 0;
    virtual void OnRpyVersionSpec(const CRpyVersionSpec& msg) = 0;
    virtual void OnRpyProtocol(const CRpyProtocol& msg) = 0;
    virtual void OnRpyVersion(const CRpyVersion& msg) = 0;

private:
    template <class TMsg>
    void Dispatch(CBitBuffer& buffer, const Tarn::Port::FrameHeader& header,
                  void (CCtrlBase::*handle)(const TMsg&));
};

} // namespace Tarn::Protocol::Ctrl
