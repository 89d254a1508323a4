#pragma once
// A clock for the USB manager that moves only when a test steps it.
#include <atomic>
#include <chrono>

#include "usb/clock.h"

namespace LumoTest {

class CManualClock final : public Brom::USB::IClock {
public:
    TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(m_now.load())); }
    void Advance(std::chrono::milliseconds span)
    {
        m_now.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
    }

private:
    std::atomic<int64_t> m_now{1'000'000'000};
};

} // namespace LumoTest
