/*
 * Builds and checks frames made of length, protocol number, version, message id, payload and CRC.
 * For sending, EncodeHeader comes first, then the payload, then EncodeTrailer, which fills in the
 * length the header left open. ReceiveFrame checks length and CRC before it trusts the protocol
 * number to pick a slot, and keeps the header in m_header, where DecodeHeader finds it.
 */
#include "port/port_usb_base.h"

#include "protocol/crc16.h"
#include "protocol/protocol_base.h"

namespace Tarn::Port {

int32_t CPortUSBBase::ReceiveFrame(CBitBuffer& buffer)
{
    const uint32_t received = buffer.GetSize() / 8;
    // Too short to hold a frame: refuse before any field is read.
    if (received < kMinFrameSize)
        return kPortBufferSizeError;

    buffer.SetPos(0);
    const uint32_t length = buffer.ReadU32();
    if (length != received)
        return kPortBufferSizeError;

    // Peeking leaves the position behind the length field, so the reads below go on with the
    // protocol number.
    const uint32_t stored = buffer.PeekBits((length - kTrailerSize) * 8, 16);
    const uint16_t computed = Crc16(buffer.GetData(), length - kTrailerSize, 0xFFFF);
    if (stored != computed)
        return kPortCrcError;

    const uint32_t protocol = buffer.ReadU32();
    if (protocol >= kSlotCount)
        return kPortUnknownProtocol;

    m_header.protocol = protocol;
    m_header.version = buffer.ReadU32();
    m_header.id = buffer.ReadU32();
    m_header.payloadLength = received - kMinFrameSize;

    const FrameHeader header = m_header;
    Slot(protocol)->OnMessage(buffer, header);
    return kPortNoError;
}

void CPortUSBBase::DecodeHeader(CProtocolBase*, CBitBuffer&, uint32_t, FrameHeader* header)
{
    if (header)
        *header = m_header;
}

void CPortUSBBase::EncodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id)
{
    // Skips the 32-bit length field, which is unknown until the payload is written.
    buffer.SetPos(32);
    buffer.WriteU32(handler->ProtocolNumber());
    buffer.WriteU32(static_cast<uint32_t>(handler->GetVersion()));
    buffer.WriteU32(id);
}

uint16_t CPortUSBBase::DecodeTrailer(CProtocolBase*, CBitBuffer& buffer)
{
    return buffer.ReadU16();
}

void CPortUSBBase::EncodeTrailer(CProtocolBase*, CBitBuffer& buffer)
{
    // A payload that did not fit has already marked the buffer failed; the
    // port's Send refuses such a buffer.
    if (buffer.Failed())
        return;
    const uint32_t n = buffer.GetPos() / 8;
    // The length goes in before the CRC is computed, because the CRC covers it. With a 4-byte
    // payload n is 16 + 4 = 20 and the field says 22.
    buffer.WriteBitsAt(0, n + kTrailerSize, 32);
    buffer.WriteU16(Crc16(buffer.GetData(), n, 0xFFFF));
}

} // namespace Tarn::Port
