#pragma once
// What the instrument's boot loader checks before it starts the OS in its
// flash: the container table (four entries of offset and size), and the first
// BIN file's 724-byte header and section checksums. A valid image gives the
// OS version and build the instrument then reports.

#include <cstdint>
#include <optional>
#include <span>

namespace Lumo::Emulator {

struct SSoftwareVersion {
    uint16_t version = 0;
    uint16_t build = 0;
    bool operator==(const SSoftwareVersion&) const = default;
};

/// Checks the image at the start of `flash` (any bytes after it are
/// ignored). Returns the version and build of BIN file 0, or nothing when the
/// image is not bootable. Never reads outside `flash`.
std::optional<SSoftwareVersion> CheckBootImage(std::span<const uint8_t> flash);

/// How many bytes from the start of a flash area of `flashSize` bytes the
/// boot check reads, given at least the area's first 32 bytes (the container
/// table) in `start`; never more than `flashSize`.
uint64_t BootCheckExtent(std::span<const uint8_t> start, uint64_t flashSize);

/// 16-bit byte sum, the checksum of images and of transfers.
uint16_t ByteSum16(std::span<const uint8_t> bytes, uint16_t initial = 0);

} // namespace Lumo::Emulator
