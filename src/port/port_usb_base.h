#pragma once
// The frame format used on USB. Every field big-endian:
//   offset 0   u32  frame length (whole frame, this field and the CRC included)
//          4   u32  protocol number (0..14)
//          8   u32  protocol version of the sending handler
//         12   u32  message id
//         16   ...  payload
//    len - 2   u16  CRC-16 (0x1021, init 0xFFFF) over every byte before it

#include "port/port_base.h"

namespace Tarn::Port {

class CPortUSBBase : public CPortBase {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kTrailerSize = 2;
    static constexpr uint32_t kMinFrameSize = kHeaderSize + kTrailerSize;

    /// Checks, in order: at least 18 bytes and the length field equal to
    /// the received byte count (kPortBufferSizeError), the CRC
    /// (kPortCrcError), the protocol number below 15 (kPortUnknownProtocol);
    /// then dispatches to the slot's OnMessage and returns kPortNoError.
    /// `buffer` spans exactly the received bytes, position 0.
    int32_t ReceiveFrame(CBitBuffer& buffer) override;

    uint32_t HeaderSize() const override { return kHeaderSize; }
    uint32_t TrailerSize() const override { return kTrailerSize; }
    uint32_t MaxMessageSize() const override { return 0; }

    /// Reads nothing (the header was read before dispatch); fills `header`
    /// with the header of the frame being dispatched when given.
    void DecodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id, FrameHeader* header) override;
    /// Leaves the length field for the trailer and writes protocol number,
    /// version and id.
    void EncodeHeader(CProtocolBase* handler, CBitBuffer& buffer, uint32_t id) override;
    /// Reads the 16-bit CRC field.
    uint16_t DecodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) override;
    /// Fills in the length field and appends the CRC.
    void EncodeTrailer(CProtocolBase* handler, CBitBuffer& buffer) override;

protected:
    /// The header of the frame being dispatched.
    FrameHeader m_header;
};

} // namespace Tarn::Port
