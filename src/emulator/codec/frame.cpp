/*
 * Converts between raw bytes and frame fields. Parsing settles the size before it locates the CRC,
 * and the CRC before it looks at the protocol number; encoding writes header and payload first and
 * then appends the CRC over them.
 */
#include "emulator/codec/frame.h"

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "emulator/codec/crc16.h"

namespace Lumo::Emulator {

EFrameCheck ParseFrame(std::span<const uint8_t> bytes, SFrame& frame)
{
    if (bytes.size() < kFrameOverhead)
        return EFrameCheck::TooShort;
    CByteReader reader(bytes);
    const uint32_t length = reader.ReadU32BE();
    if (length != bytes.size())
        return EFrameCheck::LengthMismatch;
    // At least 16 after the size check, so the payload length below cannot wrap; an 18-byte frame
    // has an empty payload.
    const size_t crcAt = bytes.size() - kFrameTrailerSize;
    const uint16_t carried = static_cast<uint16_t>((bytes[crcAt] << 8) | bytes[crcAt + 1]);
    if (Crc16(bytes.first(crcAt)) != carried)
        return EFrameCheck::BadCrc;
    const uint32_t protocol = reader.ReadU32BE();
    if (protocol >= kProtocolSlots)
        return EFrameCheck::BadProtocol;
    frame.protocol = protocol;
    frame.version = reader.ReadU32BE();
    frame.messageId = reader.ReadU32BE();
    frame.payload = bytes.subspan(kFrameHeaderSize, crcAt - kFrameHeaderSize);
    return EFrameCheck::Ok;
}

std::vector<uint8_t> EncodeFrame(uint32_t protocol, uint32_t version, uint32_t messageId,
                                 std::span<const uint8_t> payload)
{
    CByteWriter w;
    w.U32BE(static_cast<uint32_t>(kFrameOverhead + payload.size()))
        .U32BE(protocol)
        .U32BE(version)
        .U32BE(messageId)
        .Bytes(payload);
    // A separate statement, because the CRC needs the header and payload already in the writer.
    w.U16BE(Crc16(w.Data()));
    return w.Take();
}

} // namespace Lumo::Emulator
