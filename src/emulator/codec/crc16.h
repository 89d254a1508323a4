#pragma once
// The frame CRC of the instrument's firmware: polynomial 0x1021, most
// significant bit first, no reflection, no final XOR (initial value 0xFFFF
// for every frame).

#include <cstdint>
#include <span>

namespace Lumo::Emulator {

constexpr uint16_t kCrcInitial = 0xFFFF;

/// CRC over `bytes`, starting from `initial`.
uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t initial = kCrcInitial);

} // namespace Lumo::Emulator
