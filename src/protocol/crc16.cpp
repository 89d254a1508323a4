#include "protocol/crc16.h"

#include <array>
#include <cstddef>

namespace Tarn::Port {

namespace {

// Slicing-by-16: kTables[k][b] is the CRC, from initial value 0, of byte b
// followed by k zero bytes. The CRC is linear, so the CRC of a 16-byte block is
// the XOR of each byte's entry for its distance from the block's end, once the
// running CRC (16 bits) has been folded into the block's first two bytes.
constexpr size_t kSlice = 16;
using Tables = std::array<std::array<uint16_t, 256>, kSlice>;

constexpr Tables MakeTables()
{
    Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        tables[0][i] = crc;
    }
    for (size_t k = 1; k < kSlice; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables[0][1] == 0x1021 && kTables[0][2] == 0x2042 && kTables[0][255] == 0x1EF0);
// Byte 1 then a zero byte, fed one at a time: 0x1021 -> (0x1021 << 8) ^ T[0x10].
static_assert(kTables[1][1] == static_cast<uint16_t>((0x1021 << 8) ^ 0x1231));

} // namespace

uint16_t Crc16(const uint8_t* data, uint32_t count, uint16_t initial)
{
    const auto& t = kTables;
    uint32_t crc = initial;
    for (; count >= kSlice; count -= kSlice, data += kSlice) {
        crc = t[15][(crc >> 8) ^ data[0]] ^ t[14][(crc & 0xFF) ^ data[1]]
            ^ t[13][data[2]] ^ t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]]
            ^ t[9][data[6]] ^ t[8][data[7]] ^ t[7][data[8]] ^ t[6][data[9]]
            ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^ t[2][data[13]]
            ^ t[1][data[14]] ^ t[0][data[15]];
    }
    for (uint32_t i = 0; i < count; ++i)
        crc = ((crc << 8) & 0xFFFF) ^ t[0][(crc >> 8) ^ data[i]];
    return static_cast<uint16_t>(crc);
}

} // namespace Tarn::Port
