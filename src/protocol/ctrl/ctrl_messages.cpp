#include "protocol/ctrl/ctrl_messages.h"

namespace Tarn::Protocol::Ctrl {

uint32_t CQryVersion::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CQryVersion::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CRpyVersion::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(value1);
    buffer.WriteU8(value2);
    buffer.WriteU16(value3);
    buffer.WriteU8(static_cast<uint8_t>(mode));
    buffer.WriteU8(static_cast<uint8_t>(value5));
    buffer.WriteU16(value6);
    buffer.WriteU16(value7);
    buffer.WriteU32(value8);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CRpyVersion::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    value1 = buffer.ReadU8();
    value2 = buffer.ReadU8();
    value3 = buffer.ReadU16();
    mode = buffer.ReadU8();
    value5 = buffer.ReadU8();
    value6 = buffer.ReadU16();
    value7 = buffer.ReadU16();
    value8 = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CQryProtocol::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CQryProtocol::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

bool CRpyProtocol::IsSupported(uint32_t number) const
{
    return number < kProtocolCount && entries[number].supported != 0;
}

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

uint32_t CRpyProtocol::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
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
    buffer.WriteBitsAt(countPos, count, 8);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CRpyProtocol::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    for (SEntry& entry : entries)
        entry.supported = 0;
    const uint32_t count = buffer.ReadU8();
    // A count that promises more pairs than the frame holds ends in a
    // refused read; the loop then stops at once.
    for (uint32_t i = 0; i < count && !buffer.Failed(); ++i) {
        const uint32_t number = buffer.ReadU8();
        const uint32_t version = buffer.ReadU8();
        if (!buffer.Failed() && number < kProtocolCount) {
            entries[number].supported = 1;
            entries[number].version = version;
        }
    }
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqReboot::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(static_cast<uint8_t>(mode & 0x7F));
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqReboot::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    mode = buffer.ReadU8();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqBoot::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU32(address);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqBoot::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    address = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CQryVersionSpec::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(static_cast<uint8_t>(selector));
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CQryVersionSpec::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    selector = buffer.ReadU8();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CRpyVersionSpec::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(static_cast<uint8_t>(selector));
    buffer.WriteU16(version);
    buffer.WriteU16(build);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CRpyVersionSpec::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    selector = buffer.ReadU8();
    version = buffer.ReadU16();
    build = buffer.ReadU16();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqSetSerial::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU32(serial);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqSetSerial::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    serial = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CAckSetSerial::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(static_cast<uint8_t>(result));
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CAckSetSerial::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    result = buffer.ReadU8();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

} // namespace Tarn::Protocol::Ctrl
