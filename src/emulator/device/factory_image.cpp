/*
 * Assembles a 32-byte container table, a 724-byte BIN header and 256 code bytes, 1012 bytes in
 * all. The layout and checksums are those CheckBootImage tests, so both must change together.
 */
#include "emulator/device/factory_image.h"

#include <array>

#include "emulator/codec/byte_writer.h"
#include "emulator/device/image_check.h"

namespace Lumo::Emulator {

std::vector<uint8_t> BuildFactoryImage(uint16_t version, uint16_t build)
{
    constexpr uint32_t kBinOffset = 0x20;
    constexpr uint32_t kHeaderSize = 724;
    constexpr uint32_t kCodeAddress = 0x30000400;
    std::array<uint8_t, 256> code{};
    // The pattern depends on version and build, and the cast keeps its low 8 bits.
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7 + version + build);
    const uint32_t binSize = kHeaderSize + static_cast<uint32_t>(code.size());

    // BIN header bytes 8..723 first: the header checksum covers them.
    CByteWriter tail;
    // Eleven bytes from header byte 8 put the section count at byte 19, where CheckBin reads it.
    tail.Bytes(std::array<uint8_t, 11>{}).U8(1); // reserved, section count
    tail.Text("CODE")
        .U32BE(kHeaderSize)
        .U32BE(static_cast<uint32_t>(code.size()))
        .U32BE(kCodeAddress)
        .U32BE(static_cast<uint32_t>(~uint32_t{ByteSum16(code)}))
        .U32BE(0)
        .U32BE(0)
        .Bytes(std::array<uint8_t, 16>{});
    std::vector<uint8_t> rest = tail.Take();
    // Zero-fills the unused section records, giving 716 bytes that follow the 8 written below.
    rest.resize(kHeaderSize - 8, 0);

    CByteWriter image;
    image.U32BE(kBinOffset).U32BE(binSize);
    for (int i = 0; i < 3; ++i)
        image.U32BE(0xFFFFFFFF).U32BE(0);
    image.U16BE(version).U8(1).U8(0).U16BE(build).U16BE(static_cast<uint16_t>(~ByteSum16(rest)));
    image.Bytes(rest).Bytes(code);
    return image.Take();
}

} // namespace Lumo::Emulator
