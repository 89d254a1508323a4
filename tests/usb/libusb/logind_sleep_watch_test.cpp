// The libusb backend's sleep watch against logind's D-Bus interface, played
// by python3-dbusmock's logind template on a private bus: its signal becomes
// the driver layer's power events, and a delay lock gives the listener the
// time to take the Suspend event before the system sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/logind_mock.h"
#include "usb/driver/libusb/logind_sleep_watch.h"

namespace {

using Brom::USB::Driver::CListenerSlot;
using Brom::USB::Driver::CLogindSleepWatch;
using Brom::USB::Driver::EPowerEvent;
using Brom::USB::Driver::IDriverListener;
using LumoTest::CLogindMock;
using LumoTest::CNoSystemBus;
using namespace std::chrono_literals;

// Upper bound for each wait below. A wait ends as soon as its condition holds, so only an event
// that fails to come costs the full ten seconds.
constexpr auto kHangGuard = 10s;

// Records the power events, from the watch's thread.
class CPowerRecorder final : public IDriverListener {
public:
    void OnDeviceChange() override {}
    // Runs on the watch's thread while the test thread reads, so the list changes only under the
    // mutex. The notify wakes WaitFor, which then counts the events again.
    void OnPowerEvent(EPowerEvent event) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }

    /// Waits until `count` events came; returns them.
    std::vector<EPowerEvent> WaitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kHangGuard, [&] { return m_events.size() >= count; });
        return m_events;
    }

    std::vector<EPowerEvent> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<EPowerEvent> m_events;
};

// Polls a state that sends no notification. The condition is tested before the clock, so one that
// already holds returns true without sleeping; false means that kHangGuard ran out.
template <typename Done> bool WaitUntil(Done done)
{
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class SleepWatch : public ::testing::Test {
protected:
    // The recorder is in the slot before a test creates a watch, so even the first event has a
    // receiver.
    void SetUp() override { m_slot.Set(&m_recorder); }
    void TearDown() override
    {
        // The watch was built on m_slot and reports from its own thread, so it is destroyed before
        // the slot is emptied.
        m_watch.reset();
        m_slot.Set(nullptr);
    }

    /// The delay locks logind holds.
    size_t DelayLocks() const
    {
        const auto held = m_logind.Inhibitors();
        return static_cast<size_t>(std::count_if(held.begin(), held.end(), [](const LumoTest::SInhibitor& lock) {
            return lock.what == "sleep" && lock.mode == "delay";
        }));
    }

    CLogindMock m_logind;
    CPowerRecorder m_recorder;
    CListenerSlot m_slot;
    // Declared last and so destroyed first, before the slot, the recorder and the mock.
    std::unique_ptr<CLogindSleepWatch> m_watch;
};

// Starts the mock before each test. If it cannot start, the test is skipped with the reason and
// not failed, and its body does not run.
class SleepWatchWithLogind : public SleepWatch {
protected:
    void SetUp() override
    {
        SleepWatch::SetUp();
        std::string why;
        if (!m_logind.Start(true, why))
            GTEST_SKIP() << why;
    }
};

TEST_F(SleepWatchWithLogind, SleepThenResume_SuspendAndResumeReachTheListener_DelayLockGivenBackAndTakenAgain)
{
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    // The constructor does not promise the lock on return, so the test waits for it. A sleep
    // signal sent earlier could find no lock to give back.
    ASSERT_TRUE(WaitUntil([&] { return DelayLocks() == 1; })) << "no delay lock while awake";
    const auto held = m_logind.Inhibitors();
    EXPECT_EQ(held[0].who, "lumo-test");
    EXPECT_EQ(m_watch->State(), CLogindSleepWatch::kWatching);

    // True announces the sleep and false the resume; they arrive as Suspend and ResumeAutomatic.
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(true));
    EXPECT_EQ(m_recorder.WaitFor(1), std::vector<EPowerEvent>{EPowerEvent::Suspend});
    // The release may follow the event by a moment, so it is polled and not read once.
    EXPECT_TRUE(WaitUntil([&] { return DelayLocks() == 0; })) << "the system cannot sleep before the lock goes";

    ASSERT_TRUE(m_logind.EmitPrepareForSleep(false));
    EXPECT_EQ(m_recorder.WaitFor(2), (std::vector<EPowerEvent>{EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic}));
    EXPECT_TRUE(WaitUntil([&] { return DelayLocks() == 1; })) << "the lock is not taken again after the resume";

    // A second night goes the same way.
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(true));
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(false));
    // The recorder is not cleared between the nights: two events from the first and two from the
    // second make four, and the whole order is compared.
    EXPECT_EQ(m_recorder.WaitFor(4), (std::vector<EPowerEvent>{EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic,
                                                               EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic}));

    // Destroying the watch while awake, with its lock held, must give the lock back too.
    m_watch.reset();
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(0)) << "the lock outlived the watch";
}

