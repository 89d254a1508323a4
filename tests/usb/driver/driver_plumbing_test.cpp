// What every driver backend shares: the interrupt-packet queue with its
// event, and the listener slot.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "usb/driver/interrupt_queue.h"
#include "usb/driver/listener_slot.h"

using namespace Brom::USB::Driver;
using namespace std::chrono_literals;

namespace {

// Whether `event` was set since it was last taken (and takes it).
bool Taken(CDriverEvent& event)
{
    // A zero timeout makes this a poll. Index 0 is the only event there is, and a successful wait
    // also resets it, so a second call gives false until the event is set again.
    std::array<CDriverEvent*, 1> events{&event};
    int32_t error = 0;
    return CDriverEvent::WaitAny(events, 0, error) == 0;
}

// All bytes carry the same value, so a packet can be recognised by its first byte and a cut one
// compares equal to a shorter Packet of that value.
std::vector<uint8_t> Packet(uint8_t first, size_t length) { return std::vector<uint8_t>(length, first); }

// The outcome of one Read: `length` is the byte count, 0 for an empty queue, or -1 when the queue
// has stopped, with the reason in `error`.
struct SRead {
    int32_t length;
    int32_t error;
    uint8_t first;
};

SRead ReadOne(CInterruptQueue& queue, uint32_t size = 64)
{
    // The filler differs from the packet values used here, so a Read that copied nothing cannot
    // pass for a packet.
    std::vector<uint8_t> buffer(size, 0xEE);
    SRead r{};
    r.length = queue.Read(buffer.data(), size, r.error);
    r.first = buffer.empty() ? 0 : buffer[0];
    return r;
}

} // namespace

TEST(InterruptQueue, Packets_ComeOutInOrder_CutToTheReadersBuffer_ThenEmpty)
{
    CInterruptQueue queue;
    queue.Push(Packet(1, 16));
    queue.Push(Packet(2, 3));
    std::vector<uint8_t> small(8, 0);
    // Starts nonzero to show that a successful Read writes 0 here and does not just leave the
    // variable alone.
    int32_t error = -1;
    EXPECT_EQ(queue.Read(small.data(), 8, error), 8) << "a packet longer than the buffer is cut";
    EXPECT_EQ(error, 0);
    EXPECT_EQ(small, Packet(1, 8));
    // The 8 bytes cut from the first packet are gone: this read returns the 3 bytes of the second
    // packet, not the remainder of the first.
    const SRead second = ReadOne(queue);
    EXPECT_EQ(second.length, 3);
    EXPECT_EQ(second.first, 2);
    const SRead empty = ReadOne(queue);
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(empty.error, 0);
}

TEST(InterruptQueue, Full_DropsTheOldestFirst)
{
    // Room for three packets and five pushes: 4 displaces 1 and 5 displaces 2, which leaves 3, 4
    // and 5 in order.
    CInterruptQueue queue(3);
    for (uint8_t i = 1; i <= 5; ++i)
        queue.Push(Packet(i, 4));
    EXPECT_EQ(queue.Size(), 3u);
    for (uint8_t expected : {3, 4, 5})
        EXPECT_EQ(ReadOne(queue).first, expected);
}

TEST(InterruptQueue, Event_SetByPackets_AlsoByThoseQueuedBeforeRegistering_NeverAfterUnregistering)
{
    CInterruptQueue queue;
    CDriverEvent event;
    queue.Push(Packet(1, 4));
    // Registering on a queue that already holds a packet has to set the event at once; otherwise a
    // reader would sleep until another packet happened to come.
    ASSERT_EQ(queue.Register(&event), 0);
    EXPECT_TRUE(Taken(event)) << "a packet was already waiting";
    queue.Push(Packet(2, 4));
    EXPECT_TRUE(Taken(event));

    CDriverEvent other;
    // Unregister compares the pointer. A mismatch fails and leaves the current registration in
    // place.
    EXPECT_EQ(queue.Unregister(&other), EINVAL) << "not the registered event";
    EXPECT_TRUE(queue.Registered());
    EXPECT_EQ(queue.Register(nullptr), EINVAL);

    ASSERT_EQ(queue.Unregister(&event), 0);
    EXPECT_FALSE(queue.Registered());
    // Push, Signal and Stop each set a registered event, so all three are tried after
    // unregistering.
    queue.Push(Packet(3, 4));
    queue.Signal();
    queue.Stop(EIO, true);
    EXPECT_FALSE(Taken(event));
    // Nothing was read in this test, so packets 1, 2 and 3 are all there; neither Signal nor Stop
    // adds or removes one.
    EXPECT_EQ(queue.Size(), 3u) << "packets are still queued without a reader's event";
}

