/*
 * Keeps the area's bytes and a parallel flag per byte that says whether it may be written. Hold
 * grows both vectors together, Erase sets the flags of a block and Write clears those it uses.
 * Reads hand out views of the byte vector, so they depend on it not being changed meanwhile.
 */
#include "emulator/device/flash_memory.h"

#include <algorithm>

namespace Lumo::Emulator {

CFlashMemory::CFlashMemory(uint32_t baseAddress, uint32_t blockSize, uint32_t blockCount)
    : m_base(baseAddress), m_blockSize(blockSize), m_blockCount(blockCount)
{
}

void CFlashMemory::Hold(uint64_t end) const
{
    end = std::min(end, Size());
    if (end <= m_bytes.size())
        return;
    // Rounds up to whole blocks: with 4096-byte blocks, an end of 4097 holds 8192 bytes.
    const uint64_t blocks = (end + m_blockSize - 1) / m_blockSize;
    const size_t held = static_cast<size_t>(std::min(blocks * m_blockSize, Size()));
    // Resizing keeps the bytes and flags already held and fills in just the new ones.
    m_bytes.resize(held, uint8_t{0xFF});
    m_writable.resize(held, false);
}

bool CFlashMemory::Contains(uint32_t address, uint64_t length) const
{
    if (address < m_base)
        return false;
    const uint64_t offset = address - m_base;
    // Comparing with the space left avoids an overflowing sum; an empty range at the very end
    // counts as inside.
    return offset <= Size() && length <= Size() - offset;
}

bool CFlashMemory::Erase(uint32_t block)
{
    if (block >= m_blockCount)
        return false;
    const uint64_t from = uint64_t{block} * m_blockSize;
    // The block must be held before the fills below, which write through iterators and do not grow
    // the vectors.
    Hold(from + m_blockSize);
    std::fill_n(m_bytes.begin() + static_cast<ptrdiff_t>(from), m_blockSize, uint8_t{0xFF});
    std::fill_n(m_writable.begin() + static_cast<ptrdiff_t>(from), m_blockSize, true);
    return true;
}

bool CFlashMemory::Write(uint32_t address, std::span<const uint8_t> bytes)
{
    if (!Contains(address, bytes.size()))
        return false;
    const uint64_t from = address - m_base;
    // Bytes past the held blocks were never erased: not writable.
    if (from + bytes.size() > m_bytes.size())
        return false;
    const auto at = static_cast<ptrdiff_t>(from);
    // All flags are checked before the first byte is copied, so a refused write changes nothing.
    if (!std::all_of(m_writable.begin() + at, m_writable.begin() + at + static_cast<ptrdiff_t>(bytes.size()),
                     [](bool writable) { return writable; }))
        return false;
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + at);
    std::fill_n(m_writable.begin() + at, bytes.size(), false);
    return true;
}

void CFlashMemory::Program(std::span<const uint8_t> bytes)
{
    // Emptying both vectors first makes Hold fill everything afresh. No flag is set here, so a
    // block must be erased before Write accepts it.
    m_bytes.clear();
    m_writable.clear();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), Size()));
    Hold(n);
    std::copy_n(bytes.begin(), n, m_bytes.begin());
}

bool CFlashMemory::Restore(std::vector<uint8_t> bytes, std::vector<bool> writable)
{
    if (bytes.size() != writable.size() || bytes.size() > Size())
        return false;
    // Past the given bytes the area reads as erased and takes no writes, as
    // past any held bytes.
    m_bytes = std::move(bytes);
    m_writable = std::move(writable);
    return true;
}

std::span<const uint8_t> CFlashMemory::Read(uint64_t offset, uint64_t length) const
{
    if (offset >= Size())
        return {};
    length = std::min(length, Size() - offset);
    // Growing may move the vector's storage, which invalidates spans returned by earlier reads.
    Hold(offset + length);
    return std::span<const uint8_t>(m_bytes).subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

} // namespace Lumo::Emulator
