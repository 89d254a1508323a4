#pragma once
// Base of every protocol handler. A handler is filed with a port under its
// protocol number, receives every frame for that number, hears of connects,
// disconnects and errors, and sends its own frames through the port.
// Everything runs on the GUI thread.

#include <cstdint>
#include <string>

#include "protocol/bit_buffer.h"
#include "protocol/port_interface.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CMsgBase;

class CProtocolBase {
public:
    /// `port` is not owned (null only in the placeholder); `version` is
    /// written into every frame this handler sends.
    CProtocolBase(IPort* port, int32_t version) : m_version(version), m_port(port) {}
    virtual ~CProtocolBase() = default;
    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;

    /// A frame this handler sent was written (its write sequence number).
    virtual void OnSent(uint32_t sequence);
    /// A received frame for this protocol: buffer at the first payload byte.
    virtual void OnMessage(CBitBuffer& buffer, const FrameHeader& header) = 0;
    virtual void OnConnect();
    virtual void OnDisconnect();
    virtual void OnError(const PortError& error);
    /// The protocol number, 0..14: the port slot this handler is filed under.
    virtual uint32_t ProtocolNumber() const = 0;

    /// Sends the frame encoded in `buffer` (its first GetPos()/8 bytes).
    /// Returns the write sequence number, or -1 if the write failed at once
    /// (the port has then told every handler's OnError already).
    int32_t Send(CBitBuffer& buffer);

    void EncodeHeader(CBitBuffer& buffer, uint32_t id);
    void EncodeTrailer(CBitBuffer& buffer);
    void DecodeHeader(CBitBuffer& buffer, uint32_t id, FrameHeader* header);
    uint16_t DecodeTrailer(CBitBuffer& buffer);

    /// The port's text for an error; use it at once.
    std::string ErrorText(const PortError& error) const;

    int32_t GetVersion() const { return m_version; }
    IPort* GetPort() const { return m_port; }

protected:
    /// Decodes `msg` from the received frame whose payload starts at the
    /// position of `buffer`, on a view that ends exactly after the frame's
    /// trailer: a field, count or length that runs past the received payload
    /// makes the decode fail. Returns false, and writes why to the
    /// "lumo.protocol" trace, when the message must be dropped.
    bool DecodeInFrame(CMsgBase& msg, const char* protocolName, const char* messageName,
                       CBitBuffer& buffer, const FrameHeader& header);

private:
    int32_t m_version;
    IPort* m_port;
};

/// The placeholder in every port slot without a handler: drops every frame.
/// One instance for the whole run, created before any port.
class CProtocolDummy final : public CProtocolBase {
public:
    static CProtocolDummy& Instance();

    void OnMessage(CBitBuffer& buffer, const FrameHeader& header) override;
    uint32_t ProtocolNumber() const override { return 0; }

private:
    CProtocolDummy() : CProtocolBase(nullptr, 0) {}
};

} // namespace Tarn::Port
