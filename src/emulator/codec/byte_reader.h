#pragma once
// Reading cursor over bytes received by the instrument. Big-endian reads
// (the wire order of frames and images); a read past the end returns 0, does
// not move and sets a sticky failure that the caller checks once at the end.

#include <cstddef>
#include <cstdint>
#include <span>

namespace Lumo::Emulator {

class CByteReader {
public:
    explicit CByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    uint8_t ReadU8();
    uint16_t ReadU16BE();
    uint32_t ReadU32BE();
    /// The next `count` bytes (empty and failed if fewer are left).
    std::span<const uint8_t> ReadBytes(size_t count);

    bool Failed() const { return m_failed; }
    size_t Position() const { return m_pos; }
    size_t Remaining() const { return m_bytes.size() - m_pos; }
    /// True when nothing failed and every byte was read.
    bool ConsumedExactly() const { return !m_failed && m_pos == m_bytes.size(); }

private:
    bool Take(size_t count);

    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_failed = false;
};

} // namespace Lumo::Emulator
