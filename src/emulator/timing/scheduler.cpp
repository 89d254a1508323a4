/*
 * Keeps timed actions in a map ordered by due time and then by sequence number, and runs them one
 * at a time with the mutex released. Run does this on the scheduler's own thread; RunDue does it
 * on the caller's thread when there is no such thread. m_wake tells Run that the queue, the clock
 * or the stop flag changed, and m_idle tells waiting callers that nothing due is left or that an
 * action has ended. HasDue reads shared state, so its callers hold the mutex.
 */
#include "emulator/timing/scheduler.h"

namespace Lumo::Emulator {

CScheduler::CScheduler(EClock clock) : m_clock(clock), m_start(std::chrono::steady_clock::now())
{
    if (m_clock != EClock::ManualInline)
        m_thread = std::thread([this] { Run(); });
}

CScheduler::~CScheduler()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

CScheduler::Duration CScheduler::Now() const
{
    if (m_clock != EClock::Steady) {
        std::lock_guard lock(m_mutex);
        return m_manualNow;
    }
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - m_start);
}

void CScheduler::At(Duration due, Action action)
{
    {
        std::lock_guard lock(m_mutex);
        m_actions.emplace(std::make_pair(due, m_sequence++), std::move(action));
    }
    // The new action may be due before the one Run is sleeping for, so Run has to work out its
    // wait again.
    m_wake.notify_all();
}

void CScheduler::Advance(Duration span)
{
    std::unique_lock lock(m_mutex);
    m_manualNow += span;
    if (m_clock == EClock::ManualInline) {
        RunDue(lock);
        return;
    }
    m_wake.notify_all();
    m_idle.wait(lock, [this] { return m_stop || (!m_running && !HasDue()); });
}

void CScheduler::WaitIdle()
{
    std::unique_lock lock(m_mutex);
    if (m_clock == EClock::ManualInline) {
        RunDue(lock);
        return;
    }
    m_idle.wait(lock, [this] { return m_stop || (!m_running && !HasDue()); });
}

void CScheduler::RunDue(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (m_running) {
            m_idle.wait(lock); // another thread is running one: it goes first
            continue;
        }
        if (m_stop || !HasDue())
            return;
        {
            // Extracting the node keeps the action alive outside the map, so an action may call At
            // while the mutex is free.
            auto node = m_actions.extract(m_actions.begin());
            m_running = true;
            lock.unlock();
            node.mapped()(); // the action is destroyed unlocked, too
        }
        lock.lock();
        m_running = false;
        m_idle.notify_all();
    }
}

bool CScheduler::WaitEmpty(Duration limit)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_stop || (!m_running && m_actions.empty()); });
}

bool CScheduler::HasDue() const
{
    if (m_actions.empty())
        return false;
    const Duration now = m_clock != EClock::Steady
        ? m_manualNow
        : std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - m_start);
    return m_actions.begin()->first.first <= now;
}

void CScheduler::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (HasDue()) {
            {
                auto node = m_actions.extract(m_actions.begin());
                m_running = true;
                lock.unlock();
                node.mapped()(); // the action is destroyed unlocked, too
            }
            lock.lock();
            m_running = false;
            continue;
        }
        // Only reached when nothing is due, so a caller of Advance is not woken between two due
        // actions.
        m_idle.notify_all();
        if (m_actions.empty() || m_clock != EClock::Steady) {
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, m_start + m_actions.begin()->first.first);
        }
    }
    m_idle.notify_all();
}

} // namespace Lumo::Emulator
