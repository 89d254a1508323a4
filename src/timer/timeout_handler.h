#pragma once
// The one-shot reply timer every protocol client inherits. Start, stop and
// expiry all happen on the GUI thread.
//
// A client restarts its timer with every request, thousands of times in an
// update; starting and stopping the toolkit's timer each time would cost
// more than the request itself. So the reply timer keeps its own deadline:
// a stop only disarms it, a restart only moves the deadline, and the
// toolkit's timer, when it fires before the deadline, is started again for
// the rest. Whatever the toolkit does, OnTimeout runs once per expiry, never
// early and never after a stop.

#include <chrono>

#include <wx/timer.h>

namespace Brom::Port {

class CTimeoutHandler : public wxTimer {
public:
    /// Every reply timeout of the system.
    static constexpr int kReplyTimeoutMs = 20000;

    CTimeoutHandler() = default;

    /// Starts (or restarts from the full duration) the one-shot timer.
    /// Returns whether the toolkit started it (true when its timer was
    /// running already).
    bool StartTimeout(int milliseconds);
    /// Stops the timer if it runs.
    void StopTimeout();
    /// The timeout expired (the timer is already stopped).
    virtual void OnTimeout() = 0;

    /// The reply timer runs: started and neither stopped nor expired since.
    bool IsRunning() const { return m_armed; }
    /// The duration of the last start.
    int GetInterval() const { return m_duration; }

    /// Test hook: if the timer runs, expires it now as if its whole
    /// duration had passed. Returns whether it was running.
    bool ExpireNow();

    void Notify() override;

private:
    using Clock = std::chrono::steady_clock;

    bool m_armed = false;
    int m_duration = 0;
    Clock::time_point m_deadline{};
    // When the toolkit's timer fires, while it runs.
    Clock::time_point m_toolkitDue{};
};

} // namespace Brom::Port
