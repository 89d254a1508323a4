#pragma once
// The 16-bit byte sum of the OS image's checksums and of the image transfer's
// closing checksum.
#include <cstddef>
#include <cstdint>

/// `initial` plus every byte of `data` (as an unsigned value), modulo 65536.
/// `data` may be null when `length` is 0.
uint16_t Sum16(const uint8_t* data, size_t length, uint16_t initial);

/// True when the checksum field `stored` (16 or 32 bits wide in the image)
/// matches the `length` bytes at `data`: the one's complement of their Sum16
/// from 0, on 16 bits, equals the low 16 bits of `stored`.
bool ChecksumMatches(const uint8_t* data, size_t length, uint32_t stored);
