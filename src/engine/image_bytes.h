#pragma once
// Big-endian field readers for the OS image formats. Callers check bounds
// before reading; these only assemble bytes.
#include <cstdint>

namespace ImageBytes {

/// The big-endian 16-bit value at `p` (two bytes).
inline uint16_t ReadU16BE(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

/// The big-endian 32-bit value at `p` (four bytes).
inline uint32_t ReadU32BE(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace ImageBytes
