#pragma once
// Base of every message class. A message writes and reads only its own
// payload (EncodePayload, DecodePayload); Encode and Decode put the frame
// header and trailer around it, both the port's, reached through the owning
// handler, so a message never knows the frame format.

#include <cstdint>

#include "protocol/bit_buffer.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CProtocolBase;

class CMsgBase {
public:
    /// `owner` is the handler the message belongs to (not owned); `id` the
    /// message id written into the frame header.
    CMsgBase(CProtocolBase* owner, uint32_t id) : m_owner(owner), m_id(id) {}
    virtual ~CMsgBase() = default;

    /// Writes the whole frame from byte 0: header, payload, trailer. Returns
    /// the frame length in bytes, or 0 when some field did not fit the
    /// buffer (the buffer is then Failed()).
    uint32_t Encode(CBitBuffer& buffer);
    /// Reads the payload of a received frame (buffer at the first payload
    /// byte) and the trailer; returns the buffer position in bytes after it.
    /// A short frame leaves buffer.Failed() set; the caller drops it.
    uint32_t Decode(CBitBuffer& buffer);

    /// The message id.
    uint32_t Id() const { return m_id; }
    /// The frame header and the trailer's value (the CRC of the USB port's
    /// frames) of the last Decode.
    const FrameHeader& DecodedHeader() const { return m_decodedHeader; }
    uint16_t DecodedTrailer() const { return m_decodedTrailer; }

protected:
    /// The payload's fields in wire order. A message without payload keeps
    /// these empty defaults.
    virtual void EncodePayload(CBitBuffer& buffer);
    virtual void DecodePayload(CBitBuffer& buffer);

    CProtocolBase* m_owner;

private:
    uint32_t m_id;
    FrameHeader m_decodedHeader;
    uint16_t m_decodedTrailer = 0;
};

} // namespace Tarn::Port
