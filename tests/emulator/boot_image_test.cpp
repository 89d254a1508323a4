// The boot loader's image check: what boots and what does not.

#include <gtest/gtest.h>

#include "emulator/device/factory_image.h"
#include "emulator/device/image_check.h"
#include "emulator/test_image.h"
#include "lumo-image/image_builder.h"

using namespace Lumo::Emulator;
using LumoTest::BuildTestImage;

namespace {

// Positions in this file count from the start of the whole image, so kBin + n is byte n of the BIN
// header.
constexpr size_t kBin = LumoTest::kTestBinAt;
// Section records of the test image: 0 "SRA0", 1 "SRA1", 2 "CODE".
constexpr size_t kSra0 = LumoTest::kTestSectionsAt;
// "CODE" is the third record, hence two record lengths past the first.
constexpr size_t kCode = LumoTest::kTestSectionsAt + 2 * LumoTest::kTestSectionRecord;

// An empty result means the image does not boot.
std::optional<SSoftwareVersion> Check(const std::vector<uint8_t>& image)
{
    return CheckBootImage(image);
}

// Re-seals the BIN header checksum after a change to bytes 8..723.
void Seal(std::vector<uint8_t>& image)
{
    // Without this, a case that spoils a header field would also carry a stale checksum, and its
    // refusal would prove nothing about the field itself.
    LumoImage::SealBinHeader(image.data() + kBin);
}

} // namespace

TEST(BootImage, ValidImage_GivesItsVersionAndBuild)
{
    EXPECT_EQ(Check(BuildTestImage(113, 7)), (SSoftwareVersion{113, 7}));
}

TEST(BootImage, TrailingErasedFlash_DoesNotMatter)
{
    auto image = BuildTestImage(112, 182);
    image.resize(image.size() + 70000, 0xFF);
    EXPECT_EQ(Check(image), (SSoftwareVersion{112, 182}));
}

TEST(BootImage, ReferenceImage_BootsAsVersion112Build182)
{
    EXPECT_EQ(Check(LumoImage::BuildImage()), (SSoftwareVersion{112, 182}));
}

TEST(BootImage, FactoryImage_Boots)
{
    EXPECT_EQ(Check(BuildFactoryImage(110, 100)), (SSoftwareVersion{110, 100}));
}

TEST(BootImage, BrokenImages_DoNotBoot)
{
    struct SCase {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // The first 32 bytes are a table of eight-byte entries, a big-endian offset and then a length,
    // so b[3] is the low byte of entry 0's offset and b[4] the high byte of its length. "header
    // byte changed" leaves out Seal on purpose, as the stale checksum is what it tests. Byte 2 of
    // the header lies outside the sealed range and needs no new seal.
    const SCase cases[] = {
        {"erased flash", [](auto& b) { std::fill(b.begin(), b.end(), 0xFF); }},
        {"no entry in use", [](auto& b) { std::fill(b.begin(), b.begin() + 8, 0xFF); }},
        {"entry 0 at offset 0", [](auto& b) { b[3] = 0; }},
        {"entry 0 past the end", [](auto& b) { b[4] = 0x7F; }},
        {"entries 0 and 1 overlap", [](auto& b) { b[8] = 0; b[9] = 0; b[10] = 0; b[11] = 0x30; b[15] = 0x10; }},
        {"erased BIN header", [](auto& b) { std::fill(b.begin() + kBin, b.begin() + kBin + 8, 0xFF); }},
        {"header byte changed", [](auto& b) { b[kBin + 10] ^= 1; }},
        {"format version 2", [](auto& b) { b[kBin + 2] = 2; }},
        {"no CODE section", [](auto& b) { b[kCode] = 'X'; Seal(b); }},
        {"two CODE sections", [](auto& b) { std::copy_n("CODE", 4, b.begin() + kSra0); Seal(b); }},
        {"CODE at 0xFFFFFFFF", [](auto& b) { std::fill_n(b.begin() + kCode + 12, 4, 0xFF); Seal(b); }},
        {"name byte 0x1F", [](auto& b) { b[kSra0 + 1] = 0x1F; Seal(b); }},
        {"section count 17", [](auto& b) { b[kBin + 19] = 17; Seal(b); }},
        {"section past the BIN file", [](auto& b) { b[kCode + 4] = 0x10; Seal(b); }},
        {"compressed byte changed", [](auto& b) { b[b.size() - 10] ^= 0x80; }},
        {"plain section byte changed", [](auto& b) { b[kBin + 724 + 3] ^= 0x01; }},
    };
    for (const auto& c : cases) {
        // The image is built afresh for each case because spoil changes it in place.
        auto image = BuildTestImage(113, 7);
        c.spoil(image);
        EXPECT_FALSE(Check(image)) << c.what;
    }
}

TEST(BootImage, TruncatedImages_AreRejectedWithoutReadingPastTheEnd)
{
    const auto image = BuildTestImage(113, 7);
    // 31 and 32 lie on both sides of a complete table, kBin + 723 is one byte short of the full
    // header, and the last length lacks just the final byte.
    for (size_t n : {size_t{0}, size_t{31}, size_t{32}, kBin + 723, image.size() - 1}) {
        // The copy ends exactly after n bytes, so a read beyond them leaves the vector instead of
        // finding the rest of the image.
        const std::vector<uint8_t> part(image.begin(), image.begin() + n);
        EXPECT_FALSE(Check(part)) << n;
    }
}
