#pragma once
// A cursor over caller-owned bytes that every message is encoded into and
// decoded from. Bits are addressed most significant first (bit 0 is the MSB
// of byte 0); multi-byte fields are big-endian.
//
// Bounds: no operation ever touches memory outside [data, data + size/8).
// A read, peek, write or move past the end is refused: reads return 0, the
// position does not move, and the buffer is marked failed. The mark is
// sticky, so a decoder checks Failed() once after a whole message.

#include <cstdint>

namespace Tarn::Port {

class CBitBuffer {
public:
    CBitBuffer() = default;
    /// Attaches storage of `sizeBits` bits; position 0.
    CBitBuffer(uint8_t* data, uint32_t sizeBits) { Attach(data, sizeBits); }

    /// Attaches storage (not owned); the position becomes 0, the failed mark clears.
    void Attach(uint8_t* data, uint32_t sizeBits);

    uint32_t GetPos() const { return m_pos; }
    /// Moves the position to bit `p` and returns the previous position.
    /// A position past the end is refused (failed mark, position kept).
    uint32_t SetPos(uint32_t p);
    uint32_t GetSize() const { return m_size; }
    uint8_t* GetData() const { return m_data; }

    /// True once any access was refused.
    bool Failed() const { return m_failed; }
    /// Marks the buffer failed: for a decoder that finds a field it cannot
    /// accept (a count larger than its table, say).
    void Fail() { m_failed = true; }
    /// Bits between the position and the end.
    uint32_t BitsLeft() const { return m_size - m_pos; }

    /// The next n bits (0..8) as an unsigned value; advances by n.
    uint8_t ReadBits(uint32_t n);
    uint8_t ReadU8();
    /// Big-endian: the first byte is the high byte.
    uint16_t ReadU16();
    uint32_t ReadU32();

    /// The n bits (0..32) starting at bit p, the first of them the most
    /// significant bit of the result. The position does not move.
    uint32_t PeekBits(uint32_t p, uint32_t n);

    /// Stores the low n bits (0..8) of v at the position and advances.
    /// Sequential: keeps the bits before the position in the first byte and
    /// clears every bit after the field in the last byte. v must fit in n bits.
    void WriteBits(uint32_t v, uint32_t n);
    void WriteU8(uint8_t v);
    void WriteU16(uint16_t v);
    void WriteU32(uint32_t v);

    /// Stores the low n bits (0..32) of v at bit p by read-modify-write;
    /// every other bit keeps its value. The position does not move.
    void WriteBitsAt(uint32_t p, uint32_t v, uint32_t n);

private:
    bool Fits(uint32_t p, uint32_t n) const;
    uint8_t ReadAt(uint32_t p, uint32_t n) const; // n in 1..8, in range
    void WriteFieldAt(uint32_t p, uint8_t value, uint32_t n); // RMW, n in 1..8

    uint32_t m_pos = 0;
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    bool m_failed = false;
};

} // namespace Tarn::Port
