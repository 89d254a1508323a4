#pragma once
// Helpers for the OS image tests: big-endian field access, exact-size copies
// (so AddressSanitizer sees any read past the end) and a recording IProgress.
#include <cstdint>
#include <string>
#include <vector>

#include "support/recording_progress.h"

namespace ImageTest {

inline uint32_t GetU32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

inline uint16_t GetU16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

/// Offset of section record `i` inside a BIN file.
constexpr size_t RecordAt(size_t i)
{
    return 20 + 44 * i;
}

/// A copy of `length` bytes from `at`, in a buffer of exactly that size.
inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t at, size_t length)
{
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(at),
                                b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

/// Records every call as "status: ...", "message: ...", "version: ...".
using LumoTest::CRecordingProgress;

} // namespace ImageTest
