#pragma once
// OS images for the emulator's tests, made by the project's image builder:
// one BIN file with "SRA0", "SRA1" (plain) and "CODE" (compressed), every
// checksum right.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace LumoTest {

/// Where BIN file 0 starts and where its section records are.
constexpr size_t kTestBinAt = 0x20;
constexpr size_t kTestSectionRecord = 44;
constexpr size_t kTestSectionsAt = kTestBinAt + 20;

/// A small image (about `codeSize` + 850 bytes) carrying `version` and `build`.
std::vector<uint8_t> BuildTestImage(uint16_t version, uint16_t build, uint32_t codeSize = 3000);

} // namespace LumoTest
