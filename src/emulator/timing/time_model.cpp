/*
 * Turns a programming speed into a duration and supplies the two ready-made sets of delays.
 */
#include "emulator/timing/time_model.h"

#include <algorithm>

namespace Lumo::Emulator {

using namespace std::chrono_literals;

STimeModel::Duration STimeModel::WriteTime(size_t bytes) const
{
    if (writeBytesPerSecond == 0)
        return Duration{0};
    // Multiplying in 64 bits before dividing keeps the microseconds: 65,536 bytes at 400,000 per
    // second take 163,840.
    return Duration{static_cast<int64_t>(uint64_t{bytes} * 1'000'000 / writeBytesPerSecond)};
}

STimeModel STimeModel::Fast()
{
    return STimeModel{};
}

STimeModel STimeModel::Real(uint32_t factor)
{
    factor = std::max<uint32_t>(factor, 1);
    STimeModel t;
    t.turnaround = 1ms * factor;
    t.eraseBlock = 120ms * factor;   // one 64 KiB NOR block
    // A speed is divided where the delays are multiplied.
    t.writeBytesPerSecond = 400'000 / factor;
    t.rebootTime = 2500ms * factor;  // boot loader, then USB enumeration
    return t;
}

} // namespace Lumo::Emulator
