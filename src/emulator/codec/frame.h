#pragma once
// One USB frame as the instrument receives and sends it (all fields
// big-endian): 4-byte frame length (whole frame, CRC included), 4-byte
// protocol number, 4-byte protocol version, 4-byte message id, payload,
// 2-byte CRC over everything before it.

#include <cstdint>
#include <span>
#include <vector>

namespace Lumo::Emulator {

constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kFrameTrailerSize = 2;
constexpr size_t kFrameOverhead = kFrameHeaderSize + kFrameTrailerSize;
/// Protocol numbers are 0..14.
constexpr uint32_t kProtocolSlots = 15;

/// Why a received transfer is or is not a frame.
enum class EFrameCheck {
    Ok = 0,
    TooShort = 1,       ///< fewer than 18 bytes
    LengthMismatch = 2, ///< length field differs from the bytes received
    BadCrc = 3,
    BadProtocol = 4,    ///< protocol number 15 or more
};

/// A checked frame; `payload` points into the bytes it was parsed from.
struct SFrame {
    uint32_t protocol = 0;
    uint32_t version = 0;
    uint32_t messageId = 0;
    std::span<const uint8_t> payload;
};

/// Checks length, CRC and protocol number, in that order; fills `frame` only
/// on Ok. Reads nothing outside `bytes`.
EFrameCheck ParseFrame(std::span<const uint8_t> bytes, SFrame& frame);

/// Builds a frame with a correct length field and CRC.
std::vector<uint8_t> EncodeFrame(uint32_t protocol, uint32_t version, uint32_t messageId,
                                 std::span<const uint8_t> payload);

} // namespace Lumo::Emulator
