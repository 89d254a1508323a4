#pragma once
// The time the USB manager judges its own deadlines by (how long a port has
// been open). Tests give it a clock they step.

#include <chrono>
#include <memory>

namespace Brom::USB {

class IClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~IClock() = default;
    /// The current time. Any thread.
    virtual TimePoint Now() const = 0;
};

/// The system's steady clock.
std::shared_ptr<const IClock> SteadyClock();

} // namespace Brom::USB
