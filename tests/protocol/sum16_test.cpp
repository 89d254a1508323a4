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

// The sum one byte at a time: the yardstick for the word-at-a-time code.
uint16_t BytewiseSum16(const uint8_t* data, size_t length, uint16_t total)
{
    for (size_t i = 0; i < length; ++i)
        total = static_cast<uint16_t>(total + data[i]);
    return total;
}

TEST(Sum16, MatchesBytewiseReferenceAtEveryLengthAndAlignment)
{
    std::vector<uint8_t> bytes(300 + 8);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 167 + 13 + (i >> 5));
    for (const uint16_t initial : {uint16_t{0}, uint16_t{0xFFF0}})
        for (size_t start = 0; start < 8; ++start)
            for (size_t length = 0; length <= 300; ++length)
                ASSERT_EQ(Sum16(bytes.data() + start, length, initial),
                          BytewiseSum16(bytes.data() + start, length, initial))
                    << "start " << start << " length " << length << " initial " << initial;
}

TEST(Sum16, MatchesBytewiseReferenceWhereWideSumsWouldCarry)
{
    // All-0xFF bytes fill the partial sums as fast as possible: a carry from
    // one partial sum into another shows here first. Lengths sit around the
    // multiples of 1 KiB and reach the largest chunks.
    struct Case { size_t length; uint8_t fill; };
    const Case cases[] = {
        {1023, 0xFF}, {1024, 0xFF}, {1025, 0xFF}, {2048 + 3, 0xFF},
        {49 * 1024, 0xFF}, {65536 + 5, 0xFF}, {65536 + 5, 0x80}, {49 * 1024 + 1, 0x01},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.length, c.fill);
        for (size_t start : {size_t{0}, size_t{1}})
            EXPECT_EQ(Sum16(bytes.data() + start, bytes.size() - start, 0x1234),
                      BytewiseSum16(bytes.data() + start, bytes.size() - start, 0x1234))
                << "length " << c.length << " fill " << int(c.fill) << " start " << start;
    }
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
