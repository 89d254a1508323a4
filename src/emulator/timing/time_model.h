#pragma once
// How long the instrument takes: zero for tests, close to a real instrument
// for the demo.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Lumo::Emulator {

struct STimeModel {
    using Duration = std::chrono::microseconds;

    Duration turnaround{0};      ///< from a request to its reply (USB and firmware)
    Duration eraseBlock{0};      ///< erasing one flash block
    uint32_t writeBytesPerSecond = 0; ///< flash programming speed; 0 = instantaneous
    Duration rebootTime{0};      ///< off the bus until back at a new address

    /// Time to program `bytes` into flash.
    Duration WriteTime(size_t bytes) const;

    /// No delays at all.
    static STimeModel Fast();
    /// A real instrument's delays, each multiplied by `factor` (at least 1).
    static STimeModel Real(uint32_t factor = 1);
};

} // namespace Lumo::Emulator
