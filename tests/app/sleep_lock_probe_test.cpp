// The doctor's lock probe against logind's D-Bus interface, played by
// python3-dbusmock's logind template on a private bus: granted, refused, and
// no logind at all; every lock it took is given back.
#include <string>

#include <gtest/gtest.h>

#include "app/support/doctor.h"
#include "app/support/sleep_lock_probe.h"
#include "support/logind_mock.h"

namespace {

using LumoTest::CLogindMock;
using LumoTest::CNoSystemBus;

// Gives the doctor a default input with only the locks filled in and returns the level of the
// first finding with this check's name. A missing finding fails the test through ADD_FAILURE; the
// Problem returned then is neither of the levels the tests here expect, so it cannot pass for a
// match.
EDoctorLevel LevelOf(const SSleepLockProbe& locks, const std::string& check)
{
    SDoctorInput input;
    input.locks = locks;
    for (const SDoctorFinding& f : CDoctor(input).Run()) {
        if (f.check == check)
            return f.level;
    }
    ADD_FAILURE() << "no " << check << " finding";
    return EDoctorLevel::Problem;
}

TEST(SleepLockProbe, Granted_BothLocksTakenAndGivenBack)
{
    CLogindMock logind;
    std::string why;
    // Where the mock cannot start, the test is skipped with the reason instead of failed.
    if (!logind.Start(true, why))
        GTEST_SKIP() << why;
    const SSleepLockProbe locks = ProbeSleepLocks();
    EXPECT_TRUE(locks.reachable) << locks.error;
    EXPECT_TRUE(locks.sleep.granted) << locks.sleep.error;
    EXPECT_TRUE(locks.lidSwitchApplies);
    EXPECT_TRUE(locks.lidSwitch.granted) << locks.lidSwitch.error;
    // Waits for the count to reach zero, since logind notices a released lock on its own time and
    // not at the moment the probe returns.
    EXPECT_TRUE(logind.WaitForInhibitorCount(0)) << "a lock the probe took is still held";
    EXPECT_EQ(LevelOf(locks, "sleep-lock"), EDoctorLevel::Ok);
    EXPECT_EQ(LevelOf(locks, "lid-lock"), EDoctorLevel::Ok);
}

TEST(SleepLockProbe, Refused_BothWarnWithLogindsReason)
{
    CLogindMock logind;
    std::string why;
    if (!logind.Start(true, why))
        GTEST_SKIP() << why;
    // Has to be set before the probe runs, as the probe asks for its locks once, inside the call
    // below.
    ASSERT_TRUE(logind.RefuseInhibit("org.freedesktop.DBus.Error.AccessDenied", "Permission denied by policy"));
    const SSleepLockProbe locks = ProbeSleepLocks();
    // A refusal is still an answer: logind counts as reachable and the reason sits with each lock,
    // not in the probe's own error.
    EXPECT_TRUE(locks.reachable);
    EXPECT_FALSE(locks.sleep.granted);
    EXPECT_NE(locks.sleep.error.find("Permission denied by policy"), std::string::npos) << locks.sleep.error;
    EXPECT_FALSE(locks.lidSwitch.granted);
    EXPECT_EQ(LevelOf(locks, "sleep-lock"), EDoctorLevel::Warning);
    EXPECT_EQ(LevelOf(locks, "lid-lock"), EDoctorLevel::Warning);
}

TEST(SleepLockProbe, BusWithoutLogind_OrNoBus_NotReachable)
{
    {
        // The inner block ends this bus before the case without one begins. A skip in here leaves
        // the whole test, so the second case is not run either.
        CLogindMock bus;
        std::string why;
        if (!bus.Start(false, why))
            GTEST_SKIP() << why;
        const SSleepLockProbe locks = ProbeSleepLocks();
        EXPECT_FALSE(locks.reachable);
        EXPECT_NE(locks.error.find("logind"), std::string::npos) << locks.error;
        EXPECT_EQ(LevelOf(locks, "sleep-lock"), EDoctorLevel::Warning);
    }
    CNoSystemBus none;
    const SSleepLockProbe locks = ProbeSleepLocks();
    EXPECT_FALSE(locks.reachable);
    EXPECT_FALSE(locks.error.empty());
}

} // namespace
