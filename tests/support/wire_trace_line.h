#pragma once
// One line of the port's wire trace, "<microseconds> <tx|rx> <hex>", taken
// apart strictly so that tests notice a line of any other shape.

#include <cstdint>
#include <string>
#include <vector>

namespace LumoTest {

struct STraceLine {
    uint64_t micros = 0;   ///< time stamp: microseconds since the program started
    std::string direction; ///< "tx" or "rx"
    std::string hex;       ///< the frame, lowercase hex
};

/// Splits `line`; false when it is not exactly a decimal time stamp, one
/// space, "tx" or "rx", one space and non-empty lowercase hex of whole bytes.
bool ParseTraceLine(const std::string& line, STraceLine& parsed);

/// Every line of a trace file's text; a line of another shape is a test
/// failure (reported, and left out).
std::vector<STraceLine> ParseTrace(const std::string& text);

} // namespace LumoTest
