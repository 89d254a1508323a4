#pragma once
// The instrument's flash area: erased block by block (to 0xFF) before it can
// be written; a byte that was written since its block's last erase cannot be
// written again.
//
// Memory is taken lazily: only the blocks from the start of the area up to
// the last one erased, written or read are held; every byte past them reads
// as erased (0xFF) and is not writable, as after the factory's last erase. A
// large area, or many instruments, cost nothing until they are used.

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
    uint64_t Size() const { return uint64_t{m_blockSize} * m_blockCount; }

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

    /// The `length` bytes at `offset` from the start of the area, cut to the
    /// area's end.
    std::span<const uint8_t> Read(uint64_t offset, uint64_t length) const;

    /// The whole area.
    std::span<const uint8_t> Contents() const { return Read(0, Size()); }

    /// Bytes held in memory at the moment (whole blocks from the start).
    size_t HeldBytes() const { return m_bytes.size(); }
    /// The held bytes and, per byte, whether it is erased and unwritten
    /// since: with the geometry, all that the area remembers.
    const std::vector<uint8_t>& HeldContents() const { return m_bytes; }
    const std::vector<bool>& HeldWritable() const { return m_writable; }
    /// Puts back what HeldContents and HeldWritable gave (of an area with
    /// this geometry; any length from the start). False, nothing changed,
    /// when the two differ in length or reach past the area.
    bool Restore(std::vector<uint8_t> bytes, std::vector<bool> writable);

private:
    // Holds at least the first `end` bytes of the area (rounded up to a block).
    void Hold(uint64_t end) const;

    uint32_t m_base;
    uint32_t m_blockSize;
    uint32_t m_blockCount;
    // The held blocks. Growing them does not change what the area holds, so a
    // read may grow them.
    mutable std::vector<uint8_t> m_bytes;
    mutable std::vector<bool> m_writable; // per byte: erased and not written since
};

} // namespace Lumo::Emulator
