/*
 * Reads integers and byte runs from a borrowed span. Every read first asks Take whether enough
 * bytes are left and moves the position itself afterwards; after one failure even reads that would
 * fit are refused.
 */
#include "emulator/codec/byte_reader.h"

namespace Lumo::Emulator {

bool CByteReader::Take(size_t count)
{
    // The position never passes the end, so this subtraction cannot wrap, while m_pos + count
    // could for a huge count.
    if (m_failed || count > m_bytes.size() - m_pos) {
        m_failed = true;
        return false;
    }
    return true;
}

uint8_t CByteReader::ReadU8()
{
    if (!Take(1))
        return 0;
    return m_bytes[m_pos++];
}

uint16_t CByteReader::ReadU16BE()
{
    if (!Take(2))
        return 0;
    const uint16_t v = static_cast<uint16_t>((m_bytes[m_pos] << 8) | m_bytes[m_pos + 1]);
    m_pos += 2;
    return v;
}

uint32_t CByteReader::ReadU32BE()
{
    if (!Take(4))
        return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | m_bytes[m_pos + i];
    m_pos += 4;
    return v;
}

std::span<const uint8_t> CByteReader::ReadBytes(size_t count)
{
    if (!Take(count))
        return {};
    const auto out = m_bytes.subspan(m_pos, count);
    m_pos += count;
    return out;
}

} // namespace Lumo::Emulator
