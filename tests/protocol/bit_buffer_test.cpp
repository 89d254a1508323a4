/*
 * Checks a reader and writer of big-endian fields over memory it is given, with positions and
 * lengths counted in bits from the top bit of the first byte. Sequential calls move the position,
 * while PeekBits and WriteBitsAt take their own and leave it alone. An access that does not fit is
 * refused and sets a failure mark that lasts until the next Attach.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "protocol/bit_buffer.h"

using Tarn::Port::CBitBuffer;

namespace {

// The buffer works directly on the array, so the array must outlive it. Taking a non-const
// reference keeps temporaries out.
template <size_t N>
CBitBuffer Over(std::array<uint8_t, N>& bytes)
{
    return CBitBuffer(bytes.data(), static_cast<uint32_t>(N * 8));
}

} // namespace

TEST(BitBuffer, WriteU32_StoresBigEndianAndAdvances32)
{
    std::array<uint8_t, 4> bytes{};
    CBitBuffer b = Over(bytes);
    b.WriteU32(0x01020304);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(b.GetPos(), 32u);
    b.SetPos(0);
    EXPECT_EQ(b.ReadU32(), 0x01020304u);
    EXPECT_FALSE(b.Failed());
}

TEST(BitBuffer, ReadU16_FirstByteIsHigh)
{
    std::array<uint8_t, 2> bytes{0x12, 0x34};
    CBitBuffer b = Over(bytes);
    EXPECT_EQ(b.ReadU16(), 0x1234);
    EXPECT_EQ(b.GetPos(), 16u);
}

TEST(BitBuffer, SetPos_ReturnsPreviousAndNextWriteLandsThere)
{
    std::array<uint8_t, 12> bytes{};
    CBitBuffer b = Over(bytes);
    b.SetPos(80);
    EXPECT_EQ(b.SetPos(32), 80u);
    b.WriteU8(0xAA);
    EXPECT_EQ(bytes[4], 0xAA);
    EXPECT_EQ(bytes[3], 0x00);
    EXPECT_EQ(bytes[5], 0x00);
}

TEST(BitBuffer, ReadBits_AtAnyPositionAcrossByteBoundaries)
{
    // 0xAB 0xCD = 1010 1011 1100 1101
    struct Case { uint32_t pos, n; uint8_t expected; };
    // Position 0 is the highest bit. For {6, 5} the bits are 11 from the end of the first byte and
    // 110 from the start of the second, giving 11110, or 0x1E. Zero bits read as 0.
    const Case cases[] = {
        {0, 4, 0x0A}, {4, 4, 0x0B}, {4, 8, 0xBC}, {6, 5, 0x1E}, {0, 1, 1}, {1, 1, 0}, {15, 1, 1}, {3, 0, 0},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 2> bytes{0xAB, 0xCD};
        CBitBuffer b = Over(bytes);
        b.SetPos(c.pos);
        EXPECT_EQ(b.ReadBits(c.n), c.expected) << "pos " << c.pos << " n " << c.n;
        EXPECT_EQ(b.GetPos(), c.pos + c.n);
    }
}

TEST(BitBuffer, PeekBits_GroupsThenRemainderWithoutMoving)
{
    std::array<uint8_t, 4> bytes{0xAB, 0xCD, 0x12, 0x34};
    CBitBuffer b = Over(bytes);
    EXPECT_EQ(b.PeekBits(4, 8), 0xBCu);
    EXPECT_EQ(b.PeekBits(16, 16), 0x1234u);         // a CRC at the end of a frame
    EXPECT_EQ(b.PeekBits(0, 32), 0xABCD1234u);
    EXPECT_EQ(b.PeekBits(4, 12), 0xBCDu);
    // Sixteen bits less the 3 skipped and the 10 wanted leave 3 to shift out, and the mask keeps
    // ten: 0x179.
    EXPECT_EQ(b.PeekBits(3, 10), (0xABCDu >> 3) & 0x3FF);
    EXPECT_EQ(b.GetPos(), 0u);
    EXPECT_FALSE(b.Failed());
}

TEST(BitBuffer, WriteBits_SequentialFillsFrontToBack)
{
    std::array<uint8_t, 2> bytes{0xFF, 0xFF};
    CBitBuffer b = Over(bytes);
    b.WriteBits(0x5, 3);  // 101 then the rest of byte 0 cleared
    EXPECT_EQ(bytes[0], 0xA0);
    b.WriteBits(0x1F, 5); // ORed into the cleared bits
    EXPECT_EQ(bytes[0], 0xBF);
    b.SetPos(6);
    bytes = {0xFF, 0xFF};
    // WriteBits clears a byte only when it starts at that byte's first bit, and otherwise ORs.
    // Writing zeros over ones in mid-byte thus leaves the ones; WriteBitsAt is the call that
    // replaces them.
    b.WriteBits(0x0, 4);  // spans: byte 0 ORed (keeps ones), byte 1 replaced
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(b.GetPos(), 10u);
}

TEST(BitBuffer, WriteBitsAt_ReadModifyWriteKeepsOtherBits)
{
    std::array<uint8_t, 4> bytes{0x00, 0xA0, 0xFF, 0xFF};
    CBitBuffer b = Over(bytes);
    b.SetPos(24);
    b.WriteBitsAt(4, 0xF, 4);
    EXPECT_EQ(bytes[0], 0x0F);
    b.WriteBitsAt(12, 0xF, 4);
    EXPECT_EQ(bytes[1], 0xAF);
    b.WriteBitsAt(20, 0x00, 8); // across bytes 2 and 3
    EXPECT_EQ(bytes[2], 0xF0);
    EXPECT_EQ(bytes[3], 0x0F);
    EXPECT_EQ(b.GetPos(), 24u);
}

TEST(BitBuffer, WriteBitsAt_32BitValueAtZero)
{
    std::array<uint8_t, 4> bytes{0xDE, 0xAD, 0xBE, 0xEF};
    CBitBuffer b = Over(bytes);
    // The full width is an edge case of its own, since shifting a 32-bit value by 32 to make a
    // mask is undefined.
    b.WriteBitsAt(0, 0x12, 32);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x00, 0x00, 0x00, 0x12}));
    EXPECT_EQ(b.GetPos(), 0u);
    b.WriteBitsAt(0, 0xFFFFFFFF, 12); // masked to 12 bits, byte 1 low nibble kept
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xF0);
}

// Every access past the end is refused without touching memory outside the
// storage (the guard bytes) and marks the buffer failed for good.
TEST(BitBuffer, PastTheEnd_RefusedStickyAndNeverTouchesOutside)
{
    struct Case {
        const char* name;
        void (*op)(CBitBuffer&);
    };
    // With 24 bits of storage, position 24 is allowed and 25 is not. The huge positions catch a
    // check that adds in 32 bits: 0xFFFFFFF8 + 16 wraps to 8, which would look in range.
    const Case cases[] = {
        {"ReadU8 at end", [](CBitBuffer& b) { b.SetPos(24); (void)b.ReadU8(); }},
        {"ReadU16 straddling", [](CBitBuffer& b) { b.SetPos(16); (void)b.ReadU16(); }},
        {"ReadU32 straddling", [](CBitBuffer& b) { b.SetPos(8); (void)b.ReadU32(); }},
        {"ReadBits over 8", [](CBitBuffer& b) { (void)b.ReadBits(9); }},
        {"PeekBits past end", [](CBitBuffer& b) { (void)b.PeekBits(20, 8); }},
        {"PeekBits over 32", [](CBitBuffer& b) { (void)b.PeekBits(0, 33); }},
        {"PeekBits huge position", [](CBitBuffer& b) { (void)b.PeekBits(0xFFFFFFF8u, 16); }},
        {"WriteU8 at end", [](CBitBuffer& b) { b.SetPos(24); b.WriteU8(0x55); }},
        {"WriteU16 straddling", [](CBitBuffer& b) { b.SetPos(16); b.WriteU16(0x5555); }},
        {"WriteU32 straddling", [](CBitBuffer& b) { b.WriteU32(0x55555555); b.WriteU32(1); }},
        {"WriteBitsAt past end", [](CBitBuffer& b) { b.WriteBitsAt(16, 0x5555, 16); }},
        {"WriteBitsAt overflow", [](CBitBuffer& b) { b.WriteBitsAt(0xFFFFFFF0u, 1, 32); }},
        {"SetPos past end", [](CBitBuffer& b) { b.SetPos(25); }},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 5> memory{0xEE, 0x00, 0x00, 0x00, 0xEE}; // guards around 3 bytes
        CBitBuffer b(memory.data() + 1, 24);
        c.op(b);
        EXPECT_TRUE(b.Failed()) << c.name;
        EXPECT_EQ(memory[0], 0xEE) << c.name;
        EXPECT_EQ(memory[4], 0xEE) << c.name;
        const uint32_t pos = b.GetPos();
        // Asks for 32 bits where 24 exist, so it is refused at any position the operation left
        // behind.
        EXPECT_EQ(b.ReadU32(), 0u) << c.name; // still refused later: 3 bytes only
        EXPECT_EQ(b.GetPos(), pos) << c.name;
        EXPECT_TRUE(b.Failed()) << c.name;
    }
}

TEST(BitBuffer, RefusedRead_ReturnsZeroAndDoesNotMove)
{
    std::array<uint8_t, 3> bytes{0x11, 0x22, 0x33};
    CBitBuffer b = Over(bytes);
    EXPECT_EQ(b.ReadU16(), 0x1122);
    // Only 8 bits remain, and the result is 0 rather than a partial 0x33. A stored zero looks the
    // same, so callers must ask Failed().
    EXPECT_EQ(b.ReadU16(), 0);
    EXPECT_EQ(b.GetPos(), 16u);
    EXPECT_TRUE(b.Failed());
    b.Attach(bytes.data(), 24); // a fresh attach clears the mark
    EXPECT_FALSE(b.Failed());
}
