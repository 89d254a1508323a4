/*
 * Compares the OS image built into the program with the image file named by the build, and with
 * the reference image when that is the one embedded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/resources/embedded_image.h"
#include "engine/image_check.h"
#include "engine/image_test_support.h"
#include "lumo-image/image_builder.h"

namespace {

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<uint8_t> ReadWholeFile(const char* path)
{
    // Binary mode keeps Windows from translating line ends and altering the bytes.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbeddedImage, Bytes_EqualTheImageFileOfTheBuild)
{
    const std::span<const uint8_t> embedded = EmbeddedOsImage();
    const std::vector<uint8_t> file = ReadWholeFile(LUMO_EMBEDDED_IMAGE_FILE);
    ASSERT_FALSE(file.empty()) << LUMO_EMBEDDED_IMAGE_FILE;
    ASSERT_EQ(embedded.size(), file.size());
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(embedded.data()) % 16, 0u) << "16-byte aligned";
    // A second call must return the same address, not a new buffer.
    EXPECT_EQ(EmbeddedOsImage().data(), embedded.data()) << "never copied";
}

TEST(EmbeddedImage, ReferenceBuild_IsTheReferenceImageAndShowsV112)
{
    // Another embedded image is legitimate, so the test is skipped rather than failed.
    if (!LUMO_EMBEDDED_IMAGE_IS_REFERENCE)
        GTEST_SKIP() << "the build embeds " << LUMO_EMBEDDED_IMAGE_FILE;
    const std::span<const uint8_t> embedded = EmbeddedOsImage();
    const std::vector<uint8_t> reference = LumoImage::BuildImage();
    ASSERT_EQ(embedded.size(), 659848u);
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), reference.begin()));

    ImageTest::CRecordingProgress progress;
    SImageVersion version;
    EXPECT_TRUE(CheckImage(embedded.data(), embedded.size(), progress, version));
    EXPECT_EQ(progress.calls, std::vector<std::string>{"version: v1.12"});
}

} // namespace
