#pragma once
// Frames for tests, written byte by byte from the wire format; only the CRC is
// computed, by a bit-by-bit CRC-16/CCITT-FALSE of the tests' own (independent
// of the instrument's table-driven one).

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace LumoTest {

/// Bit-by-bit CRC-16: polynomial 0x1021, initial 0xFFFF, no reflection, no XOR out.
uint16_t ReferenceCrc16(std::span<const uint8_t> bytes);

/// `bytes` (length field through payload) with the CRC appended.
std::vector<uint8_t> WithCrc(std::initializer_list<uint8_t> bytes);
std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes);

/// A frame from its fields; length and CRC computed.
std::vector<uint8_t> MakeFrame(uint32_t protocol, uint32_t version, uint32_t id, std::span<const uint8_t> payload = {});

/// True when a received frame's length field and CRC are right.
bool FrameIntact(std::span<const uint8_t> frame);

/// Big-endian fields of a received frame (0 when out of range).
uint32_t U32At(std::span<const uint8_t> bytes, size_t offset);
uint16_t U16At(std::span<const uint8_t> bytes, size_t offset);

/// Payload of a received frame (bytes 16 .. size-2).
std::vector<uint8_t> PayloadOf(std::span<const uint8_t> frame);

} // namespace LumoTest
