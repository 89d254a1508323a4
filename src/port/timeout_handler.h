#pragma once
// The one-shot reply timer every protocol client inherits. Start, stop and
// expiry all happen on the GUI thread.

#include <wx/timer.h>

namespace Brom::Port {

class CTimeoutHandler : public wxTimer {
public:
    /// Every reply timeout of the system.
    static constexpr int kReplyTimeoutMs = 20000;

    CTimeoutHandler() = default;

    /// Starts (or restarts from the full duration) the one-shot timer.
    /// Returns whether the toolkit started it.
    bool StartTimeout(int milliseconds);
    /// Stops the timer if it runs.
    void StopTimeout();
    /// The timeout expired (the timer is already stopped).
    virtual void OnTimeout() = 0;

    /// Test hook: if the timer runs, expires it now as if its whole
    /// duration had passed. Returns whether it was running.
    bool ExpireNow();

    void Notify() override;
};

} // namespace Brom::Port
