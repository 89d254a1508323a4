/*
 * Decides whether flash bytes form a bootable image. CheckBootImage reads the container table,
 * rejects overlapping entries and hands the range of entry 0 to CheckBin, which checks the header
 * and then every section in it. BootCheckExtent works out beforehand how many bytes that takes, so
 * that a caller can fetch just those. ByteSum16 underlies the header and section checksums.
 */
#include "emulator/device/image_check.h"

#include <algorithm>
#include <array>

#include "emulator/codec/byte_reader.h"

namespace Lumo::Emulator {

namespace {

constexpr size_t kTableSize = 32;
constexpr size_t kBinHeaderSize = 724;
constexpr size_t kSectionRecords = 16;
constexpr size_t kSectionRecordSize = 44;
// The records fill the header exactly: 20 + 16 * 44 = 724.
constexpr size_t kSectionsAt = 20;
constexpr uint32_t kUnused = 0xFFFFFFFF;

struct SEntry {
    uint32_t offset = 0;
    uint32_t size = 0;
    // Size 0 counts as unused too, which keeps the `offset + size - 1` in the overlap test from
    // going below the offset.
    bool InUse() const { return offset != kUnused && size != 0 && size != kUnused; }
};

// A stored checksum matches when its low 16 bits are the one's complement of
// the byte sum of the covered bytes.
bool ChecksumMatches(std::span<const uint8_t> bytes, uint32_t stored)
{
    // A byte sum of 0x0123 needs 0xFEDC; a stored 0xFFFFFEDC matches as well, since its upper half
    // is ignored.
    return static_cast<uint16_t>(~ByteSum16(bytes)) == static_cast<uint16_t>(stored);
}

// Reads one 44-byte record in field order; results that are not needed are still read to move the
// cursor on. The section offset counts from the start of the BIN file.
bool SectionValid(std::span<const uint8_t> bin, CByteReader& record)
{
    const auto name = record.ReadBytes(4);
    const uint32_t offset = record.ReadU32BE();
    const uint32_t size = record.ReadU32BE();
    record.ReadU32BE(); // load address
    const uint32_t checksum = record.ReadU32BE();
    const uint32_t compressedSize = record.ReadU32BE();
    const uint32_t compressedChecksum = record.ReadU32BE();
    record.ReadBytes(16);
    if (record.Failed())
        return false;
    for (uint8_t c : name)
        if (c < 0x20 || c > 0x7E)
            return false;
    // A nonzero compressed size means the section is stored compressed, so that size and its own
    // checksum apply to the bytes in flash.
    const uint64_t stored = compressedSize != 0 ? compressedSize : size;
    if (offset > bin.size() || stored > bin.size() - offset)
        return false;
    return ChecksumMatches(bin.subspan(offset, static_cast<size_t>(stored)),
                           compressedSize != 0 ? compressedChecksum : checksum);
}

std::optional<SSoftwareVersion> CheckBin(std::span<const uint8_t> bin)
{
    if (bin.size() < kBinHeaderSize)
        return std::nullopt;
    // Eight 0xFF bytes at the start are what erased flash looks like, so there is no header to
    // check.
    bool erased = true;
    for (size_t i = 0; i < 8; ++i)
        erased = erased && bin[i] == 0xFF;
    if (erased)
        return std::nullopt;
    CByteReader header(bin.first(kBinHeaderSize));
    SSoftwareVersion result;
    result.version = header.ReadU16BE();
    const uint8_t formatVersion = header.ReadU8();
    header.ReadU8();
    result.build = header.ReadU16BE();
    const uint16_t headerChecksum = header.ReadU16BE();
    // The sum covers header bytes 8 to 723; version and build lie before that range.
    if (static_cast<uint16_t>(~ByteSum16(bin.subspan(8, kBinHeaderSize - 8))) != headerChecksum)
        return std::nullopt;
    if (formatVersion != 1)
        return std::nullopt;
    const uint8_t sectionCount = bin[19];
    // With at most 16 records, every subspan taken below stays inside the 724-byte header.
    if (sectionCount > kSectionRecords)
        return std::nullopt;
    int codeSections = 0;
    bool codeAddressValid = true;
    for (size_t i = 0; i < sectionCount; ++i) {
        const auto record = bin.subspan(kSectionsAt + i * kSectionRecordSize, kSectionRecordSize);
        if (record[0] == 'C' && record[1] == 'O' && record[2] == 'D' && record[3] == 'E') {
            ++codeSections;
            // Bytes 12 to 15 of the record are the load address, which must not be all ones.
            CByteReader r(record.subspan(12, 4));
            codeAddressValid = r.ReadU32BE() != kUnused;
        }
    }
    // Exactly one CODE section is required, so an image with no sections is refused here.
    if (codeSections != 1 || !codeAddressValid)
        return std::nullopt;
    for (size_t i = 0; i < sectionCount; ++i) {
        CByteReader record(bin.subspan(kSectionsAt + i * kSectionRecordSize, kSectionRecordSize));
        if (!SectionValid(bin, record))
            return std::nullopt;
    }
    return result;
}

} // namespace

uint16_t ByteSum16(std::span<const uint8_t> bytes, uint16_t initial)
{
    // Wrapping of the 32-bit sum does no harm, because the low 16 bits stay correct.
    uint32_t sum = initial;
    for (uint8_t b : bytes)
        sum += b;
    return static_cast<uint16_t>(sum);
}

uint64_t BootCheckExtent(std::span<const uint8_t> start, uint64_t flashSize)
{
    if (start.size() < kTableSize)
        return std::min<uint64_t>(kTableSize, flashSize);
    CByteReader table(start.first(kTableSize));
    const uint64_t offset = table.ReadU32BE();
    const uint64_t size = table.ReadU32BE();
    // The factory image has offset 32 and size 980, giving 1012. The 64-bit sum cannot wrap, and
    // an erased table's huge result is cut to the flash size.
    return std::min(std::max<uint64_t>(kTableSize, offset + size), flashSize);
}

std::optional<SSoftwareVersion> CheckBootImage(std::span<const uint8_t> flash)
{
    if (flash.size() < kTableSize)
        return std::nullopt;
    CByteReader table(flash.first(kTableSize));
    std::array<SEntry, 4> entries;
    for (auto& e : entries) {
        e.offset = table.ReadU32BE();
        e.size = table.ReadU32BE();
    }
    bool any = false;
    for (size_t a = 0; a < entries.size(); ++a) {
        if (!entries[a].InUse())
            continue;
        any = true;
        for (size_t b = a + 1; b < entries.size(); ++b) {
            if (!entries[b].InUse())
                continue;
            // Last bytes are inclusive: an entry at 0x20 of size 0x10 ends at 0x2F, so one
            // starting at 0x30 does not overlap it.
            const uint64_t lastA = uint64_t{entries[a].offset} + entries[a].size - 1;
            const uint64_t lastB = uint64_t{entries[b].offset} + entries[b].size - 1;
            if (entries[a].offset <= lastB && entries[b].offset <= lastA)
                return std::nullopt;
        }
    }
    const SEntry os = entries[0];
    // Entry 0 must be in use and cannot start at 0, where the table itself lies. Other entries
    // matter only for the overlap test above.
    if (!any || !os.InUse() || os.offset == 0)
        return std::nullopt;
    if (os.offset > flash.size() || os.size > flash.size() - os.offset)
        return std::nullopt;
    return CheckBin(flash.subspan(os.offset, os.size));
}

} // namespace Lumo::Emulator
