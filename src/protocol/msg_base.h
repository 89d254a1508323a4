#pragma once
// Base of every message class. A message writes and reads its own payload;
// the frame header and trailer around it are the port's, reached through the
// owning handler, so a message never knows the frame format.

#include <cstdint>

#include "protocol/bit_buffer.h"
#include "protocol/port_types.h"

namespace Tarn::Port {

class CProtocolBase;

class CMsgBase {
public:
    /// `owner` is the handler the message belongs to (not owned).
    explicit CMsgBase(CProtocolBase* owner) : m_owner(owner) {}
    virtual ~CMsgBase() = default;

    /// Writes the whole frame from byte 0; returns the frame length in bytes.
    virtual uint32_t Encode(CBitBuffer& buffer) = 0;
    /// Reads the payload of a received frame (buffer at the first payload
    /// byte) and the trailer; returns the buffer position in bytes after it.
    /// A short frame leaves buffer.Failed() set; the caller drops it.
    virtual uint32_t Decode(CBitBuffer& buffer) = 0;

protected:
    void EncodeHeader(CBitBuffer& buffer, uint32_t id);
    void EncodeTrailer(CBitBuffer& buffer);
    void DecodeHeader(CBitBuffer& buffer, uint32_t id, FrameHeader* header = nullptr);
    uint16_t DecodeTrailer(CBitBuffer& buffer);

    /// What Encode returns: the frame length in bytes, or 0 when some field
    /// did not fit the buffer.
    static uint32_t FrameLength(const CBitBuffer& buffer) { return buffer.Failed() ? 0 : buffer.GetPos() / 8; }
    /// What Decode returns: the buffer position in bytes.
    static uint32_t Consumed(const CBitBuffer& buffer) { return buffer.GetPos() / 8; }

    CProtocolBase* m_owner;
};

} // namespace Tarn::Port
