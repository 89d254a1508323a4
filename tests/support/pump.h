#pragma once
// Deterministic event pumping for tests that run under the console event loop.
#include <chrono>
#include <functional>

namespace LumoTest {

/// Dispatches pending events, timers and idle handlers until `done` returns
/// true or `bound` passes. Returns the last value of `done`. The bound only
/// guards against a hang; tests never rely on it for timing.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(10));

/// Dispatches events for the given time (lets timers due in that span fire).
void PumpFor(std::chrono::milliseconds span);

} // namespace LumoTest
