/*
 * Computes a 16-bit CRC one byte at a time, using a 256-entry table built at compile time.
 */
#include "emulator/crc16.h"

#include <array>

namespace Lumo::Emulator {

namespace {

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

} // namespace

uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t initial)
{
    uint16_t crc = initial;
    // The CRC's high byte XOR the data byte picks the entry. Empty input returns `initial`, so a
    // result can be passed back in to continue over further bytes.
    for (uint8_t b : bytes)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

} // namespace Lumo::Emulator
