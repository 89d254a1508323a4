/*
 * Writes and reads the payloads of the Ctrl messages that have one. Each decoder takes its fields
 * in the order and widths its encoder wrote them, so the two must change together. Neither reports
 * errors itself: a refused access marks the buffer failed, and the caller has to look at that mark
 * before using the fields.
 */
#include "protocol/ctrl/ctrl_messages.h"

namespace Tarn::Protocol::Ctrl {

void CRpyVersion::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(value1);
    buffer.WriteU8(value2);
    buffer.WriteU16(value3);
    buffer.WriteU8(static_cast<uint8_t>(mode));
    buffer.WriteU8(static_cast<uint8_t>(value5));
    buffer.WriteU16(value6);
    buffer.WriteU16(value7);
    buffer.WriteU32(value8);
}

void CRpyVersion::DecodePayload(CBitBuffer& buffer)
{
    // After a refused read the fields are meaningless: a 16-bit read with one byte left gives 0
    // and moves nothing, so the next 8-bit read takes that byte.
    value1 = buffer.ReadU8();
    value2 = buffer.ReadU8();
    value3 = buffer.ReadU16();
    mode = buffer.ReadU8();
    value5 = buffer.ReadU8();
    value6 = buffer.ReadU16();
    value7 = buffer.ReadU16();
    value8 = buffer.ReadU32();
}

bool CRpyProtocol::IsSupported(uint32_t number) const
{
    return number < kProtocolCount && entries[number].supported != 0;
}

// Does not look at the flag, so an unsupported protocol can still show a version from an earlier
// decode; IsSupported tells them apart.
uint32_t CRpyProtocol::GetVersion(uint32_t number) const
{
    return number < kProtocolCount ? entries[number].version : 0;
}

void CRpyProtocol::SetSupported(uint32_t number, uint32_t version)
{
    if (number >= kProtocolCount)
        return;
    entries[number].supported = 1;
    entries[number].version = version;
}

void CRpyProtocol::EncodePayload(CBitBuffer& buffer)
{
    // The count goes in front of the pairs it counts: write a placeholder,
    // then fill it in once the pairs are written.
    const uint32_t countPos = buffer.GetPos();
    buffer.WriteU8(0);
    uint32_t count = 0;
    for (uint32_t n = 0; n < kProtocolCount; ++n) {
        if (!entries[n].supported)
            continue;
        buffer.WriteU8(static_cast<uint8_t>(n));
        buffer.WriteU8(static_cast<uint8_t>(entries[n].version));
        ++count;
    }
    // Leaves the position after the last pair. Protocols 2 (version 1) and 7 (version 0) give the
    // bytes 2, 2, 1, 7, 0.
    buffer.WriteBitsAt(countPos, count, 8);
}

void CRpyProtocol::DecodePayload(CBitBuffer& buffer)
{
    for (SEntry& entry : entries)
        entry.supported = 0;
    const uint32_t count = buffer.ReadU8();
    // A count that promises more pairs than the frame holds ends in a
    // refused read; the loop then stops at once.
    for (uint32_t i = 0; i < count && !buffer.Failed(); ++i) {
        const uint32_t number = buffer.ReadU8();
        const uint32_t version = buffer.ReadU8();
        // A refused read returns 0, which would otherwise mark protocol 0 as supported. If a
        // number is repeated, its last pair sets the version.
        if (!buffer.Failed() && number < kProtocolCount) {
            entries[number].supported = 1;
            entries[number].version = version;
        }
    }
}

void CReqReboot::EncodePayload(CBitBuffer& buffer)
{
    // The top bit is dropped: 0x84 goes out as 0x04.
    buffer.WriteU8(static_cast<uint8_t>(mode & 0x7F));
}

void CReqReboot::DecodePayload(CBitBuffer& buffer)
{
    mode = buffer.ReadU8();
}

void CReqBoot::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(address);
}

void CReqBoot::DecodePayload(CBitBuffer& buffer)
{
    address = buffer.ReadU32();
}

void CQryVersionSpec::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(static_cast<uint8_t>(selector));
}

void CQryVersionSpec::DecodePayload(CBitBuffer& buffer)
{
    selector = buffer.ReadU8();
}

void CRpyVersionSpec::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(static_cast<uint8_t>(selector));
    buffer.WriteU16(version);
    buffer.WriteU16(build);
}

void CRpyVersionSpec::DecodePayload(CBitBuffer& buffer)
{
    // A short payload replaces the 0xFFFF defaults with 0, so it does not read as "no version
    // available".
    selector = buffer.ReadU8();
    version = buffer.ReadU16();
    build = buffer.ReadU16();
}

void CReqSetSerial::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(serial);
}

void CReqSetSerial::DecodePayload(CBitBuffer& buffer)
{
    serial = buffer.ReadU32();
}

void CAckSetSerial::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(static_cast<uint8_t>(result));
}

void CAckSetSerial::DecodePayload(CBitBuffer& buffer)
{
    // An empty payload also yields 0, the success value; only the failed mark tells the two apart.
    result = buffer.ReadU8();
}

} // namespace Tarn::Protocol::Ctrl
