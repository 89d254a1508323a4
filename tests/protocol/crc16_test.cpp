#include <gtest/gtest.h>

#include <cstring>

#include "protocol/crc16.h"

using Tarn::Port::Crc16;

TEST(Crc16, CheckValueOf123456789Is29B1)
{
    const char* text = "123456789";
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(text), 9, 0xFFFF), 0x29B1);
}

TEST(Crc16, ZeroBytesReturnInitialValue)
{
    EXPECT_EQ(Crc16(nullptr, 0, 0xFFFF), 0xFFFF);
    EXPECT_EQ(Crc16(nullptr, 0, 0x1234), 0x1234);
}

TEST(Crc16, SingleBytesFromZeroAreTheTableEntries)
{
    struct Case { uint8_t byte; uint16_t crc; };
    for (const Case c : {Case{1, 0x1021}, Case{2, 0x2042}, Case{255, 0x1EF0}, Case{0, 0}})
        EXPECT_EQ(Crc16(&c.byte, 1, 0), c.crc) << int(c.byte);
}

TEST(Crc16, ChainingEqualsOnePass)
{
    const uint8_t data[] = {0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07};
    const uint16_t first = Crc16(data, 3, 0xFFFF);
    EXPECT_EQ(Crc16(data + 3, 5, first), Crc16(data, 8, 0xFFFF));
}
