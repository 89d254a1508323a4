// Keep-awake against logind's D-Bus interface, played by python3-dbusmock's
// logind template on a private bus.
#include <gtest/gtest.h>

#include "app/keep_awake.h"
#include "gui/logind_mock.h"

namespace {

using LumoTest::CLogindMock;
using LumoTest::CNoSystemBus;

// Every test leaves the program's lock released.
class KeepAwake : public ::testing::Test {
protected:
    void TearDown() override { AllowSleep(true); }

    CLogindMock m_logind;
};

// With logind (the mock) on the system bus.
class KeepAwakeWithLogind : public KeepAwake {
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_logind.Start(true, why))
            GTEST_SKIP() << why;
    }
};

TEST_F(KeepAwakeWithLogind, Acquire_TakesOneBlockingSleepLockWithWhoAndWhy)
{
    CSleepInhibitor lock("Lumo Q7L OS Update", "Updating the instrument");
    ASSERT_TRUE(lock.Acquire());
    EXPECT_TRUE(lock.IsHeld());

    const auto held = m_logind.Inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "sleep");
    EXPECT_EQ(held[0].who, "Lumo Q7L OS Update");
    EXPECT_EQ(held[0].why, "Updating the instrument");
    EXPECT_EQ(held[0].mode, "block");
}

TEST_F(KeepAwakeWithLogind, AcquireTwice_HoldsStillOneLock)
{
    CSleepInhibitor lock("who", "why");
    ASSERT_TRUE(lock.Acquire());
    ASSERT_TRUE(lock.Acquire());
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);
}

TEST_F(KeepAwakeWithLogind, Release_LogindDropsTheLock)
{
    CSleepInhibitor lock("who", "why");
    ASSERT_TRUE(lock.Acquire());
    lock.Release();
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(0));
    lock.Release(); // nothing held: nothing happens
}

TEST_F(KeepAwakeWithLogind, Destruction_ReleasesTheLock)
{
    {
        CSleepInhibitor lock("who", "why");
        ASSERT_TRUE(lock.Acquire());
        ASSERT_EQ(m_logind.Inhibitors().size(), 1u);
    }
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(0));
}

TEST_F(KeepAwakeWithLogind, AllowSleep_FalseTakesTheProgramLock_TrueGivesItBack)
{
    AllowSleep(false);
    EXPECT_TRUE(IsSleepInhibited());
    ASSERT_EQ(m_logind.Inhibitors().size(), 1u);
    EXPECT_EQ(m_logind.Inhibitors()[0].what, "sleep");

    AllowSleep(false); // a second update start keeps the one lock
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);

    AllowSleep(true);
    EXPECT_FALSE(IsSleepInhibited());
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(0));
}

TEST_F(KeepAwake, NoSystemBus_NothingHeldAndNothingBreaks)
{
    CNoSystemBus noBus;
    CSleepInhibitor lock("who", "why");
    EXPECT_FALSE(lock.Acquire());
    EXPECT_FALSE(lock.IsHeld());
    lock.Release();

    AllowSleep(false);
    EXPECT_FALSE(IsSleepInhibited());
    AllowSleep(true);
    EXPECT_FALSE(IsSleepInhibited());
}

TEST_F(KeepAwake, BusWithoutLogind_NothingHeld)
{
    std::string why;
    ASSERT_TRUE(m_logind.Start(false, why)) << why;
    CSleepInhibitor lock("who", "why");
    EXPECT_FALSE(lock.Acquire());
    EXPECT_FALSE(lock.IsHeld());
}

TEST_F(KeepAwake, AcquireAfterFailedAttempt_TriesAgainAndHolds)
{
    CSleepInhibitor lock("who", "why");
    {
        CNoSystemBus noBus;
        ASSERT_FALSE(lock.Acquire());
    }
    std::string why;
    if (!m_logind.Start(true, why))
        GTEST_SKIP() << why;
    EXPECT_TRUE(lock.Acquire());
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);
}

} // namespace
