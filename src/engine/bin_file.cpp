/*
 * Parses the fixed header of an image held in memory and checks the image's integrity. The
 * constructor reads the header fields and section records once; the checks then combine them with
 * the image bytes, which are not copied, so the buffer must outlive the object. Check() runs the
 * tests from the header down to each section and returns the first fault it meets.
 */
#include "engine/bin_file.h"

#include <algorithm>

#include "engine/image_bytes.h"
#include "protocol/sum16.h"

using ImageBytes::ReadU16BE;

namespace {

constexpr size_t kChecksumStart = 8;   // the header checksum covers bytes 8..723
constexpr size_t kSectionCountAt = 19;
constexpr size_t kSectionsAt = 20;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

} // namespace

CBinFile::CBinFile(const uint8_t* bytes, size_t length)
    : m_data(bytes), m_length(length), m_hasHeader(bytes != nullptr && length >= kHeaderSize)
{
    if (!m_hasHeader)
        return;
    m_version = ReadU16BE(bytes + 0);
    m_formatVersion = bytes[2];
    m_build = ReadU16BE(bytes + 4);
    m_headerChecksum = ReadU16BE(bytes + 6);
    m_sectionCount = bytes[kSectionCountAt];
    // Every record slot is parsed, even those past m_sectionCount, which is not validated until
    // Check().
    for (size_t i = 0; i < kMaxSections; ++i)
        m_sections[i] = CBinSection(bytes + kSectionsAt + i * CBinSection::kRecordSize);
}

const CBinSection& CBinFile::GetSection(size_t index) const
{
    static const CBinSection empty;
    // The limit is the table size, not m_sectionCount, so an index between the two returns an
    // unused slot's record.
    return index < kMaxSections ? m_sections[index] : empty;
}

bool CBinFile::HeaderChecksumMatches() const
{
    return m_hasHeader
        && ChecksumMatches(m_data + kChecksumStart, kHeaderSize - kChecksumStart, m_headerChecksum);
}

bool CBinFile::SectionInside(size_t index) const
{
    if (!m_hasHeader || index >= kMaxSections)
        return false;
    // The end may equal the length: in a 1000-byte image, offset 900 with size 100 passes and size
    // 101 fails.
    const CBinSection& s = m_sections[index];
    // 64 bits: offset + length of two 32-bit fields cannot wrap.
    return uint64_t{s.GetOffset()} + s.GetStoredSize() <= m_length;
}

bool CBinFile::SectionChecksumMatches(size_t index) const
{
    if (!SectionInside(index))
        return false;
    const CBinSection& s = m_sections[index];
    return ChecksumMatches(m_data + s.GetOffset(), s.GetStoredSize(), s.GetStoredChecksum());
}

CBinFile::Fault CBinFile::Check(size_t* section) const
{
    if (!m_hasHeader)
        return Fault::TooShort;

    // Must precede the checksum test, or a blank image could be reported as HeaderChecksum.
    if (std::all_of(m_data, m_data + 8, [](uint8_t b) { return b == 0xFF; }))
        return Fault::Erased;
    if (!HeaderChecksumMatches())
        return Fault::HeaderChecksum;
    if (m_formatVersion != 1)
        return Fault::FormatVersion;
    // The header holds 16 records; a larger count would point past it.
    if (m_sectionCount > kMaxSections)
        return Fault::SectionCount;

    size_t codeSections = 0;
    const CBinSection* code = nullptr;
    for (size_t i = 0; i < m_sectionCount; ++i) {
        if (m_sections[i].GetName() == "CODE") {
            ++codeSections;
            code = &m_sections[i];
        }
    }
    // The count test comes first: with no CODE section, code is still null.
    if (codeSections != 1 || code->GetAddress() == kNoAddress)
        return Fault::CodeSection;

    for (size_t i = 0; i < m_sectionCount; ++i) {
        Fault fault = Fault::None;
        if (!m_sections[i].HasPrintableName())
            fault = Fault::SectionName;
        else if (!SectionInside(i))
            fault = Fault::SectionBounds;
        else if (!SectionChecksumMatches(i))
            fault = Fault::SectionChecksum;
        if (fault != Fault::None) {
            // Written only for per-section faults; otherwise the caller's value stays untouched.
            if (section)
                *section = i;
            return fault;
        }
    }
    return Fault::None;
}
