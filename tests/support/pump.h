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

/// Dispatches until `settled` returns true and, after it did, no queued event
/// waits any more: whatever was queued before `settled` held has been
/// handled. For a test that shows that something does not happen: `settled`
/// tells that the thread which would have queued it has gone past that point.
/// The bound only guards against a hang.
bool PumpUntilSettled(const std::function<bool()>& settled,
                      std::chrono::milliseconds bound = std::chrono::seconds(10));

/// Dispatches events for the given time (lets timers due in that span fire).
void PumpFor(std::chrono::milliseconds span);

} // namespace LumoTest
