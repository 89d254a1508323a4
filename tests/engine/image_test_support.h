#pragma once
// Helpers for the OS image tests: big-endian field access, exact-size copies
// (so AddressSanitizer sees any read past the end) and a recording IProgress.
#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/recording_progress.h"

namespace ImageTest {

using LumoTest::GetU16;
using LumoTest::GetU32;
using LumoTest::PutU32;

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
