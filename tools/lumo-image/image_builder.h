#pragma once
// Builds synthetic OS images by the container's rules: a 32-byte entry table
// and one to four BIN files, each with sections "SRA0", "SRA1" (stored plain)
// and "CODE" (stored compressed: pseudo-random bytes), every checksum correct.
// The same options always give the same bytes. With default options the
// result is the reference layout: 659,848 bytes, BIN file 0 at 0x20 (0x72092
// bytes, version 112, build 182), BIN file 1 at 0x720B2 (0x2F0D6 bytes,
// version 30, build 36), entries 2 and 3 unused.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace LumoImage {

constexpr uint32_t kReferenceImageSize = 659848;
constexpr uint64_t kDefaultSeed = 0x4C554D4F51374C31; // "LUMOQ7L1"

struct SBuildOptions {
    uint16_t version = 112;      ///< version of BIN file 0 (times 100)
    uint16_t build = 182;        ///< build of BIN file 0
    uint16_t otherVersion = 30;  ///< version of BIN files 1 to 3
    uint16_t otherBuild = 36;    ///< build of BIN files 1 to 3
    uint32_t totalSize = kReferenceImageSize; ///< whole container, bytes
    unsigned binFiles = 2;       ///< 1 to 4
    uint32_t sra0Size = 0x800;   ///< stored bytes of "SRA0" in every BIN file
    uint32_t sra1Size = 0x400;   ///< stored bytes of "SRA1" in every BIN file
    uint64_t seed = kDefaultSeed; ///< the pseudo-random contents
};

/// Builds an image. The space after the table is shared among the BIN files
/// in the reference proportions (BIN file 0 weighs 0x72092, every other
/// 0x2F0D6); each BIN file is a header, SRA0, SRA1, CODE (taking the rest)
/// and one pad byte. Throws std::invalid_argument when binFiles is not 1 to 4
/// or a BIN file would have no room for a CODE byte.
std::vector<uint8_t> BuildImage(const SBuildOptions& options = {});

/// Recomputes the header checksum (bytes 6 and 7) of the BIN file whose
/// 724-byte header starts at `header`, after a test changed header bytes.
void SealBinHeader(uint8_t* header);

} // namespace LumoImage
