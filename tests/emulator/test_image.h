#pragma once
// A small OS image builder for the emulator's tests: a container table and
// one BIN file with sections "SRA0" (plain) and "CODE" (stored as if
// compressed), all checksums right.

#include <cstdint>
#include <vector>

namespace LumoTest {

/// An image of about `codeSize` + 800 bytes carrying `version` and `build`.
std::vector<uint8_t> BuildTestImage(uint16_t version, uint16_t build, uint32_t codeSize = 3000);

} // namespace LumoTest
