/*
 * Tests that the image builder lays out its bytes as the format demands: a 32-byte table of offset
 * and size pairs, then BIN files back to back, each with a 724-byte header, three sections and one
 * closing byte. The big-endian readers and the byte sum feed one checker, which the layout tests
 * run on a BIN file at a position known beforehand or read from the table. Some tests also have
 * ExamineImage judge the same bytes. The others cover repeatable output, the seed, options that
 * must throw, and resealing a header after an edit.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/image_check.h"
#include "lumo-image/image_builder.h"

namespace {

// Field readers written here on purpose: the builder is checked against the
// format's byte layout, not against the decoder it feeds.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    // Widening before the shift matters: a plain byte becomes a signed int, and 0x80 or more
    // shifted by 24 would not fit in it. Bytes 00 07 20 92 give 0x72092.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Sum32(const std::vector<uint8_t>& b, size_t at, size_t length)
{
    // Unsigned addition wraps modulo 2^32, as the 32-bit section checksums expect. The range is
    // not checked here, so the caller must keep it inside b.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += b[at + i];
    return sum;
}

// The parts of a section record that stay the same in the images tested here; sizes and offsets
// vary with the options and are read from the image.
struct SSectionExpect {
    const char* name;
    uint32_t address;
    bool compressed;
};

// In record order. SRA1 is expected at 0x20000800 even when an image is built with a smaller SRA0,
// so the addresses are constants and not sums of sizes.
const SSectionExpect kSections[] = {
    {"SRA0", 0x20000000, false}, {"SRA1", 0x20000800, false}, {"CODE", 0x30000400, true}};

// Checks one BIN file of an image byte by byte against the format's rules.
void ExpectBinFile(const std::vector<uint8_t>& image, uint32_t at, uint32_t length, uint16_t version,
                   uint16_t build)
{
    SCOPED_TRACE("BIN file at " + std::to_string(at));
    EXPECT_EQ(U16(image, at + 0), version);
    EXPECT_EQ(image[at + 2], 1) << "formatVersion";
    EXPECT_EQ(image[at + 3], 0);
    EXPECT_EQ(U16(image, at + 4), build);
    // The sum covers the 716 bytes from offset 8 to the header's end at 724. Version, format
    // version, build and the checksum field itself lie before that range, so changing them leaves
    // the checksum valid.
    EXPECT_EQ(static_cast<uint16_t>(~(Sum32(image, at + 8, 716) & 0xFFFF)), U16(image, at + 6)) << "header checksum";
    for (size_t i = 8; i < 19; ++i)
        EXPECT_EQ(image[at + i], 0) << "reserved byte " << i;
    // Fatal, because the loop below reads three records. It ends this function but not the test
    // that called it.
    ASSERT_EQ(image[at + 19], 3) << "sectionCount";

    // The header is 20 bytes plus room for 16 records of 44: 20 + 704 = 724. Section offsets count
    // from the start of the BIN file, not of the image.
    uint32_t expectedOffset = 724;
    for (size_t s = 0; s < 3; ++s) {
        const size_t r = at + 20 + 44 * s;
        EXPECT_EQ(std::string(image.begin() + static_cast<std::ptrdiff_t>(r),
                              image.begin() + static_cast<std::ptrdiff_t>(r + 4)),
                  kSections[s].name);
        const uint32_t offset = U32(image, r + 4);
        const uint32_t size = U32(image, r + 8);
        const uint32_t compressedSize = U32(image, r + 20);
        EXPECT_EQ(offset, expectedOffset) << "sections follow the header back to back";
        EXPECT_EQ(U32(image, r + 12), kSections[s].address);
        // A compressed section takes up its compressed size in the image, a plain one its full
        // size, and the checksum is taken over those stored bytes. For an empty SRA0 or SRA1 the
        // sum is 0 and the expected checksum 0xFFFFFFFF.
        const uint32_t stored = kSections[s].compressed ? compressedSize : size;
        // Added in 64 bits so that a huge offset cannot wrap round and pass; fatal because the
        // next line reads that range.
        ASSERT_LE(uint64_t{offset} + stored, length);
        const uint32_t storedChecksum = ~Sum32(image, at + offset, stored);
        if (kSections[s].compressed) {
            EXPECT_NE(compressedSize, 0u);
            EXPECT_GT(size, compressedSize);
            EXPECT_EQ(U32(image, r + 24), storedChecksum) << "compressedChecksum, all 32 bits";
        } else {
            EXPECT_EQ(compressedSize, 0u);
            EXPECT_EQ(U32(image, r + 16), storedChecksum) << "checksum, all 32 bits";
            EXPECT_EQ(U32(image, r + 24), 0u);
        }
        for (size_t i = 28; i < 44; ++i)
            EXPECT_EQ(image[r + i], 0) << "record byte " << i;
        expectedOffset = offset + stored;
    }
    // For the first reference BIN file: 724 + 2048 + 1024 + 463293 bytes of CODE + 1 = 467090,
    // which is 0x72092.
    EXPECT_EQ(expectedOffset + 1, length) << "one byte longer than the last section's stored bytes";
    for (size_t i = 20 + 44 * 3; i < 724; ++i)
        ASSERT_EQ(image[at + i], 0) << "unused records are zero, byte " << i;
}

TEST(ImageBuilder, DefaultOptions_GiveTheReferenceLayout)
{
    const std::vector<uint8_t> image = LumoImage::BuildImage();
    ASSERT_EQ(image.size(), 659848u);
    const std::vector<uint8_t> table(image.begin(), image.begin() + 32);
    const std::vector<uint8_t> expectedTable = {
        0x00, 0x00, 0x00, 0x20, 0x00, 0x07, 0x20, 0x92, // entry 0: 0x20, 0x72092
        0x00, 0x07, 0x20, 0xB2, 0x00, 0x02, 0xF0, 0xD6, // entry 1: 0x720B2, 0x2F0D6
        0, 0, 0, 0, 0, 0, 0, 0,                         // entry 2: unused
        0, 0, 0, 0, 0, 0, 0, 0,                         // entry 3: unused
    };
    // The entries account for the whole image: 0x20 + 0x72092 = 0x720B2, and 0x720B2 + 0x2F0D6 =
    // 0xA1188, which is 659848.
    EXPECT_EQ(table, expectedTable);
    ExpectBinFile(image, 0x20, 0x72092, 112, 182);
    ExpectBinFile(image, 0x720B2, 0x2F0D6, 30, 36);
    EXPECT_EQ(ExamineImage(image.data(), image.size(), nullptr), ImageFault::None);
}

TEST(ImageBuilder, ReferenceCode_IsPseudoRandom)
{
    // Stored CODE bytes must not be a constant fill: a transfer that drops
    // or repeats a chunk has to change the data and the closing checksum.
    const std::vector<uint8_t> image = LumoImage::BuildImage();
    // Record 2 is CODE, with its offset field 4 bytes in. That offset is 724 + 0x800 + 0x400 =
    // 0xED4 within the BIN file at 0x20, so the data starts at 0xEF4.
    const uint32_t code = 0x20 + U32(image, 0x20 + 20 + 44 * 2 + 4);
    std::vector<int> counts(256);
    for (size_t i = 0; i < 65536; ++i)
        ++counts[image[code + i]];
    // 65536 bytes over 256 values average 256 of each; asking for more than half of that leaves
    // room for chance.
    for (int c : counts)
        EXPECT_GT(c, 128) << "every byte value occurs";
    // Even counts would also suit a short repeating pattern, so two neighbouring stretches of 4096
    // bytes must differ.
    EXPECT_NE(std::vector<uint8_t>(image.begin() + code, image.begin() + code + 4096),
              std::vector<uint8_t>(image.begin() + code + 4096, image.begin() + code + 8192));
}

TEST(ImageBuilder, SameOptions_SameBytes)
{
    LumoImage::SBuildOptions options;
    options.version = 201;
    options.seed = 99;
    // Two builds in one process also show that nothing carried over from the first call alters the
    // second.
    EXPECT_EQ(LumoImage::BuildImage(), LumoImage::BuildImage());
    EXPECT_EQ(LumoImage::BuildImage(options), LumoImage::BuildImage(options));
}

TEST(ImageBuilder, OtherSeed_SameLayoutOtherContents)
{
    LumoImage::SBuildOptions options;
    options.seed = 1;
    const auto a = LumoImage::BuildImage();
    const auto b = LumoImage::BuildImage(options);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 32, b.begin())) << "same table";
    EXPECT_NE(a, b);
    ExpectBinFile(b, 0x20, 0x72092, 112, 182);
}

TEST(ImageBuilder, Options_GiveValidImagesOfThatShape)
{
    struct SCase {
        uint16_t version;
        uint16_t build;
        uint32_t totalSize;
        unsigned binFiles;
        uint32_t sra0;
        uint32_t sra1;
    };
    // The small totals leave little for CODE: with two 16-byte SRA sections, 1000 - 32 - 724 - 32
    // - 1 = 211 bytes.
    const SCase cases[] = {
        {113, 5, 659848, 2, 0x800, 0x400},
        {112, 182, 659848, 1, 0x800, 0x400},
        {200, 1, 100000, 4, 0x800, 0x400},
        {300, 2, 2000000, 3, 0x800, 0x400},
        {65535, 65535, 32 + 724 + 2, 1, 0, 0},  // the smallest: one CODE byte and the pad
        {1, 1, 1000, 1, 16, 16},
        {2, 2, 5000, 2, 32, 32},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.totalSize) + ", " + std::to_string(c.binFiles) + " BIN files");
        LumoImage::SBuildOptions options;
        options.version = c.version;
        options.build = c.build;
        options.totalSize = c.totalSize;
        options.binFiles = c.binFiles;
        options.sra0Size = c.sra0;
        options.sra1Size = c.sra1;
        const std::vector<uint8_t> image = LumoImage::BuildImage(options);
        ASSERT_EQ(image.size(), c.totalSize);

        // The BIN files fill the space after the table back to back.
        uint32_t next = 32;
        for (unsigned i = 0; i < 4; ++i) {
            const uint32_t offset = U32(image, 8 * i);
            const uint32_t size = U32(image, 8 * i + 4);
            if (i >= c.binFiles) {
                EXPECT_EQ(offset, 0u);
                EXPECT_EQ(size, 0u);
                continue;
            }
            EXPECT_EQ(offset, next);
            // The requested version and build go into the first BIN file; later ones keep 30 and
            // 36. ExamineImage must therefore report the first file's numbers below.
            const bool first = i == 0;
            ExpectBinFile(image, offset, size, first ? c.version : 30, first ? c.build : 36);
            next = offset + size;
        }
        EXPECT_EQ(next, c.totalSize);

        SImageVersion version;
        ASSERT_EQ(ExamineImage(image.data(), image.size(), &version), ImageFault::None);
        EXPECT_EQ(version.version, c.version);
        EXPECT_EQ(version.build, c.build);
    }
}

TEST(ImageBuilder, ImpossibleOptions_Throw)
{
    struct SCase {
        const char* name;
        uint32_t totalSize;
        unsigned binFiles;
    };
    // With the default SRA sizes one BIN file needs 32 + 724 + 0x800 + 0x400 + 2 = 3830 bytes,
    // counting one CODE byte and the closing byte. The case here is 3829.
    const SCase cases[] = {
        {"no BIN file", 659848, 0},
        {"five BIN files", 659848, 5},
        {"too small for one", 32 + 724 + 0x800 + 0x400 + 1, 1},
        {"too small for four", 20000, 4},
        {"table only", 32, 1},
        {"nothing", 0, 1},
    };
    for (const SCase& c : cases) {
        LumoImage::SBuildOptions options;
        options.totalSize = c.totalSize;
        options.binFiles = c.binFiles;
        EXPECT_THROW(LumoImage::BuildImage(options), std::invalid_argument) << c.name;
    }
}

TEST(ImageBuilder, SealBinHeader_RestoresTheHeaderChecksum)
{
    std::vector<uint8_t> image = LumoImage::BuildImage();
    image[0x20 + 19] = 2; // sectionCount: the CODE section drops out
    // The section count lies inside the summed range, so the stored checksum no longer matches the
    // header.
    ASSERT_EQ(ExamineImage(image.data(), image.size(), nullptr), ImageFault::BinFileBroken);
    LumoImage::SealBinHeader(image.data() + 0x20);
    EXPECT_EQ(static_cast<uint16_t>(~(Sum32(image, 0x20 + 8, 716) & 0xFFFF)), U16(image, 0x20 + 6));
    image[0x20 + 19] = 3;
    LumoImage::SealBinHeader(image.data() + 0x20);
    // Comparing the whole image shows that, with the count put back, sealing has changed nothing
    // but the checksum field.
    EXPECT_EQ(image, LumoImage::BuildImage());
}

} // namespace
