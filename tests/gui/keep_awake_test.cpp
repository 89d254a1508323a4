// Keep-awake against logind's D-Bus interface, played by python3-dbusmock's
// logind template on a private bus. The request never waits on the GUI
// thread: its answer is handled from the event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/log.h>

#include "app/keep_awake/keep_awake.h"
#include "app/keep_awake/sleep_inhibitor.h"
#include "support/logind_mock.h"
#include "support/pump.h"
#include "support/trace_capture.h"

namespace {

using LumoTest::CLogindMock;
using LumoTest::CNoSystemBus;
using LumoTest::PumpFor;
using LumoTest::PumpUntil;
using namespace std::chrono_literals;

using LumoTest::CTraceCapture;

/// Pumps until the request under way has been answered.
bool Answered(const CSleepInhibitor& lock)
{
    // kHeld and kReleased are the settled states; in kRequesting and kDropping an answer is still
    // awaited. A refused or failed request also ends in kReleased, so callers check afterwards
    // which of the two it was.
    return PumpUntil([&] {
        return lock.GetState() == CSleepInhibitor::kHeld || lock.GetState() == CSleepInhibitor::kReleased;
    });
}

// Every test leaves the program's lock released.
class KeepAwake : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The lock behind AllowSleep belongs to the program and outlives the fixture, so a test
        // that stopped early would otherwise pass it on to the next one. m_logind still exists
        // here, as members are destroyed after TearDown.
        AllowSleep(true);
        PumpUntil([] { return !IsSleepInhibited(); }, 2s);
    }

    // Not started by this fixture: a test or a derived fixture chooses between a bus with logind,
    // Start(true), and one without it, Start(false).
    CLogindMock m_logind;
};

// With logind (the mock) on the system bus.
class KeepAwakeWithLogind : public KeepAwake {
protected:
    void SetUp() override
    {
        std::string why;
        // Where the mock cannot be started the tests are skipped with the reason instead of
        // failing.
        if (!m_logind.Start(true, why))
            GTEST_SKIP() << why;
    }
};

TEST_F(KeepAwakeWithLogind, Acquire_TakesOneBlockingLockOfItsKindWithWhoAndWhy)
{
    for (const char* what : {CSleepInhibitor::kSleep, CSleepInhibitor::kLidSwitch}) {
        SCOPED_TRACE(what);
        CSleepInhibitor lock("Lumo Q7L OS Update", "Updating the instrument", what);
        lock.Acquire();
        ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));

        const auto held = m_logind.Inhibitors();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].what, what);
        EXPECT_EQ(held[0].who, "Lumo Q7L OS Update");
        EXPECT_EQ(held[0].why, "Updating the instrument");
        EXPECT_EQ(held[0].mode, "block");
        lock.Release();
        // logind must have dropped this lock before the next pass, which expects to find exactly
        // one in the list.
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
    }
}

TEST_F(KeepAwakeWithLogind, AcquireAgain_WhileAskingOrHolding_StillOneLock)
{
    CSleepInhibitor lock("who", "why");
    lock.Acquire();
    lock.Acquire(); // the first request is still under way
    ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
    lock.Acquire(); // held
    // Gives a second request, had one been sent, the time to reach logind and show up in the count
    // below.
    PumpFor(50ms);
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);
}

TEST_F(KeepAwakeWithLogind, LogindSlowToAnswer_AcquireReturnsAtOnceAndTheLockComesWithTheAnswer)
{
    CSleepInhibitor lock("who", "why");
    // Paused before Acquire, so that the answer cannot arrive before the state is checked.
    m_logind.Pause();
    lock.Acquire();
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kRequesting);
    EXPECT_FALSE(lock.IsHeld());

    // The event loop goes on while logind says nothing.
    bool handled = false;
    // The lambda runs from the event loop only, so handled turning true shows that the loop still
    // turns while the request is open.
    lock.CallAfter([&] { handled = true; });
    ASSERT_TRUE(PumpUntil([&] { return handled; }, 2s));
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kRequesting);

    m_logind.Resume();
    ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);
}

TEST_F(KeepAwakeWithLogind, ReleaseWhileLogindIsSlow_NoLockIsLeftBehind)
{
    CSleepInhibitor lock("who", "why");
    m_logind.Pause();
    lock.Acquire();
    lock.Release();
    // Not kReleased yet: logind may still grant the request, and a lock granted that late has to
    // be given back when its answer is handled.
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kDropping);
    m_logind.Resume();
    ASSERT_TRUE(Answered(lock));
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(KeepAwakeWithLogind, ReleaseThenAcquireWhileLogindIsSlow_EndsWithOneLock)
{
    CSleepInhibitor lock("who", "why");
    m_logind.Pause();
    lock.Acquire();
    lock.Release();
    lock.Acquire(); // wanted again before the answer came
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kRequesting);
    m_logind.Resume();
    ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
    // A request cancelled on the way may still have reached logind; its lock
    // goes once logind sees the unread reply's descriptor closed.
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(1));
}

TEST_F(KeepAwakeWithLogind, DestructionWhileLogindIsSilent_ReturnsAndLeavesNoLock)
{
    m_logind.Pause();
    {
        CSleepInhibitor lock("who", "why");
        lock.Acquire();
    } // cancels the request; must not wait for logind
    m_logind.Resume();
    // The paused logind may already have the request in its queue and act on it once resumed, so
    // the list is polled until it is empty.
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(KeepAwakeWithLogind, Release_LogindDropsTheLock)
{
    CSleepInhibitor lock("who", "why");
    lock.Acquire();
    ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
    lock.Release();
    // The object's own state changes at once, with no turn of the event loop. logind's list
    // follows later and is therefore polled.
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kReleased);
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
    lock.Release(); // nothing held: nothing happens
}

