#include "protocol/sum16.h"

uint16_t Sum16(const uint8_t* data, size_t length, uint16_t initial)
{
    // 64 bits cannot overflow for any length that fits in memory.
    uint64_t total = initial;
    for (size_t i = 0; i < length; ++i)
        total += data[i];
    return static_cast<uint16_t>(total);
}

bool ChecksumMatches(const uint8_t* data, size_t length, uint32_t stored)
{
    const uint16_t complement = static_cast<uint16_t>(~Sum16(data, length, 0));
    return complement == static_cast<uint16_t>(stored);
}
