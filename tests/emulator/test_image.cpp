#include "emulator/test_image.h"

#include <cstddef>

namespace LumoTest {

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

uint32_t Sum(const std::vector<uint8_t>& b, size_t from, size_t count)
{
    uint32_t s = 0;
    for (size_t i = from; i < from + count; ++i)
        s += b[i];
    return s;
}

} // namespace

std::vector<uint8_t> BuildTestImage(uint16_t version, uint16_t build, uint32_t codeSize)
{
    constexpr size_t kBin = 0x20;
    constexpr size_t kHeader = 724;
    constexpr uint32_t kSra0 = 64;
    const uint32_t binSize = static_cast<uint32_t>(kHeader + kSra0 + codeSize + 1);
    std::vector<uint8_t> image(kBin + binSize, 0);
    // Container table: entry 0 = the BIN file, entries 1..3 unused.
    Put32(image, 0, kBin);
    Put32(image, 4, binSize);
    for (size_t e = 1; e < 4; ++e)
        Put32(image, e * 8, 0xFFFFFFFF);
    // Section data.
    uint32_t seed = version * 31u + build;
    for (size_t i = kBin + kHeader; i < image.size() - 1; ++i) {
        seed = seed * 1103515245u + 12345u;
        image[i] = static_cast<uint8_t>(seed >> 16);
    }
    // Header.
    const size_t h = kBin;
    Put16(image, h + 0, version);
    image[h + 2] = 1; // format version
    Put16(image, h + 4, build);
    image[h + 19] = 2; // sections
    const size_t s0 = h + 20;
    image[s0] = 'S'; image[s0 + 1] = 'R'; image[s0 + 2] = 'A'; image[s0 + 3] = '0';
    Put32(image, s0 + 4, kHeader);
    Put32(image, s0 + 8, kSra0);
    Put32(image, s0 + 12, 0x20000000);
    Put32(image, s0 + 16, ~Sum(image, kBin + kHeader, kSra0));
    const size_t s1 = s0 + 44;
    image[s1] = 'C'; image[s1 + 1] = 'O'; image[s1 + 2] = 'D'; image[s1 + 3] = 'E';
    Put32(image, s1 + 4, kHeader + kSra0);
    Put32(image, s1 + 8, codeSize * 2);     // unpacked size
    Put32(image, s1 + 12, 0x30000400);
    Put32(image, s1 + 16, 0x12345678);      // of the unpacked data: not checked
    Put32(image, s1 + 20, codeSize);        // compressed
    Put32(image, s1 + 24, ~Sum(image, kBin + kHeader + kSra0, codeSize));
    Put16(image, h + 6, static_cast<uint16_t>(~Sum(image, h + 8, kHeader - 8)));
    return image;
}

} // namespace LumoTest
