#pragma once
// A small waitable event (auto-reset) and a wait on several of them: what the
// transport's listener thread waits on. One implementation per platform,
// chosen by the build: eventfd + poll on Linux (driver_event_linux.cpp),
// Win32 events + WaitForMultipleObjects on Windows (driver_event_win32.cpp).

#include <cstddef>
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

    bool IsValid() const { return m_native != kNone; }
    int32_t Error() const { return m_error; }

    /// Signals the event. Any thread. Returns 0 or errno.
    int32_t Set();
    /// Clears the event without waiting. Any thread.
    void Reset();

    /// Waits until one of `events` is signalled (and resets that one, as an
    /// auto-reset event does) or `timeoutMs` passes (-1: forever).
    /// Returns the index of the signalled event (the lowest if several),
    /// kTimeout, or kFailed with `error` set (EINVAL for no events or more
    /// than kMaxWait of them, or for an event that is not valid).
    static int WaitAny(std::span<CDriverEvent* const> events, int timeoutMs, int32_t& error);

    static constexpr int kTimeout = -1;
    static constexpr int kFailed = -2;
    /// The most events one WaitAny takes (the bound of Windows' wait).
    static constexpr size_t kMaxWait = 64;

    /// The system's object: the eventfd, or the event's HANDLE.
    intptr_t Native() const { return m_native; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t m_native = kNone;
    int32_t m_error = 0;
};

} // namespace Brom::USB::Driver