TEST(InterruptQueue, Stop_PacketsBeforeItAreReadFirst_ThenTheErrorForAsLongAsItLasts)
{
    struct SCase {
        const char* name;
        int32_t error;
        bool signal;
    };
    for (const SCase& c : {SCase{"failure the reader reports", EIO, true},
                           SCase{"device gone, told by its removal", ENODEV, false}}) {
        SCOPED_TRACE(c.name);
        CInterruptQueue queue;
        CDriverEvent event;
        ASSERT_EQ(queue.Register(&event), 0);
        queue.Push(Packet(7, 2));
        // Takes the packet's own signal, so that the check after Stop sees only what Stop did.
        ASSERT_TRUE(Taken(event));
        queue.Stop(c.error, c.signal);
        EXPECT_EQ(Taken(event), c.signal);
        EXPECT_EQ(queue.StopError(), c.error);
        // Stopping does not discard what is queued: the packet pushed earlier comes out before the
        // error.
        EXPECT_EQ(ReadOne(queue).first, 7);
        // Two reads show that the error stays and is not used up by the first reader to see it.
        for (int i = 0; i < 2; ++i) {
            const SRead r = ReadOne(queue);
            EXPECT_EQ(r.length, -1);
            EXPECT_EQ(r.error, c.error);
        }
    }
}

TEST(InterruptQueue, Detach_DropsWhicheverEventIsRegistered)
{
    CInterruptQueue queue;
    CDriverEvent event;
    ASSERT_EQ(queue.Register(&event), 0);
    // Detach needs no event pointer, unlike Unregister. Afterwards nothing is registered, so
    // Unregister with the former event fails.
    queue.Detach();
    queue.Push(Packet(1, 1));
    EXPECT_FALSE(Taken(event));
    EXPECT_EQ(queue.Unregister(&event), EINVAL);
}

namespace {

// Holds OnDeviceChange open until the test fulfils `release`, so that the slot can be examined in
// the middle of a call. A promise can be fulfilled only once, so a second OnDeviceChange would
// throw.
class CBlockingListener final : public IDriverListener {
public:
    void OnDeviceChange() override
    {
        ++changes;
        inside.set_value();
        release.get_future().wait();
        // Written last, so a thread that sees true knows the callback has got past its wait.
        returned = true;
    }
    void OnPowerEvent(EPowerEvent event) override { power.push_back(event); }

    std::atomic<int> changes{0};
    std::atomic<bool> returned{false}; ///< the last call has returned
    std::vector<EPowerEvent> power;
    std::promise<void> inside;
    std::promise<void> release;
};

} // namespace

TEST(ListenerSlot, Clearing_WaitsForTheCallInProgress_ThenNothingIsCalled)
{
    CListenerSlot slot;
    CBlockingListener listener;
    slot.Set(&listener);
    // The call is made on this thread before PowerEvent returns, which is why `power` can be read
    // right after without a lock.
    slot.PowerEvent(EPowerEvent::ResumeAutomatic);
    EXPECT_EQ(listener.power, std::vector<EPowerEvent>{EPowerEvent::ResumeAutomatic});

    std::thread backend([&] { slot.DeviceChange(); });
    // Only when the backend thread is inside the callback does the Set below meet a call in
    // progress. Without this wait it could run first and prove nothing.
    listener.inside.get_future().wait();
    std::promise<bool> cleared; // set when Set returned: whether the call had returned by then
    std::thread gui([&] {
        slot.Set(nullptr);
        cleared.set_value(listener.returned.load());
    });
    std::future<bool> clearedFuture = cleared.get_future();
    // Nothing marks a thread blocked on the slot's lock: a short wait gives
    // a Set that does not wait for the call the time to return (and the wait
    // ends as soon as it does).
    EXPECT_EQ(clearedFuture.wait_for(20ms), std::future_status::timeout)
        << "cleared while the listener was still running";
    // The callback must be released before the result is fetched: Set waits for the callback, so
    // the other order would block forever.
    listener.release.set_value();
    EXPECT_TRUE(clearedFuture.get()) << "Set returned before the call in progress did";
    gui.join();
    backend.join();

    // With the slot empty both calls do nothing, and the counts stay at the single call made of
    // each kind.
    slot.DeviceChange();
    slot.PowerEvent(EPowerEvent::Suspend);
    EXPECT_EQ(listener.changes.load(), 1);
    EXPECT_EQ(listener.power.size(), 1u);
}
