#include "emulator/codec/crc16.h"

#include <array>
#include <cstddef>

namespace Lumo::Emulator {

namespace {

// Eight bytes per step. Column d holds, for each byte value, the CRC (from 0)
// of that byte followed by d zero bytes, computed bit by bit. The CRC of
// eight bytes is then the XOR of one entry per byte, picked by the byte's
// distance from the end; the running CRC enters through the first two bytes.
constexpr size_t kStep = 8;

constexpr uint16_t ShiftBit(uint16_t crc)
{
    return static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
}

constexpr std::array<std::array<uint16_t, kStep>, 256> MakeColumns()
{
    std::array<std::array<uint16_t, kStep>, 256> columns{};
    for (unsigned value = 0; value < 256; ++value) {
        uint16_t crc = static_cast<uint16_t>(value << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = ShiftBit(crc);
        for (size_t zeros = 0; zeros < kStep; ++zeros) {
            columns[value][zeros] = crc;
            for (int bit = 0; bit < 8; ++bit)
                crc = ShiftBit(crc);
        }
    }
    return columns;
}

constexpr auto kColumns = MakeColumns();

} // namespace

uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t initial)
{
    uint16_t crc = initial;
    size_t at = 0;
    for (; bytes.size() - at >= kStep; at += kStep) {
        const uint8_t* b = bytes.data() + at;
        uint16_t next = kColumns[static_cast<uint8_t>(b[0] ^ (crc >> 8))][7];
        next ^= kColumns[static_cast<uint8_t>(b[1] ^ crc)][6];
        for (size_t i = 2; i < kStep; ++i)
            next ^= kColumns[b[i]][kStep - 1 - i];
        crc = next;
    }
    for (; at < bytes.size(); ++at)
        crc = static_cast<uint16_t>((crc << 8) ^ kColumns[static_cast<uint8_t>((crc >> 8) ^ bytes[at])][0]);
    return crc;
}

} // namespace Lumo::Emulator
