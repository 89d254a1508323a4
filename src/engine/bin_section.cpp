/*
 * Decodes one big-endian section record into fields and tests its name; nothing here checks the
 * pointer, so the caller must have bounds-checked the record.
 */
#include "engine/bin_section.h"

#include "engine/image_bytes.h"

using ImageBytes::ReadU32BE;

// Bytes 28 to 43 of the record are not read.
CBinSection::CBinSection(const uint8_t* record)
    : m_offset(ReadU32BE(record + 4)),
      m_size(ReadU32BE(record + 8)),
      m_address(ReadU32BE(record + 12)),
      m_checksum(ReadU32BE(record + 16)),
      m_compressedSize(ReadU32BE(record + 20)),
      m_compressedChecksum(ReadU32BE(record + 24))
{
    for (size_t i = 0; i < m_name.size(); ++i)
        m_name[i] = static_cast<char>(record[i]);
}

bool CBinSection::HasPrintableName() const
{
    for (const char c : m_name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            return false;
    }
    return true;
}
