#include <gtest/gtest.h>

#include <vector>

#include "protocol/sum16.h"

namespace {

struct SSumCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t initial;
    uint16_t expected;
};

TEST(Sum16, TableOfSums_WrapModulo65536)
{
    const SSumCase cases[] = {
        {"empty keeps initial", {}, 0x1234, 0x1234},
        {"two 0xFF", {0xFF, 0xFF}, 0, 0x01FE},
        {"300 times 0xFF wraps", std::vector<uint8_t>(300, 0xFF), 0, 0x2AD4},
        {"initial wraps", {0x01}, 0xFFFF, 0x0000},
        {"bytes are unsigned", {0x80, 0x80}, 0, 0x0100},
        {"adds to initial", {0x10, 0x20}, 0x1234, 0x1264},
    };
    for (const SSumCase& c : cases)
        EXPECT_EQ(Sum16(c.bytes.data(), c.bytes.size(), c.initial), c.expected) << c.name;
}

TEST(Sum16, NullDataWithZeroLength_ReturnsInitial)
{
    EXPECT_EQ(Sum16(nullptr, 0, 0xBEEF), 0xBEEF);
}

TEST(Sum16, ChainedCalls_EqualOneCall)
{
    // The image transfer sums chunk by chunk; the result must not depend on
    // where the chunks are cut.
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint16_t whole = Sum16(bytes.data(), bytes.size(), 0);
    const uint16_t first = Sum16(bytes.data(), 333, 0);
    EXPECT_EQ(Sum16(bytes.data() + 333, bytes.size() - 333, first), whole);
}

TEST(ChecksumMatches, ComparesLow16BitsOfComplement)
{
    // 143 * 0xFF + 0xE1 = 0x8F52; its complement is 0x70AD.
    std::vector<uint8_t> bytes(143, 0xFF);
    bytes.push_back(0xE1);
    ASSERT_EQ(Sum16(bytes.data(), bytes.size(), 0), 0x8F52);
    EXPECT_TRUE(ChecksumMatches(bytes.data(), bytes.size(), 0xFFFF70AD));
    EXPECT_TRUE(ChecksumMatches(bytes.data(), bytes.size(), 0x000070AD));
    EXPECT_TRUE(ChecksumMatches(bytes.data(), bytes.size(), 0x123470AD));
    EXPECT_FALSE(ChecksumMatches(bytes.data(), bytes.size(), 0xFFFF70AC));
    EXPECT_FALSE(ChecksumMatches(bytes.data(), bytes.size(), 0xFFFF8F52));
}

TEST(ChecksumMatches, NoBytes_MatchFFFF)
{
    EXPECT_TRUE(ChecksumMatches(nullptr, 0, 0xFFFF));
    EXPECT_FALSE(ChecksumMatches(nullptr, 0, 0x0000));
}

} // namespace
