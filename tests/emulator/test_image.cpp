/*
 * Makes a small image by passing the caller's version and fixed section sizes to the image
 * builder.
 */
#include "emulator/test_image.h"

#include "lumo-image/image_builder.h"

namespace LumoTest {

std::vector<uint8_t> BuildTestImage(uint16_t version, uint16_t build, uint32_t codeSize)
{
    LumoImage::SBuildOptions options;
    options.version = version;
    options.build = build;
    options.binFiles = 1;
    options.sra0Size = 64;
    options.sra1Size = 32;
    // By default 32 + 724 + 64 + 32 + 3000 + 1 = 3853.
    options.totalSize = static_cast<uint32_t>(32 + 724 + options.sra0Size + options.sra1Size + codeSize + 1);
    return LumoImage::BuildImage(options);
}

} // namespace LumoTest
