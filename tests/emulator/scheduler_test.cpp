// The instrument's scheduler on its manual clocks: what runs when, in which
// order and on which thread, with a thread of its own and without one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/timing/scheduler.h"

using Lumo::Emulator::CScheduler;
using Lumo::Emulator::EClock;
using namespace std::chrono_literals;

namespace {

// What ran, in order; filled by actions on whatever thread runs them.
class CTrace {
public:
    // The lock matters on the clock with a thread of its own, where an action adds an id on that
    // thread while the test thread may be reading.
    void Add(int id)
    {
        std::lock_guard lock(m_mutex);
        m_ids.push_back(id);
    }
    // Returns a copy made under the lock, so a caller compares a fixed snapshot.
    std::vector<int> Ids() const
    {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_ids;
};

// Each TEST_P on this fixture runs once for every clock kind listed in the instantiation below.
class ManualClock : public ::testing::TestWithParam<EClock> {};

} // namespace

TEST_P(ManualClock, DueActions_RunByTimeThenByArrival_OnlyOnceDue)
{
    CScheduler scheduler(GetParam());
    CTrace trace;
    // Ids follow arrival, times do not, so the final order 4, 2, 3, 1 proves sorting by time; 2
    // before 3 proves that equal times keep arrival order.
    scheduler.At(20us, [&] { trace.Add(1); });
    scheduler.At(10us, [&] { trace.Add(2); });
    scheduler.At(10us, [&] { trace.Add(3); });
    scheduler.At(0us, [&] { trace.Add(4); });
    // The clock still stands at 0us, so id 4 alone is due.
    scheduler.WaitIdle();
    EXPECT_EQ(trace.Ids(), (std::vector<int>{4}));
    scheduler.Advance(10us);
    EXPECT_EQ(trace.Ids(), (std::vector<int>{4, 2, 3}));
    // 10us + 9us = 19us, one short of the 20us that id 1 waits for.
    scheduler.Advance(9us);
    EXPECT_EQ(trace.Ids(), (std::vector<int>{4, 2, 3}));
    EXPECT_EQ(scheduler.Now(), 19us);
    scheduler.Advance(1us);
    EXPECT_EQ(trace.Ids(), (std::vector<int>{4, 2, 3, 1}));
}

TEST_P(ManualClock, ActionsAddedByAnAction_RunInTheSameWaitWhenDue)
{
    CScheduler scheduler(GetParam());
    CTrace trace;
    scheduler.At(0us, [&] {
        trace.Add(1);
        // Running an action does not move a manual clock: Now() is still 0us here, so the nested
        // action is due at once and the wait in progress has to pick it up.
        scheduler.At(scheduler.Now(), [&] {
            trace.Add(2);
            scheduler.At(scheduler.Now(), [&] { trace.Add(3); });
        });
        scheduler.At(scheduler.Now() + 5us, [&] { trace.Add(4); });
    });
    scheduler.WaitIdle();
    EXPECT_EQ(trace.Ids(), (std::vector<int>{1, 2, 3}));
    scheduler.Advance(5us);
    EXPECT_EQ(trace.Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_P(ManualClock, ActionsThread_IsTheSchedulersOwnOrTheWaitingOne)
{
    CScheduler scheduler(GetParam());
    std::thread::id ranOn;
    // The plain variable is written by the action and read after WaitIdle, which must therefore
    // not return before the action has finished.
    scheduler.At(0us, [&] { ranOn = std::this_thread::get_id(); });
    scheduler.WaitIdle();
    if (GetParam() == EClock::ManualInline)
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    else
        EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_P(ManualClock, Destruction_DropsWhatIsNotDueYet)
{
    // Both lambdas hold a copy of the pointer: the value tells which of them ran, the use count
    // whether they still exist.
    auto ran = std::make_shared<int>(0);
    {
        CScheduler scheduler(GetParam());
        scheduler.At(0us, [ran] { ++*ran; });
        scheduler.At(1us, [ran] { *ran += 10; });
        // Time never reaches 1us, so the second action is still queued when the scope ends; had
        // the destructor run it, the value would be 11.
        scheduler.WaitIdle();
    }
    EXPECT_EQ(*ran, 1);
    // The dropped action (and what it held) is gone with the scheduler.
    EXPECT_EQ(ran.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ManualClock, ::testing::Values(EClock::Manual, EClock::ManualInline),
                         [](const ::testing::TestParamInfo<EClock>& info) {
                             return info.param == EClock::Manual ? "OwnThread" : "Inline";
                         });

TEST(InlineScheduler, NothingRuns_UntilSomeoneWaitsOrAdvances)
{
    CScheduler scheduler(EClock::ManualInline);
    CTrace trace;
    scheduler.At(0us, [&] { trace.Add(1); });
    EXPECT_TRUE(trace.Ids().empty());
    // Advancing by zero leaves the time alone but still runs what is already due.
    scheduler.Advance(0us);
    EXPECT_EQ(trace.Ids(), (std::vector<int>{1}));
}

TEST(InlineScheduler, TwoThreadsWaiting_RunOneActionAtATimeEachOnceInOrder)
{
    CScheduler scheduler(EClock::ManualInline);
    CTrace trace;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kActions = 400;
    std::vector<int> expected;
    for (int i = 0; i < kActions; ++i) {
        // `i` is copied because the loop has moved on by the time the action runs.
        scheduler.At(0us, [&, i] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // action is still in progress.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            trace.Add(i);
            std::this_thread::sleep_for(50us); // long enough for the other thread to come in
            inside.fetch_sub(1);
        });
        expected.push_back(i);
    }
    // Both threads drain one queue; the join comes before the checks so that neither is still
    // running an action.
    std::thread other([&] { scheduler.WaitIdle(); });
    scheduler.WaitIdle();
    other.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(trace.Ids(), expected);
}