TEST_F(SleepWatchWithLogind, SignalFromAnotherClientOfTheBus_IsNotTakenForLoginds)
{
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    ASSERT_TRUE(WaitUntil([&] { return DelayLocks() == 1; }));
    ASSERT_TRUE(m_logind.SpoofPrepareForSleep(true));
    // logind's own signal, sent after the other one: once it is here, the
    // other would have been too.
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(false));
    // Had the other client's signal been accepted, Suspend would stand first in the list and the
    // comparison would fail.
    EXPECT_EQ(m_recorder.WaitFor(1), std::vector<EPowerEvent>{EPowerEvent::ResumeAutomatic});
    // The lock is a second sign: a Suspend taken for real would have given it back.
    EXPECT_EQ(DelayLocks(), 1u);
}

TEST_F(SleepWatchWithLogind, DelayLockRefused_SleepAndResumeStillReported)
{
    // The refusal is set up before the watch exists, so its very first Inhibit call meets it.
    ASSERT_TRUE(m_logind.RefuseInhibit("org.freedesktop.DBus.Error.AccessDenied", "Permission denied by policy"));
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    // No lock will show up here, so the test waits on the state. It also shows that kWatching does
    // not depend on holding a lock.
    ASSERT_TRUE(WaitUntil([&] { return m_watch->State() == CLogindSleepWatch::kWatching; }));
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(true));
    ASSERT_TRUE(m_logind.EmitPrepareForSleep(false));
    EXPECT_EQ(m_recorder.WaitFor(2), (std::vector<EPowerEvent>{EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic}));
    EXPECT_TRUE(m_logind.Inhibitors().empty());
}

TEST_F(SleepWatchWithLogind, LogindSilent_DestructionReturnsAndLeavesNoLock)
{
    // The pause comes before the watch is made, so that its Inhibit call stays without an answer.
    // The watch must reach kWatching all the same.
    m_logind.Pause();
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    ASSERT_TRUE(WaitUntil([&] { return m_watch->State() == CLogindSleepWatch::kWatching; }));
    m_watch.reset(); // its Inhibit call is unanswered: cancelled, not waited for
    // With logind answering again, a lock granted late for the cancelled call would show up in the
    // count.
    m_logind.Resume();
    EXPECT_TRUE(m_logind.WaitForInhibitorCount(0));
    EXPECT_TRUE(m_recorder.Events().empty());
}

// Uses the base fixture, which starts no logind mock. The watch must end in kStopped by itself and
// report no event.
TEST_F(SleepWatch, NoSystemBus_StopsQuietly)
{
    // Stays in scope to the end of the test and so outlives the watch, which is reset explicitly.
    CNoSystemBus noBus;
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    EXPECT_TRUE(WaitUntil([&] { return m_watch->State() == CLogindSleepWatch::kStopped; }));
    m_watch.reset();
    EXPECT_TRUE(m_recorder.Events().empty());
}

TEST_F(SleepWatch, BusGoesAway_WatchStops)
{
    std::string why;
    if (!m_logind.Start(true, why))
        GTEST_SKIP() << why;
    m_watch = std::make_unique<CLogindSleepWatch>(m_slot, "lumo-test");
    // The watch has to be running before the bus goes. Otherwise kStopped could just as well mean
    // that it never connected.
    ASSERT_TRUE(WaitUntil([&] { return m_watch->State() == CLogindSleepWatch::kWatching; }));
    m_logind.StopBus();
    EXPECT_TRUE(WaitUntil([&] { return m_watch->State() == CLogindSleepWatch::kStopped; }));
}

} // namespace
