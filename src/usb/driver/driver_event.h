#pragma once
// A small waitable event (auto-reset) and a wait on several of them: what the
// transport's listener thread waits on. Backed by eventfd + poll.

#include <cstdint>
#include <span>

namespace Brom::USB::Driver {

class CDriverEvent {
public:
    /// Creates the event, not signalled. IsValid() is false if the system
    /// refused (errno in Error()).
    CDriverEvent();
    ~CDriverEvent();
    CDriverEvent(const CDriverEvent&) = delete;
    CDriverEvent& operator=(const CDriverEvent&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    int32_t Error() const { return m_error; }

    /// Signals the event. Any thread. Returns 0 or errno.
    int32_t Set();
    /// Clears the event without waiting. Any thread.
    void Reset();

    /// Waits until one of `events` is signalled (and resets that one, as an
    /// auto-reset event does) or `timeoutMs` passes (-1: forever).
    /// Returns the index of the signalled event (the lowest if several),
    /// kTimeout, or kFailed with `error` set.
    static int WaitAny(std::span<CDriverEvent* const> events, int timeoutMs, int32_t& error);

    static constexpr int kTimeout = -1;
    static constexpr int kFailed = -2;

private:
    int m_fd = -1;
    int32_t m_error = 0;
};

} // namespace Brom::USB::Driver
