/*
 * Lays out a synthetic container in one zero-filled buffer: the entry table first, then the BIN
 * files back to back. BuildImage checks the options, splits the space and has WriteBinFile fill
 * each share with seeded pseudo-random sections, one record per section and a header checksum.
 * Multi-byte fields go through PutU16 and PutU32, most significant byte first. The writers do no
 * bounds checks, so the size checks in BuildImage are what keep them inside the buffer.
 */
#include "lumo-image/image_builder.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace LumoImage {
namespace {

constexpr size_t kTableSize = 32;
constexpr size_t kHeaderSize = 724;
constexpr size_t kRecordSize = 44;
// Sixteen records of 44 bytes from byte 20 would end at 20 + 704 = 724, exactly the header size.
constexpr size_t kRecordsAt = 20;
constexpr uint32_t kReferenceWeight0 = 0x72092;
constexpr uint32_t kReferenceWeightN = 0x2F0D6;

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// SplitMix64: small, fast, and the same sequence on every platform.
class CRandom {
public:
    explicit CRandom(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Hands out each 64-bit word low byte first by shifting, so the sequence does not depend on
    // the machine's byte order. A new word is drawn once eight bytes are used up.
    uint8_t NextByte()
    {
        if (m_left == 0) {
            m_word = Next();
            m_left = 8;
        }
        --m_left;
        const auto byte = static_cast<uint8_t>(m_word);
        m_word >>= 8;
        return byte;
    }

private:
    uint64_t m_state;
    uint64_t m_word = 0;
    int m_left = 0;
};

// The BIN index goes into the upper half and the stream number into the lower, so different pairs
// start from different states. Stream 0 gives the stored bytes, stream 1 the loaded form of CODE.
uint64_t StreamSeed(uint64_t seed, unsigned bin, unsigned stream)
{
    CRandom mix(seed ^ (uint64_t{bin} << 32) ^ stream);
    return mix.Next();
}

// The 32-bit section checksum: one's complement of the 32-bit byte sum.
uint32_t SectionChecksum(const uint8_t* data, size_t length)
{
    // Wraps modulo 2^32. Bytes 01 and 02 give ~3 = 0xFFFFFFFC; an empty section gives 0xFFFFFFFF.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += data[i];
    return ~sum;
}

struct SSection {
    const char* name;
    uint32_t address;
    uint32_t stored;
    bool compressed;
};

// Fills bytes 0 to 27 of a 44-byte record; the other 16 keep the buffer's zeros. The name must
// have at least four characters and is stored without a terminator.
void WriteRecord(uint8_t* record, const char* name, uint32_t offset, uint32_t size, uint32_t address,
                 uint32_t checksum, uint32_t compressedSize, uint32_t compressedChecksum)
{
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<uint8_t>(name[i]);
    PutU32(record + 4, offset);
    PutU32(record + 8, size);
    PutU32(record + 12, address);
    PutU32(record + 16, checksum);
    PutU32(record + 20, compressedSize);
    PutU32(record + 24, compressedChecksum);
}

void WriteBinFile(uint8_t* bin, uint32_t length, uint16_t version, uint16_t build,
                  const SBuildOptions& options, unsigned index)
{
    // CODE takes what the header, both SRA sections and the pad byte leave: by default BIN file 0
    // gets 467090 - 724 - 2048 - 1024 - 1 = 463293 bytes. A length below the minimum BuildImage
    // enforces would wrap round here.
    const uint32_t codeStored = length - static_cast<uint32_t>(kHeaderSize) - options.sra0Size
        - options.sra1Size - 1;
    const SSection sections[] = {
        {"SRA0", 0x20000000, options.sra0Size, false},
        {"SRA1", 0x20000800, options.sra1Size, false},
        {"CODE", 0x30000400, codeStored, true},
    };

    PutU16(bin + 0, version);
    bin[2] = 1; // formatVersion
    PutU16(bin + 4, build);
    bin[19] = static_cast<uint8_t>(std::size(sections));

    // One generator runs through all the sections, so a new size for SRA0 also shifts the bytes of
    // SRA1 and CODE.
    CRandom stored(StreamSeed(options.seed, index, 0));
    uint32_t offset = kHeaderSize;
    for (size_t s = 0; s < std::size(sections); ++s) {
        const SSection& sec = sections[s];
        uint8_t* data = bin + offset;
        for (uint32_t i = 0; i < sec.stored; ++i)
            data[i] = stored.NextByte();
        const uint32_t storedChecksum = SectionChecksum(data, sec.stored);
        uint8_t* record = bin + kRecordsAt + s * kRecordSize;
        if (!sec.compressed) {
            WriteRecord(record, sec.name, offset, sec.stored, sec.address, storedChecksum, 0, 0);
        } else {
            // The loaded form is what the instrument unpacks; it is never
            // stored here, only its length (half as long again as the stored
            // bytes) and its checksum over a pseudo-random stand-in.
            const uint64_t loaded64 = uint64_t{sec.stored} + sec.stored / 2 + 1;
            // 5 stored bytes give 5 + 2 + 1 = 8 loaded ones. The 64-bit result is capped because
            // the record's size field has 32 bits.
            const uint32_t loaded = loaded64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(loaded64);
            CRandom unpacked(StreamSeed(options.seed, index, 1));
            uint32_t sum = 0;
            for (uint32_t i = 0; i < loaded; ++i)
                sum += unpacked.NextByte();
            // Size and checksum describe the loaded form here, and the last pair the stored bytes;
            // a plain section has zeros in that last pair.
            WriteRecord(record, sec.name, offset, loaded, sec.address, ~sum, sec.stored, storedChecksum);
        }
        offset += sec.stored;
    }
    bin[offset] = 0; // the pad byte after the last section
    // Has to follow the loop: the checksum covers the section count and the records written above.
    SealBinHeader(bin);
}

} // namespace

void SealBinHeader(uint8_t* header)
{
    uint16_t sum = 0;
    // Bytes 0 to 7 stay out of the sum, so the checksum does not count itself, and a changed
    // version or build leaves it as it was.
    for (size_t i = 8; i < kHeaderSize; ++i)
        sum = static_cast<uint16_t>(sum + header[i]);
    PutU16(header + 6, static_cast<uint16_t>(~sum));
}

std::vector<uint8_t> BuildImage(const SBuildOptions& options)
{
    if (options.binFiles < 1 || options.binFiles > 4)
        throw std::invalid_argument("the number of BIN files must be 1 to 4");
    // The 2 is one CODE byte plus the pad byte; the default minimum is 724 + 2048 + 1024 + 2 =
    // 3798. The 64-bit arithmetic keeps huge SRA sizes from wrapping past the check.
    const uint64_t minBin = uint64_t{kHeaderSize} + options.sra0Size + options.sra1Size + 2;
    if (options.totalSize < kTableSize + minBin * options.binFiles)
        throw std::invalid_argument("a total size of " + std::to_string(options.totalSize)
                                    + " bytes leaves no room for " + std::to_string(options.binFiles)
                                    + " BIN file(s) of at least " + std::to_string(minBin) + " bytes");

    // Share the space after the table in the reference proportions; the last
    // BIN file takes what rounding leaves.
    const uint64_t space = options.totalSize - kTableSize;
    const uint64_t weights = kReferenceWeight0 + uint64_t{kReferenceWeightN} * (options.binFiles - 1);
    std::vector<uint32_t> lengths(options.binFiles);
    uint64_t given = 0;
    for (unsigned i = 0; i + 1 < options.binFiles; ++i) {
        const uint64_t weight = i == 0 ? kReferenceWeight0 : kReferenceWeightN;
        // The product fits in 64 bits, as the space is below 2^32 and the weights below 2^19. By
        // default the space equals the weights, 659816, so each share is exactly its weight.
        lengths[i] = static_cast<uint32_t>(space * weight / weights);
        given += lengths[i];
    }
    lengths.back() = static_cast<uint32_t>(space - given);
    for (unsigned i = 0; i < options.binFiles; ++i) {
        // Enough space in total can still leave a small share short: 7628 bytes for two default
        // BIN files split into 5377 and 2219, and the second is below 3798.
        if (lengths[i] < minBin)
            throw std::invalid_argument("BIN file " + std::to_string(i) + " would have only "
                                        + std::to_string(lengths[i]) + " bytes, fewer than "
                                        + std::to_string(minBin));
    }

    // The zero fill matters: header bytes, record tails and table entries that no later step
    // writes rely on it.
    std::vector<uint8_t> image(options.totalSize, 0);
    uint32_t offset = kTableSize;
    for (unsigned i = 0; i < options.binFiles; ++i) {
        PutU32(image.data() + 8 * i, offset);
        PutU32(image.data() + 8 * i + 4, lengths[i]);
        const bool first = i == 0;
        WriteBinFile(image.data() + offset, lengths[i], first ? options.version : options.otherVersion,
                     first ? options.build : options.otherBuild, options, i);
        offset += lengths[i];
    }
    // Entries past the last BIN file stay 0/0: unused.
    return image;
}

} // namespace LumoImage
