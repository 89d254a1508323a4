#include "protocol/sum16.h"

#include <cstring>

namespace {

constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;

// Adds the four 16-bit lanes of `lanes`, modulo 65536.
uint16_t FoldLanes(uint64_t lanes)
{
    return static_cast<uint16_t>(lanes + (lanes >> 16) + (lanes >> 32) + (lanes >> 48));
}

} // namespace

uint16_t Sum16(const uint8_t* data, size_t length, uint16_t initial)
{
    // Eight bytes at a time: the even and odd bytes of each word are added
    // into four 16-bit lanes. A word adds at most 2 * 255 to a lane, so a
    // lane takes 128 words (65280) before it could carry into its neighbour;
    // the lanes are folded into the total after each such block. The order of
    // bytes within a word does not matter to a sum.
    constexpr size_t kWordsPerBlock = 128;
    uint16_t total = initial;
    while (length >= 8) {
        size_t words = length / 8;
        if (words > kWordsPerBlock)
            words = kWordsPerBlock;
        uint64_t lanes = 0;
        for (size_t w = 0; w < words; ++w) {
            uint64_t word;
            std::memcpy(&word, data + w * 8, 8);
            lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
        }
        total = static_cast<uint16_t>(total + FoldLanes(lanes));
        data += words * 8;
        length -= words * 8;
    }
    for (size_t i = 0; i < length; ++i)
        total = static_cast<uint16_t>(total + data[i]);
    return total;
}

bool ChecksumMatches(const uint8_t* data, size_t length, uint32_t stored)
{
    const uint16_t complement = static_cast<uint16_t>(~Sum16(data, length, 0));
    return complement == static_cast<uint16_t>(stored);
}
