#pragma once
// The instrument's flash area: erased block by block (to 0xFF) before it can
// be written; a byte that was written since its block's last erase cannot be
// written again.

#include <cstdint>
#include <span>
#include <vector>

namespace Lumo::Emulator {

class CFlashMemory {
public:
    CFlashMemory(uint32_t baseAddress, uint32_t blockSize, uint32_t blockCount);

    uint32_t BaseAddress() const { return m_base; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t BlockCount() const { return m_blockCount; }
    uint32_t Size() const { return m_blockSize * m_blockCount; }

    /// True when [address, address + length) lies inside the area.
    bool Contains(uint32_t address, uint64_t length) const;

    /// Erases one block; false when `block` is outside the area.
    bool Erase(uint32_t block);

    /// Writes `bytes` at `address`. Fails (nothing written) when the range
    /// leaves the area or any byte of it was not erased.
    bool Write(uint32_t address, std::span<const uint8_t> bytes);

    /// Factory programming: puts `bytes` at the start of the area, the rest
    /// erased.
    void Program(std::span<const uint8_t> bytes);

    std::span<const uint8_t> Contents() const { return m_bytes; }

private:
    uint32_t m_base;
    uint32_t m_blockSize;
    uint32_t m_blockCount;
    std::vector<uint8_t> m_bytes;
    std::vector<bool> m_writable; // per byte: erased and not written since
};

} // namespace Lumo::Emulator
