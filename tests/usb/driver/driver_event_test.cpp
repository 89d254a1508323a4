// CDriverEvent and its wait on several events.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "usb/driver/driver_event.h"

using Brom::USB::Driver::CDriverEvent;

TEST(DriverEvent, WaitAny_NothingSet_TimesOut)
{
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
    std::array<CDriverEvent*, 3> events{&a, &b, &c};
    int32_t error = 0;
    ASSERT_EQ(b.Set(), 0);
    ASSERT_EQ(b.Set(), 0); // twice is still one signal
    EXPECT_EQ(CDriverEvent::WaitAny(events, 1000, error), 1);
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
}

TEST(DriverEvent, WaitAny_SeveralSet_LowestIndexFirst)
{
    CDriverEvent a, b, c;
    std::array<CDriverEvent*, 3> events{&a, &b, &c};
    int32_t error = 0;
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
    EXPECT_EQ(CDriverEvent::WaitAny(events, -1, error), 1);
    setter.join();
}