TEST_F(KeepAwakeWithLogind, Destruction_ReleasesTheLock)
{
    {
        CSleepInhibitor lock("who", "why");
        lock.Acquire();
        ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
        ASSERT_EQ(m_logind.Inhibitors().size(), 1u);
    }
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(KeepAwakeWithLogind, Refused_NothingHeldAndTheRefusalIsTraced)
{
    ASSERT_TRUE(m_logind.RefuseInhibit("org.freedesktop.DBus.Error.AccessDenied", "Permission denied by policy"));
    // The capture must exist before Acquire, or the refusal could be traced with nobody listening.
    CTraceCapture trace("lumo.power");
    CSleepInhibitor lock("who", "why");
    lock.Acquire();
    ASSERT_TRUE(Answered(lock));
    EXPECT_EQ(lock.GetState(), CSleepInhibitor::kReleased);
    EXPECT_TRUE(m_logind.Inhibitors().empty());
    EXPECT_TRUE(trace.Has("Sleep lock refused")) << testing::PrintToString(trace.lines);
    EXPECT_TRUE(trace.Has("Permission denied by policy")) << testing::PrintToString(trace.lines);
}

/// What the held locks block, sorted.
std::vector<std::string> Kinds(const std::vector<LumoTest::SInhibitor>& held)
{
    std::vector<std::string> kinds;
    for (const auto& lock : held)
        kinds.push_back(lock.what + "/" + lock.mode);
    // The two program locks are requested separately, so sorting keeps the comparison independent
    // of the order in which logind lists them.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// Written in the order Kinds returns: "handle-lid-switch" sorts before "sleep".
const std::vector<std::string> kProgramLocks{"handle-lid-switch/block", "sleep/block"};

TEST_F(KeepAwakeWithLogind, AllowSleep_FalseTakesTheSleepAndLidSwitchLocks_TrueGivesThemBack)
{
    AllowSleep(false);
    ASSERT_TRUE(PumpUntil([] { return IsSleepInhibited(); }));
    // IsSleepInhibited can be true with the sleep lock alone, as the refused lid switch test
    // shows, so the second lock is waited for separately.
    ASSERT_TRUE(m_logind.WaitForInhibitorCount(2));
    EXPECT_EQ(Kinds(m_logind.Inhibitors()), kProgramLocks);

    AllowSleep(false); // a second update start keeps the two locks
    PumpFor(50ms);
    EXPECT_EQ(Kinds(m_logind.Inhibitors()), kProgramLocks);

    AllowSleep(true);
    EXPECT_FALSE(IsSleepInhibited());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(KeepAwakeWithLogind, LidSwitchLockRefused_SleepLockStillHeldAndTheRefusalIsTraced)
{
    ASSERT_TRUE(m_logind.RefuseInhibit("org.freedesktop.DBus.Error.AccessDenied", "Lid policy says no",
                                       CSleepInhibitor::kLidSwitch));
    CTraceCapture trace("lumo.power");
    AllowSleep(false);
    ASSERT_TRUE(PumpUntil([&] { return trace.Has("Lid switch lock refused"); })) << testing::PrintToString(trace.lines);
    EXPECT_TRUE(trace.Has("Lid policy says no")) << testing::PrintToString(trace.lines);
    ASSERT_TRUE(PumpUntil([] { return IsSleepInhibited(); }));
    EXPECT_EQ(Kinds(m_logind.Inhibitors()), std::vector<std::string>{"sleep/block"});

    AllowSleep(true);
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(KeepAwake, NoSystemBus_NothingHeldAndNothingBreaks)
{
    CNoSystemBus noBus;
    CSleepInhibitor lock("who", "why");
    lock.Acquire();
    ASSERT_TRUE(Answered(lock));
    EXPECT_FALSE(lock.IsHeld());
    lock.Release();

    AllowSleep(false);
    // IsSleepInhibited is false both while a request is open and after it has failed, so there is
    // no change to wait for. A fixed time lets the attempts run their course.
    PumpFor(100ms);
    EXPECT_FALSE(IsSleepInhibited());
    AllowSleep(true);
    PumpFor(100ms);
    EXPECT_FALSE(IsSleepInhibited());
}

TEST_F(KeepAwake, BusWithoutLogind_NothingHeld)
{
    std::string why;
    // The bus itself is there this time, but nobody on it answers for logind. The request must
    // settle just as it does without a bus.
    ASSERT_TRUE(m_logind.Start(false, why)) << why;
    CSleepInhibitor lock("who", "why");
    lock.Acquire();
    ASSERT_TRUE(Answered(lock));
    EXPECT_FALSE(lock.IsHeld());
}

TEST_F(KeepAwake, AcquireAfterFailedAttempt_TriesAgainAndHolds)
{
    CSleepInhibitor lock("who", "why");
    {
        // Scoped so that the missing bus is over before m_logind starts and puts its own in place.
        CNoSystemBus noBus;
        lock.Acquire();
        ASSERT_TRUE(Answered(lock));
        ASSERT_FALSE(lock.IsHeld());
    }
    std::string why;
    if (!m_logind.Start(true, why))
        GTEST_SKIP() << why;
    // The same object asks again: a failed attempt leaves it in kReleased, and from there Acquire
    // must start a new request.
    lock.Acquire();
    ASSERT_TRUE(PumpUntil([&] { return lock.IsHeld(); }));
    EXPECT_EQ(m_logind.Inhibitors().size(), 1u);
}

} // namespace
