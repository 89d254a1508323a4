/*
 * Supplies the system's monotonic time through one stateless object, built on the first call and
 * shared by later callers.
 */
#include "usb/clock.h"

namespace Brom::USB {

namespace {

class CSteadyClock final : public IClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

std::shared_ptr<const IClock> SteadyClock()
{
    static const auto clock = std::make_shared<const CSteadyClock>();
    return clock;
}

} // namespace Brom::USB
