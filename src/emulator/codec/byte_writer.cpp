/*
 * Appends integers, raw bytes and text to one growing vector. Wider integers are split into halves
 * down to single bytes, so the order of the two inner calls alone sets the byte order.
 */
#include "emulator/codec/byte_writer.h"

namespace Lumo::Emulator {

CByteWriter& CByteWriter::U8(uint8_t v)
{
    m_data.push_back(v);
    return *this;
}

CByteWriter& CByteWriter::U16BE(uint16_t v)
{
    return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v));
}

// 0x12345678 is appended as 12 34 56 78.
CByteWriter& CByteWriter::U32BE(uint32_t v)
{
    return U16BE(static_cast<uint16_t>(v >> 16)).U16BE(static_cast<uint16_t>(v));
}

CByteWriter& CByteWriter::U16LE(uint16_t v)
{
    return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8));
}

// 0x12345678 is appended as 78 56 34 12.
CByteWriter& CByteWriter::U32LE(uint32_t v)
{
    return U16LE(static_cast<uint16_t>(v)).U16LE(static_cast<uint16_t>(v >> 16));
}

CByteWriter& CByteWriter::Bytes(std::span<const uint8_t> bytes)
{
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    return *this;
}

CByteWriter& CByteWriter::Text(std::string_view text)
{
    m_data.insert(m_data.end(), text.begin(), text.end());
    return *this;
}

} // namespace Lumo::Emulator
