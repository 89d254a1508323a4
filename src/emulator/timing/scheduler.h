#pragma once
// The instrument's own thread: runs timed actions (replies that become ready,
// leaving and rejoining the bus) in time order. The clock is either the steady
// clock or a manual one that only tests move. A manual clock may also go
// without a thread of its own: its actions then run on the thread that moves
// the clock or waits for it, so a single-threaded driver of the instrument
// sees every reply and bus change at the same point on every run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Lumo::Emulator {

enum class EClock {
    Steady,       ///< real time; actions run on the scheduler's thread
    Manual,       ///< time moves only by Advance; actions run on the scheduler's thread
    ManualInline, ///< as Manual, without a thread: Advance and WaitIdle run what is due
};

class CScheduler {
public:
    using Duration = std::chrono::microseconds;
    using Action = std::function<void()>;

    explicit CScheduler(EClock clock);
    /// Stops the thread (if any); actions not yet run are dropped. Must not
    /// be called from inside an action.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /// Time since construction on this scheduler's clock. Any thread.
    Duration Now() const;

    /// Runs `action` on the scheduler thread once Now() >= `due`; actions with
    /// equal due times run in the order they were added. Any thread. With
    /// ManualInline it only queues the action, even when it is due already.
    void At(Duration due, Action action);

    /// Manual clocks only: moves the clock forward and returns once every
    /// action due by then has run. Any thread except the scheduler's; never
    /// from inside an action. With ManualInline the due actions run on the
    /// calling thread, one at a time (a second caller waits for them).
    void Advance(Duration span);

    /// Returns once no action is due now and none is running. Any thread
    /// except the scheduler's; never from inside an action. With
    /// ManualInline the due actions run on the calling thread, as in Advance.
    void WaitIdle();

    /// Steady clock only: returns true once no action is waiting or running
    /// (future ones included), false when that has not happened within
    /// `limit`. Any thread except the scheduler's.
    bool WaitEmpty(Duration limit);

private:
    void Run();
    /// ManualInline: runs what is due on the calling thread, `lock` held on
    /// entry and on return.
    void RunDue(std::unique_lock<std::mutex>& lock);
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
    std::thread m_thread; // none with ManualInline
};

} // namespace Lumo::Emulator
