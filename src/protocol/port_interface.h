#pragma once
// What a protocol handler needs of the port it is filed with: filing,
// sending, the frame format's header and trailer, the frame limit and the
// error texts. The port layer implements it (CPortBase); the protocols know
// only this interface, so they never depend on the port layer.
//
// Threads: GUI thread only, like every handler.

#include <cstdint>
#include <string>

#include "protocol/bit_buffer.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CProtocolBase;

class IPort {
public:
    /// Files `handler` under its protocol number; returns the number.
    virtual uint32_t Register(CProtocolBase* handler) = 0;
    /// Empties the handler's slot; returns the number.
    virtual uint32_t Unregister(CProtocolBase* handler) = 0;
    /// True if `handler` is filed with this port.
    virtual bool IsRegistered(const CProtocolBase* handler) const = 0;

    /// Sends the encoded frame in `buffer` (its first GetPos()/8 bytes).
    /// Returns the write sequence number, or -1 when the write failed at once
    /// (every handler's OnError has then been told).
    virtual int32_t Send(CProtocolBase* handler, CBitBuffer& buffer) = 0;
    /// Sends the encoded frame and waits for the write; returns the bytes
    /// written or -1.
    virtual int32_t SendSync(CProtocolBase* handler, CBitBuffer& buffer) = 0;

    /// Bytes of the frame format's header and trailer.
    virtual uint32_t HeaderSize() const = 0;
    virtual uint32_t TrailerSize() const = 0;
    /// The largest frame in bytes the device accepts.
    virtual uint32_t MaxMessageSize() const = 0;

    virtual void DecodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id, FrameHeader* header) = 0;
    virtual void EncodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id) = 0;
    virtual uint16_t DecodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) = 0;
    virtual void EncodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) = 0;

    /// The port's text for an error kind.
    virtual std::string ErrorText(const PortError& error) const = 0;

protected:
    ~IPort() = default;
};

} // namespace Tarn::Port
