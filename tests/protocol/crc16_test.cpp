/*
 * Checks Crc16 against fixed values and against BitwiseCrc16, a slow reference that works one bit
 * at a time. The fixed cases cover a well-known check string, empty input, single bytes and
 * chaining, where one call's result becomes the next call's initial value. The last two tests run
 * both functions over the same bytes, first at many short lengths and starting offsets, then on
 * large buffers. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/crc16.h"

using Tarn::Port::Crc16;

TEST(Crc16, CheckValueOf123456789Is29B1)
{
    const char* text = "123456789";
    // Length 9 leaves out the terminating zero of the string, which would change the CRC.
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(text), 9, 0xFFFF), 0x29B1);
}

TEST(Crc16, ZeroBytesReturnInitialValue)
{
    // With length 0 no byte may be read, so a null pointer is a valid argument here.
    EXPECT_EQ(Crc16(nullptr, 0, 0xFFFF), 0xFFFF);
    EXPECT_EQ(Crc16(nullptr, 0, 0x1234), 0x1234);
}

TEST(Crc16, SingleBytesFromZeroAreTheTableEntries)
{
    // Byte 1 enters as 0x0100; seven shifts make it 0x8000, and the eighth pushes the top bit out
    // and leaves the polynomial 0x1021.
    struct Case { uint8_t byte; uint16_t crc; };
    for (const Case c : {Case{1, 0x1021}, Case{2, 0x2042}, Case{255, 0x1EF0}, Case{0, 0}})
        EXPECT_EQ(Crc16(&c.byte, 1, 0), c.crc) << int(c.byte);
}

TEST(Crc16, ChainingEqualsOnePass)
{
    const uint8_t data[] = {0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07};
    // Chaining works because the result has no final step applied to it: it is the running state
    // itself.
    const uint16_t first = Crc16(data, 3, 0xFFFF);
    EXPECT_EQ(Crc16(data + 3, 5, first), Crc16(data, 8, 0xFFFF));
}

namespace {

// The CRC one bit at a time, straight from the polynomial: the yardstick for
// the table-driven code.
uint16_t BitwiseCrc16(const uint8_t* data, size_t count, uint16_t crc)
{
    for (size_t i = 0; i < count; ++i) {
        // The byte joins the upper half because bits leave from the top, most significant first.
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

TEST(Crc16, MatchesBitwiseReferenceAtEveryLengthAndAlignment)
{
    // Lengths cross the 16-byte blocks and the tail; starts at every offset
    // within a word; the initial value reaches both bytes folded into a block.
    std::vector<uint8_t> bytes(300 + 16);
    // The i >> 5 term breaks the pattern's 256-byte period, so a misplaced block shows up.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 167 + 13 + (i >> 5));
    // The furthest read ends at 15 + 300 = 315, inside the 316 bytes allocated.
    for (const uint16_t initial : {uint16_t{0xFFFF}, uint16_t{0x0000}, uint16_t{0xA55A}})
        for (size_t start = 0; start < 16; ++start)
            for (size_t length = 0; length <= 300; ++length)
                ASSERT_EQ(Crc16(bytes.data() + start, static_cast<uint32_t>(length), initial),
                          BitwiseCrc16(bytes.data() + start, length, initial))
                    << "start " << start << " length " << length << " initial " << initial;
}

TEST(Crc16, MatchesBitwiseReferenceOnLargestFrames)
{
    struct Case { const char* name; size_t length; uint8_t fill; };
    const Case cases[] = {
        {"largest chunk, patterned", 49 * 1024 + 22, 0},
        {"64 KiB frame, patterned", 65536 + 22, 0},
        {"all ones, odd length", 65536 + 7, 0xFF},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.length, c.fill);
        // A fill of 0 marks the patterned cases; the 0xFF case keeps its constant bytes.
        if (c.fill == 0)
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 11));
        EXPECT_EQ(Crc16(bytes.data(), static_cast<uint32_t>(bytes.size()), 0xFFFF),
                  BitwiseCrc16(bytes.data(), bytes.size(), 0xFFFF))
            << c.name;
    }
}
