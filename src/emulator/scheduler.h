#pragma once
// The instrument's own thread: runs timed actions (replies that become ready,
// leaving and rejoining the bus) in time order. The clock is either the steady
// clock or a manual one that only tests move.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Lumo::Emulator {

enum class EClock { Steady, Manual };

class CScheduler {
public:
    using Duration = std::chrono::microseconds;
    using Action = std::function<void()>;

    explicit CScheduler(EClock clock);
    /// Stops the thread; actions not yet run are dropped. Must not be called
    /// from inside an action.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /// Time since construction on this scheduler's clock. Any thread.
    Duration Now() const;

    /// Runs `action` on the scheduler thread once Now() >= `due`; actions with
    /// equal due times run in the order they were added. Any thread.
    void At(Duration due, Action action);

    /// Manual clock only: moves the clock forward and returns once every
    /// action due by then has run. Any thread except the scheduler's.
    void Advance(Duration span);

    /// Returns once no action is due now and none is running. Any thread
    /// except the scheduler's.
    void WaitIdle();

    /// Steady clock only: returns true once no action is waiting or running
    /// (future ones included), false when that has not happened within
    /// `limit`. Any thread except the scheduler's.
    bool WaitEmpty(Duration limit);

private:
    void Run();
    bool HasDue() const; // with m_mutex held

    const EClock m_clock;
    const std::chrono::steady_clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::multimap<std::pair<Duration, uint64_t>, Action> m_actions;
    uint64_t m_sequence = 0;
    Duration m_manualNow{0};
    bool m_running = false; // an action is being run
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace Lumo::Emulator
