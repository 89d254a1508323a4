// CDriverEvent and its wait on several events.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "usb/driver/driver_event.h"

using Brom::USB::Driver::CDriverEvent;

TEST(DriverEvent, WaitAny_NothingSet_TimesOut)
{
    // Neither event is ever set, so both the plain poll (0 ms) and the short block (20 ms) have to
    // end in kTimeout and not in an index.
    CDriverEvent a, b;
    std::array<CDriverEvent*, 2> events{&a, &b};
    int32_t error = 0;
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
    EXPECT_EQ(CDriverEvent::WaitAny(events, 20, error), CDriverEvent::kTimeout);
}

TEST(DriverEvent, WaitAny_ReturnsTheSetEventAndResetsIt)
{
    CDriverEvent a, b, c;
    ASSERT_TRUE(a.IsValid() && b.IsValid() && c.IsValid());
    // WaitAny answers with a position in this array, so b is expected as 1.
    std::array<CDriverEvent*, 3> events{&a, &b, &c};
    int32_t error = 0;
    ASSERT_EQ(b.Set(), 0);
    ASSERT_EQ(b.Set(), 0); // twice is still one signal
    EXPECT_EQ(CDriverEvent::WaitAny(events, 1000, error), 1);
    // The wait above took the signal. Had the second Set been counted separately, this poll would
    // return 1 again.
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
}

TEST(DriverEvent, WaitAny_SeveralSet_LowestIndexFirst)
{
    CDriverEvent a, b, c;
    std::array<CDriverEvent*, 3> events{&a, &b, &c};
    int32_t error = 0;
    // c is set before b, so a wait that went by time of setting would answer 2 first. Each wait
    // takes one event and leaves the other set: 1, then 2, then a timeout.
    c.Set();
    b.Set();
    EXPECT_EQ(CDriverEvent::WaitAny(events, 1000, error), 1);
    EXPECT_EQ(CDriverEvent::WaitAny(events, 1000, error), 2);
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
}

TEST(DriverEvent, Reset_ClearsWithoutWaiting)
{
    CDriverEvent a;
    std::array<CDriverEvent*, 1> events{&a};
    int32_t error = 0;
    a.Set();
    a.Reset();
    a.Reset(); // on a clear event: nothing
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
}

TEST(DriverEvent, SetFromAnotherThread_WakesAWaiterBlockedWithoutTimeout)
{
    CDriverEvent stop, data;
    std::array<CDriverEvent*, 2> events{&stop, &data};
    std::thread setter([&] { data.Set(); });
    int32_t error = 0;
    // It does not matter whether Set runs before or during this wait, because an event stays set
    // until it is taken. A lost wake-up would hang here, as -1 means no timeout.
    EXPECT_EQ(CDriverEvent::WaitAny(events, -1, error), 1);
    // The setter refers to `data` on this stack, so it has to end before the events are destroyed.
    setter.join();
}

// Every platform takes the same number of events (Windows' wait stops at 64):
// the 64th is seen, a 65th is refused rather than left out of the wait.
TEST(DriverEvent, WaitAny_CountBounds)
{
    std::vector<std::unique_ptr<CDriverEvent>> owned;
    std::vector<CDriverEvent*> events;
    // The bound is inclusive, which makes one event more than a wait accepts. The unique_ptrs keep
    // each event at a fixed address while the vector grows, so the raw pointers stay valid.
    for (size_t i = 0; i <= CDriverEvent::kMaxWait; ++i) {
        owned.push_back(std::make_unique<CDriverEvent>());
        ASSERT_TRUE(owned.back()->IsValid());
        events.push_back(owned.back().get());
    }
    int32_t error = 0;
    const std::span<CDriverEvent* const> all(events);
    const auto most = all.first(CDriverEvent::kMaxWait);
    // Only the last accepted event is set, so the answer has to be its index: 63 with a limit of
    // 64.
    ASSERT_EQ(most.back()->Set(), 0);
    EXPECT_EQ(CDriverEvent::WaitAny(most, 1000, error), static_cast<int>(CDriverEvent::kMaxWait - 1));

    // With the surplus event set, a wait that dropped it would time out and one that included it
    // would return its index. kFailed can be told from both.
    all.back()->Set();
    error = 0;
    EXPECT_EQ(CDriverEvent::WaitAny(all, 0, error), CDriverEvent::kFailed);
    EXPECT_EQ(error, EINVAL);
    error = 0;
    // An empty list is refused in the same way as one that is too long; it does not count as a
    // timeout.
    EXPECT_EQ(CDriverEvent::WaitAny(all.first(0), 0, error), CDriverEvent::kFailed);
    EXPECT_EQ(error, EINVAL);
}
