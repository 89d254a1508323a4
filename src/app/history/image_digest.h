#pragma once
// The SHA-256 of an OS image, as lowercase hex: what the update history
// keeps of the image a run installed, so that a file can be told apart from
// another with the same version (compare with `sha256sum FILE`). One source
// per platform: GLib's checksum on Linux, the system's CNG on Windows.

#include <cstdint>
#include <span>
#include <string>

/// 64 hex digits; empty when the platform's hash fails. Any thread.
std::string ImageSha256(std::span<const uint8_t> bytes);
