/*
 * Turns the fields of the IT messages into payload bytes and back. The payload carries no field
 * tags, so the encoder and decoder of a class must list the same fields in the same order and
 * width. Raw byte blocks go through one pair of helpers that check the whole block before moving
 * the position. Failure is not returned from here: the buffer remembers it, and the code that
 * started the encoding or decoding tests it at the end.
 */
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
    // An empty block leaves before the null test, so a message without data may keep a null
    // pointer.
    if (length == 0)
        return;
    const uint32_t pos = buffer.GetPos();
    // The product is taken in 64 bits: in 32 bits a length of 0x20000000 would wrap to 0 and pass.
    // The position must lie on a byte boundary because the copy works on whole bytes.
    if (data == nullptr || pos % 8 != 0 || uint64_t{length} * 8 > buffer.BitsLeft()) {
        buffer.Fail();
        return;
    }
    // memmove permits the source to overlap the buffer. With pos 144 and length 100 the bytes land
    // at offset 18 and the position becomes 944.
    std::memmove(buffer.GetData() + pos / 8, data, length);
    buffer.SetPos(pos + length * 8);
}

// Points `data` at the next `length` bytes of the received frame and moves
// past them. A length that runs past the frame leaves `data` null and the
// buffer failed.
void ReadData(CBitBuffer& buffer, uint32_t length, const uint8_t*& data)
{
    // Cleared first, so a message decoded a second time does not keep a pointer into an earlier
    // frame when this read fails.
    data = nullptr;
    // The length was itself read from this buffer, so after a failure it means nothing.
    if (buffer.Failed())
        return;
    const uint32_t pos = buffer.GetPos();
    if (pos % 8 != 0 || uint64_t{length} * 8 > buffer.BitsLeft()) {
        buffer.Fail();
        return;
    }
    // A length of 0 also gets here and yields a pointer with no bytes behind it, so users must go
    // by the length, not by a null test.
    data = buffer.GetData() + pos / 8;
    buffer.SetPos(pos + length * 8);
}

} // namespace

void CAckBase::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(result));
}

void CAckBase::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU16();
}

void CRpyInfo::EncodePayload(CBitBuffer& buffer)
{
    for (const SMemoryList& list : lists) {
        const uint32_t count = std::min(list.count, SMemoryList::kMaxAreas);
        // Each list takes 2 bytes plus 12 per entry: counts 2, 0 and 1 give 6 + 36 = 42 bytes,
        // three full lists 582.
        buffer.WriteU16(static_cast<uint16_t>(count));
        for (uint32_t i = 0; i < count; ++i) {
            buffer.WriteU32(list.areas[i].address);
            buffer.WriteU32(list.areas[i].value);
            buffer.WriteU32(list.areas[i].blockSize);
        }
    }
}

void CRpyInfo::DecodePayload(CBitBuffer& buffer)
{
    for (SMemoryList& list : lists) {
        const uint32_t count = buffer.ReadU16();
        if (count > SMemoryList::kMaxAreas) {
            // The entries do not fit the object, and every list after this
            // one would be read from the wrong bytes.
            buffer.Fail();
            // This list and the later ones keep what they held before, so the object is not usable
            // once the buffer has failed.
            break;
        }
        list.count = count;
        for (uint32_t i = 0; i < count; ++i) {
            list.areas[i].address = buffer.ReadU32();
            list.areas[i].value = buffer.ReadU32();
            list.areas[i].blockSize = buffer.ReadU32();
        }
    }
}

void CReqXfrBegin::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
}

void CReqXfrBegin::DecodePayload(CBitBuffer& buffer)
{
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
}

void CReqXfrData::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
}

void CReqXfrData::DecodePayload(CBitBuffer& buffer)
{
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
}

void CReqXfrEnd::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(checksum);
}

void CReqXfrEnd::DecodePayload(CBitBuffer& buffer)
{
    checksum = buffer.ReadU16();
}

void CReqErase::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(block);
}

void CReqErase::DecodePayload(CBitBuffer& buffer)
{
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    block = buffer.ReadU32();
}

void CReqChecksum::EncodePayload(CBitBuffer& buffer)
{
    // One byte each here, unlike the 16-bit pair in the other requests: a kind of 257 would go out
    // as 1.
    buffer.WriteU8(static_cast<uint8_t>(kind));
    buffer.WriteU8(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
}

void CReqChecksum::DecodePayload(CBitBuffer& buffer)
{
    kind = buffer.ReadU8();
    area = buffer.ReadU8();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
}

void CRpyChecksum::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(value);
    buffer.WriteU32(checksum);
}

void CRpyChecksum::DecodePayload(CBitBuffer& buffer)
{
    value = buffer.ReadU8();
    checksum = buffer.ReadU32();
}

void CReqMemDump::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    buffer.WriteU32(length);
}

void CReqMemDump::DecodePayload(CBitBuffer& buffer)
{
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    length = buffer.ReadU32();
}

void CAckMemDump::EncodePayload(CBitBuffer& buffer)
{
    // This class does not derive from CAckBase, so it has to carry the result itself, ahead of the
    // block.
    buffer.WriteU16(static_cast<uint16_t>(result));
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
}

void CAckMemDump::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU16();
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
}

namespace {

// The further field of CReqMemWrite exists from version 1 on.
bool HasMemWriteValue(const CProtocolBase* owner)
{
    // Encoder and decoder both ask here, which keeps their layouts equal. The version is the
    // owning handler's, and without an owner the field is left out.
    return owner != nullptr && owner->GetVersion() >= 1;
}

} // namespace

void CReqMemWrite::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(kind));
    buffer.WriteU16(area);
    buffer.WriteU32(address);
    if (HasMemWriteValue(m_owner))
        buffer.WriteU32(value);
    buffer.WriteU32(length);
    WriteData(buffer, data, length);
}

void CReqMemWrite::DecodePayload(CBitBuffer& buffer)
{
    kind = buffer.ReadU16();
    area = buffer.ReadU16();
    address = buffer.ReadU32();
    if (HasMemWriteValue(m_owner))
        value = buffer.ReadU32();
    // The length sits at payload offset 12 with the optional value and at 8 without it, so a wrong
    // answer above would take other bytes for the length.
    length = buffer.ReadU32();
    ReadData(buffer, length, data);
}

void CAckMemWrite::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU16(static_cast<uint16_t>(result));
    buffer.WriteU32(value);
}

void CAckMemWrite::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU16();
    value = buffer.ReadU32();
}

} // namespace Tarn::Protocol::IT
