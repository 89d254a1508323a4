/*
 * Decodes the container's table once, in the constructor; later queries use that copy. Validate
 * judges only that some entry is in use and that none overlap. An entry reaching past the
 * container still passes it, so IsInside must be asked before its bytes are touched.
 */
#include "engine/cab_file.h"

#include "engine/image_bytes.h"

using ImageBytes::ReadU32BE;

namespace {

constexpr uint32_t kUnused = 0xFFFFFFFF;

} // namespace

CCabFile::CCabFile(const uint8_t* bytes, size_t length)
    : m_data(bytes), m_length(length), m_hasTable(bytes != nullptr && length >= kTableSize)
{
    if (!m_hasTable)
        return;
    for (size_t i = 0; i < kEntryCount; ++i) {
        m_entries[i].offset = ReadU32BE(bytes + 8 * i);
        m_entries[i].size = ReadU32BE(bytes + 8 * i + 4);
    }
}

uint32_t CCabFile::GetOffset(size_t index) const
{
    return index < kEntryCount ? m_entries[index].offset : kUnused;
}

uint32_t CCabFile::GetSize(size_t index) const
{
    return index < kEntryCount ? m_entries[index].size : 0;
}

bool CCabFile::IsInUse(size_t index) const
{
    const uint32_t size = GetSize(index);
    return GetOffset(index) != kUnused && size != 0 && size != kUnused;
}

bool CCabFile::IsInside(size_t index) const
{
    // The 64-bit sum cannot wrap: offset 0xFFFFFFF0 with size 0x20 would give 0x10 in 32 bits and
    // pass.
    return IsInUse(index) && uint64_t{GetOffset(index)} + GetSize(index) <= m_length;
}

int CCabFile::Validate() const
{
    bool anyInUse = false;
    for (size_t a = 0; a < kEntryCount; ++a) {
        if (!IsInUse(a))
            continue;
        anyInUse = true;
        const uint64_t firstA = m_entries[a].offset;
        // Last byte, inclusive: offset 32 with size 100 ends at 131, so a neighbour at 132 does
        // not overlap.
        const uint64_t lastA = firstA + m_entries[a].size - 1;
        for (size_t b = a + 1; b < kEntryCount; ++b) {
            if (!IsInUse(b))
                continue;
            const uint64_t firstB = m_entries[b].offset;
            const uint64_t lastB = firstB + m_entries[b].size - 1;
            if (firstA <= lastB && firstB <= lastA)
                return 1;
        }
    }
    return anyInUse ? 0 : 1;
}
