/*
 * Checks the table-free definition of the CRC against Crc16: BitwiseCrc works from the polynomial,
 * and the tests compare both over many lengths, start positions and initial values. A published
 * check value anchors the result independently of that reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/codec/crc16.h"

namespace {

using Lumo::Emulator::Crc16;

// The instrument's CRC one bit at a time, from the polynomial alone.
uint16_t BitwiseCrc(std::span<const uint8_t> bytes, uint16_t crc)
{
    for (uint8_t b : bytes) {
        // The byte enters at the top of the register, as bits are taken highest first.
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        // The bit about to be shifted out decides whether the polynomial is applied: 0x8000
        // becomes 0x1021, 0x4000 becomes 0x8000.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(InstrumentCrc, CheckValueAndEmptyInput)
{
    const std::string text = "123456789";
    EXPECT_EQ(Crc16(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0x29B1);
    // With no bytes the initial value must come back unchanged.
    EXPECT_EQ(Crc16({}, 0x1234), 0x1234);
}

TEST(InstrumentCrc, MatchesBitwiseAtEveryLengthStartAndInitial)
{
    // The 8 spare bytes make room for the furthest slice, start 7 + length 200 = 207.
    std::vector<uint8_t> bytes(200 + 8);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 89 + 3 + (i >> 4));
    for (const uint16_t initial : {uint16_t{0xFFFF}, uint16_t{0}, uint16_t{0x5AA5}})
        for (size_t start = 0; start < 8; ++start)
            for (size_t length = 0; length <= 200; ++length) {
                const auto part = std::span(bytes).subspan(start, length);
                ASSERT_EQ(Crc16(part, initial), BitwiseCrc(part, initial))
                    << "start " << start << " length " << length << " initial " << initial;
            }
}

TEST(InstrumentCrc, MatchesBitwiseOnLargestFrame)
{
    std::vector<uint8_t> bytes(65536 + 21);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 9));
    // The call relies on Crc16's default initial value, which must be 0xFFFF to match.
    EXPECT_EQ(Crc16(bytes), BitwiseCrc(bytes, 0xFFFF));
}

} // namespace
