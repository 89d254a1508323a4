#include "protocol/it/it_messages.h"

#include <algorithm>
#include <cstring>

#include "protocol/protocol_base.h"

namespace Tarn::Protocol::IT {

namespace {

// Copies `length` bytes from `data` into the buffer, or refuses the whole
// block when it does not fit (so a huge length never loops byte by byte).
void WriteData(CBitBuffer& buffer, const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return;
    const uint32_t pos = buffer.GetPos();
    if (data == nullptr || pos % 8 != 0 || uint64_t{length} * 8 > buffer.BitsLeft()) {
        buffer.Fail();
        return;
    }
    std::memmove(buffer.GetData() + pos / 8, data, length);
    buffer.SetPos(pos + length * 8);
}

// Points `data` at the next `length` bytes of the received frame and moves
// past them. A length that runs past the frame leaves `data` null and the
// buffer failed.
void ReadData(CBitBuffer& buffer, uint32_t length, const uint8_t*& data)
{
    data = nullptr;
    if (buffer.Failed())
        return;
    const uint32_t pos = buffer.GetPos();
    if (pos % 8 != 0 || uint64_t{length} * 8 > buffer.BitsLeft()) {
        buffer.Fail();
        return;
    }
    data = buffer.GetData() + pos / 8;
    buffer.SetPos(pos + length * 8);
}

} // namespace

uint32_t CAckBase::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, m_id);
    buffer.WriteU16(static_cast<uint16_t>(result));
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CAckBase::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, m_id);
    result = buffer.ReadU16();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CQryInfo::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CQryInfo::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CRpyInfo::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    for (const SMemoryList& list : lists) {
        const uint32_t count = std::min(list.count, SMemoryList::kMaxAreas);
        buffer.WriteU16(static_cast<uint16_t>(count));
        for (uint32_t i = 0; i < count; ++i) {
            buffer.WriteU32(list.areas[i].address);
            buffer.WriteU32(list.areas[i].value);
            buffer.WriteU32(list.areas[i].blockSize);
        }
    }
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CRpyInfo::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    for (SMemoryList& list : lists) {
        const uint32_t count = buffer.ReadU16();
        if (count > SMemoryList::kMaxAreas) {
            // The entries do not fit the object, and every list after this
            // one would be read from the wrong bytes.
            buffer.Fail();
            break;
        }
        list.count = count;
        for (uint32_t i = 0; i < count; ++i) {
            list.areas[i].address = buffer.ReadU32();
            list.areas[i].value = buffer.ReadU32();
            list.areas[i].blockSize = buffer.ReadU32();
        }
    }
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqXfrBegin::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqXfrBegin::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqXfrData::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqXfrData::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqXfrEnd::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(checksum);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqXfrEnd::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    checksum = buffer.ReadU16();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqErase::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(block);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqErase::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    block = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqReset::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqReset::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqChecksum::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(static_cast<uint8_t>(kind));
    buffer.WriteU8(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqChecksum::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    kind = buffer.ReadU8();
    area = buffer.ReadU8();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CRpyChecksum::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU8(value);
    buffer.WriteU32(checksum);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CRpyChecksum::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    value = buffer.ReadU8();
    checksum = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqMemDump::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqMemDump::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CAckMemDump::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(result));
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CAckMemDump::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    result = buffer.ReadU16();
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

namespace {

// The further field of CReqMemWrite exists from version 1 on.
bool HasMemWriteValue(const CProtocolBase* owner)
{
    return owner != nullptr && owner->GetVersion() >= 1;
}

} // namespace

uint32_t CReqMemWrite::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    if (HasMemWriteValue(m_owner))
        buffer.WriteU32(value);
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqMemWrite::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    if (HasMemWriteValue(m_owner))
        value = buffer.ReadU32();
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CAckMemWrite::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    buffer.WriteU16(static_cast<uint16_t>(result));
    buffer.WriteU32(value);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CAckMemWrite::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    result = buffer.ReadU16();
    value = buffer.ReadU32();
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

uint32_t CReqUpdRefChecksum::Encode(CBitBuffer& buffer)
{
    EncodeHeader(buffer, kId);
    EncodeTrailer(buffer);
    return FrameLength(buffer);
}

uint32_t CReqUpdRefChecksum::Decode(CBitBuffer& buffer)
{
    DecodeHeader(buffer, kId);
    DecodeTrailer(buffer);
    return Consumed(buffer);
}

} // namespace Tarn::Protocol::IT
