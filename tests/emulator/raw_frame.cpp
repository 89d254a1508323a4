/*
 * Builds and takes apart frames made of four big-endian 32-bit words (length, protocol, version,
 * id), a payload and a 16-bit CRC. MakeFrame lays out the fields and WithCrc closes the frame;
 * FrameIntact recomputes the CRC over all but the last two bytes. The functions share no state.
 */
#include "emulator/raw_frame.h"

namespace LumoTest {

uint16_t ReferenceCrc16(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((b >> bit) & 1) != 0;
            // The top bit must be read before the shift pushes it out. The polynomial is applied
            // when it differs from the incoming bit.
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if (in != top)
                crc ^= 0x1021;
        }
    }
    return crc;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes)
{
    const uint16_t crc = ReferenceCrc16(bytes);
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc));
    return bytes;
}

std::vector<uint8_t> WithCrc(std::initializer_list<uint8_t> bytes)
{
    return WithCrc(std::vector<uint8_t>(bytes));
}

std::vector<uint8_t> MakeFrame(uint32_t protocol, uint32_t version, uint32_t id, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> f;
    auto u32 = [&f](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            f.push_back(static_cast<uint8_t>(v >> shift));
    };
    // The length counts the whole frame: 16 header bytes, the payload and 2 CRC bytes. An empty
    // payload gives 18.
    u32(static_cast<uint32_t>(18 + payload.size()));
    u32(protocol);
    u32(version);
    u32(id);
    f.insert(f.end(), payload.begin(), payload.end());
    return WithCrc(std::move(f));
}

uint32_t U32At(std::span<const uint8_t> b, size_t o)
{
    if (o + 4 > b.size())
        return 0;
    return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) | b[o + 3];
}

uint16_t U16At(std::span<const uint8_t> b, size_t o)
{
    if (o + 2 > b.size())
        return 0;
    return static_cast<uint16_t>((b[o] << 8) | b[o + 1]);
}

bool FrameIntact(std::span<const uint8_t> frame)
{
    // The size test comes first, so the subtractions below cannot wrap on a short frame.
    if (frame.size() < 18 || U32At(frame, 0) != frame.size())
        return false;
    return ReferenceCrc16(frame.first(frame.size() - 2)) == U16At(frame, frame.size() - 2);
}

std::vector<uint8_t> PayloadOf(std::span<const uint8_t> frame)
{
    // A frame too short for header and CRC gives an empty payload. The CRC is not checked here;
    // that is FrameIntact's part.
    if (frame.size() < 18)
        return {};
    return std::vector<uint8_t>(frame.begin() + 16, frame.end() - 2);
}

} // namespace LumoTest
