/*
 * Keeps the flash bytes and, beside them, one flag per byte that says whether it may be written.
 * Erase sets the flags of a block, Write uses them up.
 */
#include "emulator/flash_memory.h"

#include <algorithm>

namespace Lumo::Emulator {

// The bytes read as erased, yet none is writable until its block goes through Erase.
CFlashMemory::CFlashMemory(uint32_t baseAddress, uint32_t blockSize, uint32_t blockCount)
    : m_base(baseAddress), m_blockSize(blockSize), m_blockCount(blockCount),
      m_bytes(size_t{blockSize} * blockCount, 0xFF), m_writable(size_t{blockSize} * blockCount, false)
{
}

bool CFlashMemory::Contains(uint32_t address, uint64_t length) const
{
    if (address < m_base)
        return false;
    const uint64_t offset = address - m_base;
    // Compares by subtraction, so a huge length cannot wrap around and pass.
    return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
}

bool CFlashMemory::Erase(uint32_t block)
{
    if (block >= m_blockCount)
        return false;
    const size_t from = size_t{block} * m_blockSize;
    std::fill_n(m_bytes.begin() + from, m_blockSize, uint8_t{0xFF});
    std::fill_n(m_writable.begin() + from, m_blockSize, true);
    return true;
}

bool CFlashMemory::Write(uint32_t address, std::span<const uint8_t> bytes)
{
    if (!Contains(address, bytes.size()))
        return false;
    const size_t from = address - m_base;
    // Checks the whole range before copying, so a refused write leaves no partial data.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!m_writable[from + i])
            return false;
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + from);
    std::fill_n(m_writable.begin() + from, bytes.size(), false);
    return true;
}

void CFlashMemory::Program(std::span<const uint8_t> bytes)
{
    std::fill(m_bytes.begin(), m_bytes.end(), uint8_t{0xFF});
    std::fill(m_writable.begin(), m_writable.end(), false);
    // Input longer than the area is cut to fit.
    const size_t n = std::min(bytes.size(), m_bytes.size());
    std::copy_n(bytes.begin(), n, m_bytes.begin());
}

} // namespace Lumo::Emulator
