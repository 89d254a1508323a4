#include "timer/timeout_handler.h"

#include <algorithm>

namespace Brom::Port {

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    m_duration = milliseconds;
    // A toolkit timer that fires before the new deadline serves as it is:
    // Notify starts it again for the rest.
    if (wxTimer::IsRunning() && m_toolkitDue <= deadline) {
        m_deadline = deadline;
        m_armed = true;
        return true;
    }
    if (wxTimer::IsRunning())
        Stop();
    m_armed = Start(milliseconds, wxTIMER_ONE_SHOT);
    m_deadline = deadline;
    m_toolkitDue = deadline;
    return m_armed;
}

void CTimeoutHandler::StopTimeout()
{
    // The toolkit's timer may run on; when it fires, nothing is armed.
    m_armed = false;
}

bool CTimeoutHandler::ExpireNow()
{
    if (!m_armed)
        return false;
    if (wxTimer::IsRunning())
        Stop();
    m_armed = false;
    OnTimeout();
    return true;
}

void CTimeoutHandler::Notify()
{
    if (!m_armed)
        return;
    const Clock::time_point now = Clock::now();
    if (now < m_deadline) {
        // Restarted since the toolkit's timer was started: wait for the rest.
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now);
        const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 1));
        m_toolkitDue = now + std::chrono::milliseconds(ms);
        if (Start(ms, wxTIMER_ONE_SHOT))
            return;
        // The toolkit cannot start it again: better early than never.
    }
    m_armed = false;
    OnTimeout();
}

} // namespace Brom::Port
