// The one-shot reply timer under a running console event loop.
#include <gtest/gtest.h>

#include "timer/timeout_handler.h"
#include "support/pump.h"

using namespace std::chrono_literals;

namespace {

class CountingTimer : public Brom::Port::CTimeoutHandler {
public:
    void OnTimeout() override
    {
        ++expiries;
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
    EXPECT_TRUE(t.ExpireNow());
    EXPECT_EQ(t.expiries, 1);
    EXPECT_FALSE(t.runningAtExpiry);
    EXPECT_FALSE(t.ExpireNow()); // a reply after expiry finds it stopped
    EXPECT_EQ(t.expiries, 1);
}

// A restart while the toolkit's timer runs keeps that timer; the expiry
// still comes the full duration after the restart, never at the first
// start's time.
TEST(TimeoutHandler, RestartWhileRunning_ExpiresTheFullDurationAfterTheRestart)
{
    using Clock = std::chrono::steady_clock;
    CountingTimer t;
    const auto first = Clock::now();
    t.StartTimeout(60);
    LumoTest::PumpFor(30ms);
    const auto restart = Clock::now();
    t.StartTimeout(60);
    LumoTest::PumpUntil([&] { return Clock::now() >= first + 75ms; });
    EXPECT_EQ(t.expiries, 0) << "expired at the first start's time";
    EXPECT_TRUE(t.IsRunning());
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return t.expiries > 0; }));
    EXPECT_GE(Clock::now() - restart, 60ms);
    LumoTest::PumpFor(80ms);
    EXPECT_EQ(t.expiries, 1);
    EXPECT_FALSE(t.IsRunning());
}

// A start with a shorter duration than a toolkit timer that still runs
// (started for a long request, stopped or not) expires at the shorter time.
TEST(TimeoutHandler, ShorterStartAfterALongOne_ExpiresAtTheShorterTime)
{
    for (const bool stoppedFirst : {false, true}) {
        CountingTimer t;
        t.StartTimeout(Brom::Port::CTimeoutHandler::kReplyTimeoutMs);
        if (stoppedFirst)
            t.StopTimeout();
        t.StartTimeout(30);
        EXPECT_EQ(t.GetInterval(), 30);
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return t.expiries > 0; }, 5s)) << "stopped first: " << stoppedFirst;
        EXPECT_EQ(t.expiries, 1);
    }
}
