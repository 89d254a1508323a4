/*
 * Writes and reads the payloads of the UI messages, field by field in wire order, so both halves
 * of a pair must change together. Displays and texts have fixed room in the object: decoding keeps
 * what fits and moves the buffer past the rest, which leaves it at the trailer.
 */
#include "protocol/ui/ui_messages.h"

#include <algorithm>
#include <cstring>

namespace Tarn::Protocol::UI {

namespace {

// Moves past `bytes` bytes that are not kept; bytes that are not in the
// buffer fail it.
void Skip(CBitBuffer& buffer, uint64_t bytes)
{
    // Counted in 64 bits and checked before the cast: 536,870,912 bytes are 2^32 bits, which would
    // wrap to 0 in 32 bits and pass.
    if (bytes * 8 > buffer.BitsLeft()) {
        buffer.Fail();
        return;
    }
    buffer.SetPos(buffer.GetPos() + static_cast<uint32_t>(bytes * 8));
}

} // namespace

void CAckBegin::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(result);
}

void CAckBegin::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU32();
}

void CAckEnd::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(result);
}

void CAckEnd::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU32();
}

void CRpyInfo::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU32(result);
    buffer.WriteU8(static_cast<uint8_t>(count));
    const uint32_t stored = std::min(count, kMaxDisplays);
    for (uint32_t i = 0; i < stored; ++i) {
        buffer.WriteU8(static_cast<uint8_t>(displays[i].kind));
        buffer.WriteU8(static_cast<uint8_t>(displays[i].lines));
        buffer.WriteU8(static_cast<uint8_t>(displays[i].value));
    }
}

void CRpyInfo::DecodePayload(CBitBuffer& buffer)
{
    result = buffer.ReadU32();
    const uint32_t listed = buffer.ReadU8();
    count = std::min(listed, kMaxDisplays);
    for (uint32_t i = 0; i < count; ++i) {
        displays[i].kind = buffer.ReadU8();
        displays[i].lines = buffer.ReadU8();
        displays[i].value = buffer.ReadU8();
    }
    // With 10 listed, 8 are kept and 2 * 3 = 6 bytes are passed over; up to 8, nothing moves.
    Skip(buffer, uint64_t{listed - count} * 3);
}

void CReqText::SetText(std::string_view value)
{
    // At most 32, so the terminator lands at index 32 at the latest, the array's last element.
    const size_t n = std::min<size_t>(value.size(), kMaxText);
    std::memcpy(text.data(), value.data(), n);
    text[n] = '\0';
}

std::string_view CReqText::Text() const
{
    // The view points into this object and is valid only as long as it lives unchanged.
    return std::string_view(text.data(), strnlen(text.data(), kMaxText));
}

void CReqText::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(static_cast<uint8_t>(display));
    buffer.WriteU8(static_cast<uint8_t>(line));
    buffer.WriteU8(static_cast<uint8_t>(column));
    // Length and characters both come from this view, so they agree even if the text holds an
    // early zero byte.
    const std::string_view stored = Text();
    buffer.WriteU32(static_cast<uint32_t>(stored.size()));
    for (char c : stored)
        buffer.WriteU8(static_cast<uint8_t>(c));
}

void CReqText::DecodePayload(CBitBuffer& buffer)
{
    display = buffer.ReadU8();
    line = buffer.ReadU8();
    column = buffer.ReadU8();
    const uint32_t length = buffer.ReadU32();
    // Bounds the writes to the array whatever length the frame claims: of 40 characters, 32 are
    // stored and 8 skipped.
    const uint32_t kept = std::min(length, kMaxText);
    for (uint32_t i = 0; i < kept; ++i)
        text[i] = static_cast<char>(buffer.ReadU8());
    text[kept] = '\0';
    Skip(buffer, uint64_t{length} - kept);
}

void CReqProgress::EncodePayload(CBitBuffer& buffer)
{
    buffer.WriteU8(static_cast<uint8_t>(display));
    buffer.WriteU8(static_cast<uint8_t>(line));
    buffer.WriteU8(static_cast<uint8_t>(column));
    buffer.WriteU8(static_cast<uint8_t>(value));
}

// Nothing is clamped here: a handler can see a value above 100.
void CReqProgress::DecodePayload(CBitBuffer& buffer)
{
    display = buffer.ReadU8();
    line = buffer.ReadU8();
    column = buffer.ReadU8();
    value = buffer.ReadU8();
}

} // namespace Tarn::Protocol::UI
