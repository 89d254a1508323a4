#pragma once
// The frame CRC: polynomial 0x1021, most significant bit first, no
// reflection, no final XOR (with initial value 0xFFFF: CRC-16/CCITT-FALSE).

#include <cstdint>

namespace Tarn::Port {

/// CRC-16 over `count` bytes starting from `initial`. Any thread.
uint16_t Crc16(const uint8_t* data, uint32_t count, uint16_t initial);

} // namespace Tarn::Port
