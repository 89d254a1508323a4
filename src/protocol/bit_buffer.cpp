/*
 * Moves bit fields between integers and a caller's byte array, most significant bit first.
 * Sequential reads and writes advance the position, while PeekBits and WriteBitsAt take their own
 * bit offset and leave it alone. Fits is checked before ReadAt or WriteFieldAt touches memory, and
 * a refused call sets the failed mark, which stays until the next Attach.
 */
#include "protocol/bit_buffer.h"

#include <array>

namespace Tarn::Port {

namespace {

// lowMask[n] = (1 << n) - 1; highMask[n] = the top n bits of a byte.
constexpr std::array<uint8_t, 9> kLowMask = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
constexpr std::array<uint8_t, 9> kHighMask = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

} // namespace

void CBitBuffer::Attach(uint8_t* data, uint32_t sizeBits)
{
    m_data = data;
    // Null data gets size 0, so Fits refuses every access of one bit or more.
    m_size = data ? sizeBits : 0;
    m_pos = 0;
    m_failed = false;
}

uint32_t CBitBuffer::SetPos(uint32_t p)
{
    const uint32_t previous = m_pos;
    // Position m_size itself is allowed: it is where the cursor stands after the last bit.
    if (p > m_size)
        m_failed = true;
    else
        m_pos = p;
    return previous;
}

bool CBitBuffer::Fits(uint32_t p, uint32_t n) const
{
    // Written to avoid overflow of p + n.
    return p <= m_size && n <= m_size - p;
}

uint8_t CBitBuffer::ReadAt(uint32_t p, uint32_t n) const
{
    const uint32_t o = p % 8;
    const uint32_t k = p / 8;
    // s counts the field bits that spill into the next byte. With p = 6 and n = 4, o is 6 and s is
    // 2: two bits come from byte 0 and two from byte 1.
    const int s = static_cast<int>(o + n) - 8;
    if (s <= 0)
        return static_cast<uint8_t>((m_data[k] >> -s) & kLowMask[n]);
    // The field spans bytes k and k + 1 (both inside: Fits was checked).
    const auto spanned = static_cast<uint8_t>((m_data[k] << s) | (m_data[k + 1] >> (8 - s)));
    return static_cast<uint8_t>(spanned & kLowMask[n]);
}

uint8_t CBitBuffer::ReadBits(uint32_t n)
{
    if (n == 0)
        return 0;
    if (n > 8 || !Fits(m_pos, n)) {
        m_failed = true;
        return 0;
    }
    const uint8_t value = ReadAt(m_pos, n);
    m_pos += n;
    return value;
}

uint8_t CBitBuffer::ReadU8()
{
    return ReadBits(8);
}

uint16_t CBitBuffer::ReadU16()
{
    // Checked for the whole field, so that a refused read does not consume the first byte.
    if (!Fits(m_pos, 16)) {
        m_failed = true;
        return 0;
    }
    const uint16_t high = ReadU8();
    return static_cast<uint16_t>((high << 8) | ReadU8());
}

uint32_t CBitBuffer::ReadU32()
{
    if (!Fits(m_pos, 32)) {
        m_failed = true;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | ReadU8();
    return value;
}

uint32_t CBitBuffer::PeekBits(uint32_t p, uint32_t n)
{
    if (n == 0)
        return 0;
    if (n > 32 || !Fits(p, n)) {
        m_failed = true;
        return 0;
    }
    uint32_t result = 0;
    uint32_t remaining = n;
    while (remaining > 8) {
        result = (result << 8) | ReadAt(p, 8);
        p += 8;
        remaining -= 8;
    }
    // Here 1 to 8 bits remain, as ReadAt requires; n = 12 takes 8 bits in the loop and 4 here.
    return (result << remaining) | ReadAt(p, remaining);
}

void CBitBuffer::WriteBits(uint32_t v, uint32_t n)
{
    if (n > 8 || !Fits(m_pos, n)) {
        m_failed = true;
        return;
    }
    const uint32_t o = m_pos % 8;
    const uint32_t k = m_pos / 8;
    if (k * 8 >= m_size) // n == 0 at the very end: nothing to touch
        return;
    const int s = static_cast<int>(o + n) - 8;
    if (s <= 0) {
        m_data[k] = static_cast<uint8_t>((m_data[k] & kHighMask[o]) | (v << -s));
    } else {
        // A split field starts inside a byte (o > 0). The OR relies on the bits from o on being
        // zero, as the preceding sequential write left them.
        m_data[k] = static_cast<uint8_t>(m_data[k] | (v >> s));
        m_data[k + 1] = static_cast<uint8_t>(v << (8 - s));
    }
    m_pos += n;
}

void CBitBuffer::WriteU8(uint8_t v)
{
    WriteBits(v, 8);
}

void CBitBuffer::WriteU16(uint16_t v)
{
    if (!Fits(m_pos, 16)) {
        m_failed = true;
        return;
    }
    WriteBits(static_cast<uint8_t>(v >> 8), 8);
    WriteBits(static_cast<uint8_t>(v), 8);
}

void CBitBuffer::WriteU32(uint32_t v)
{
    if (!Fits(m_pos, 32)) {
        m_failed = true;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        WriteBits(static_cast<uint8_t>(v >> shift), 8);
}

void CBitBuffer::WriteFieldAt(uint32_t p, uint8_t value, uint32_t n)
{
    const uint32_t o = p % 8;
    const uint32_t k = p / 8;
    const int s = static_cast<int>(o + n) - 8;
    if (s <= 0) {
        // Ones mark the bits to preserve on both sides of the field: o = 2 and n = 3 give 0xC0 |
        // 0x07 = 0xC7.
        const auto keep = static_cast<uint8_t>(kHighMask[o] | (0xFFu >> (o + n)));
        m_data[k] = static_cast<uint8_t>((m_data[k] & keep) | (value << (8 - o - n)));
    } else {
        m_data[k] = static_cast<uint8_t>((m_data[k] & kHighMask[o]) | (value >> s));
        m_data[k + 1] = static_cast<uint8_t>((m_data[k + 1] & kLowMask[8 - s]) | (value << (8 - s)));
    }
}

void CBitBuffer::WriteBitsAt(uint32_t p, uint32_t v, uint32_t n)
{
    if (n == 0)
        return;
    if (n > 32 || !Fits(p, n)) {
        m_failed = true;
        return;
    }
    // A shift by 32 would be undefined, and a full-width value needs no mask.
    if (n < 32)
        v &= (1u << n) - 1;
    uint32_t remaining = n;
    while (remaining > 8) {
        WriteFieldAt(p, static_cast<uint8_t>(v >> (remaining - 8)), 8);
        p += 8;
        remaining -= 8;
    }
    WriteFieldAt(p, static_cast<uint8_t>(v & kLowMask[remaining]), remaining);
}

} // namespace Tarn::Port
