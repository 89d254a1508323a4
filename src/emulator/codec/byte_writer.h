#pragma once
// Appending writer for what the instrument sends: big-endian for frames,
// little-endian for USB descriptors and vendor-request words.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Lumo::Emulator {

class CByteWriter {
public:
    CByteWriter& U8(uint8_t v);
    CByteWriter& U16BE(uint16_t v);
    CByteWriter& U32BE(uint32_t v);
    CByteWriter& U16LE(uint16_t v);
    CByteWriter& U32LE(uint32_t v);
    CByteWriter& Bytes(std::span<const uint8_t> bytes);
    CByteWriter& Text(std::string_view text);

    const std::vector<uint8_t>& Data() const { return m_data; }
    std::vector<uint8_t> Take() { return std::move(m_data); }

private:
    std::vector<uint8_t> m_data;
};

} // namespace Lumo::Emulator
