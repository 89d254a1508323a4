// The one-shot reply timer under a running console event loop.
#include <gtest/gtest.h>

#include "port/timeout_handler.h"
#include "support/pump.h"

using namespace std::chrono_literals;

namespace {

class CountingTimer : public Brom::Port::CTimeoutHandler {
public:
    void OnTimeout() override
    {
        ++expiries;
        // Taken inside the callback, to show that the timer has stopped before OnTimeout runs. The
        // field starts as true, so a false can only come from here.
        runningAtExpiry = IsRunning();
    }
    int expiries = 0;
    bool runningAtExpiry = true;
};

} // namespace

TEST(TimeoutHandler, ExpiresOnceWithTimerStopped)
{
    CountingTimer t;
    EXPECT_TRUE(t.StartTimeout(20));
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return t.expiries > 0; }));
    // Three times the 20 ms interval, so a repeating timer would have fired again.
    LumoTest::PumpFor(60ms);
    EXPECT_EQ(t.expiries, 1);
    EXPECT_FALSE(t.runningAtExpiry);
    EXPECT_FALSE(t.IsRunning());
}

TEST(TimeoutHandler, StopBeforeExpiryMeansNoTimeout)
{
    CountingTimer t;
    t.StartTimeout(30);
    t.StopTimeout();
    LumoTest::PumpFor(80ms);
    EXPECT_EQ(t.expiries, 0);
    t.StopTimeout(); // stopping a stopped timer does nothing
    EXPECT_FALSE(t.IsRunning());
}

TEST(TimeoutHandler, RestartCountsTheFullDurationAgain)
{
    CountingTimer t;
    t.StartTimeout(Brom::Port::CTimeoutHandler::kReplyTimeoutMs);
    EXPECT_EQ(t.GetInterval(), 20000);
    // Starts again without a stop in between: the new duration replaces the old one rather than
    // adding to it.
    t.StartTimeout(50000);
    EXPECT_TRUE(t.IsRunning());
    EXPECT_EQ(t.GetInterval(), 50000);
    EXPECT_TRUE(t.IsOneShot());
    t.StopTimeout();
}

TEST(TimeoutHandler, ExpireNowFiresARunningTimerOnly)
{
    CountingTimer t;
    EXPECT_FALSE(t.ExpireNow());
    EXPECT_EQ(t.expiries, 0);
    t.StartTimeout(20000);
    // The count is checked without pumping, so OnTimeout runs inside ExpireNow. The timer is
    // stopped by then, which makes the second call return false.
    EXPECT_TRUE(t.ExpireNow());
    EXPECT_EQ(t.expiries, 1);
    EXPECT_FALSE(t.runningAtExpiry);
    EXPECT_FALSE(t.ExpireNow()); // a reply after expiry finds it stopped
    EXPECT_EQ(t.expiries, 1);
}
