// The handler chain, posting from any thread, the event classes and the
// factory's reports.
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pump.h"
#include "usb/event_loop_scope.h"
#include "usb/event_handler_ex.h"
#include "usb/event_recorder.h"
#include "usb/factory.h"
#include "support/fake_driver.h"
#include "usb/usb_event.h"

using namespace Brom::USB;
using Brom::CEventHandlerEx;
using LumoTest::CUSBEventRecorder;
using LumoTest::PumpUntil;

TEST(EventHandlerEx, PushHandler_PutsEachHandlerInFrontOfTheChain)
{
    CEventHandlerEx head(5);
    wxEvtHandler window, port, stream;
    head.SetTarget(&window);
    head.PushHandler(&port);
    head.PushHandler(&stream);
    // The handler pushed last is offered events first, and the original target stays at the end of
    // the chain.
    EXPECT_EQ(head.GetTarget(), &stream);
    EXPECT_EQ(stream.GetNextHandler(), &port);
    EXPECT_EQ(port.GetNextHandler(), &window);
    EXPECT_EQ(port.GetPreviousHandler(), &stream);
    EXPECT_EQ(window.GetPreviousHandler(), &port);
}

TEST(EventHandlerEx, PushHandler_WithoutTarget_ChainsToItself)
{
    CEventHandlerEx head(1);
    wxEvtHandler port;
    // With no target set, the head itself takes the place of the window at the end.
    head.PushHandler(&port);
    EXPECT_EQ(head.GetTarget(), &port);
    EXPECT_EQ(port.GetNextHandler(), &head);
}

TEST(EventHandlerEx, RemoveHandler_RelinksOrRefuses)
{
    CEventHandlerEx head(1);
    wxEvtHandler window, a, b, c, stranger;
    head.SetTarget(&window);
    head.PushHandler(&a);
    head.PushHandler(&b);
    head.PushHandler(&c); // c -> b -> a -> window

    // A handler that is not in the chain is refused, and the chain stays as it was.
    EXPECT_FALSE(head.RemoveHandler(&stranger));
    EXPECT_EQ(head.GetTarget(), &c);
    EXPECT_EQ(c.GetNextHandler(), &b);

    EXPECT_TRUE(head.RemoveHandler(&b)); // middle
    EXPECT_EQ(c.GetNextHandler(), &a);
    EXPECT_EQ(a.GetPreviousHandler(), &c);
    // A removed handler keeps no link in either direction, so it no longer leads into the chain.
    EXPECT_EQ(b.GetNextHandler(), nullptr);
    EXPECT_EQ(b.GetPreviousHandler(), nullptr);

    EXPECT_TRUE(head.RemoveHandler(&c)); // first: its successor becomes the target
    EXPECT_EQ(head.GetTarget(), &a);
    EXPECT_EQ(a.GetPreviousHandler(), nullptr);

    EXPECT_TRUE(head.RemoveHandler(&a));
    EXPECT_EQ(head.GetTarget(), &window);
    // Removing a handler twice is refused like a stranger, with the window still the target.
    EXPECT_FALSE(head.RemoveHandler(&a));
}

TEST(EventHandlerEx, Post_StampsTheIdAndGoesDownTheChain)
{
    CEventHandlerEx head(42);
    CUSBEventRecorder window;
    wxEvtHandler skipper;
    int offered = 0;
    skipper.Bind(EVT_USB_DEVICE_ARRIVAL, [&](CEvent& e) {
        ++offered;
        // Skip passes the event on. Without it the chain would end here and the window would
        // record nothing.
        e.Skip();
    });
    head.SetTarget(&window);
    head.PushHandler(&skipper);

    // Created with id 0: Post puts in the head's id, 42, while the index 3 stays as given.
    CEvent event(EVT_USB_DEVICE_ARRIVAL, 0, 3);
    head.Post(event);
    EXPECT_EQ(window.records.size(), 0u) << "handled later, not during Post";
    ASSERT_TRUE(PumpUntil([&] { return window.records.size() == 1; }));
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(window.records[0].id, 42);
    EXPECT_EQ(window.records[0].index, 3);
    // The handler is destroyed before the head, so it is unlinked while both still exist.
    head.RemoveHandler(&skipper);
}

TEST(EventHandlerEx, PostFromAnotherThread_ArrivesOnTheGuiThreadInOrder)
{
    CEventHandlerEx head(7);
    CUSBEventRecorder window;
    head.SetTarget(&window);
    const auto gui = std::this_thread::get_id();
    std::thread::id handledOn;
    window.Bind(EVT_USB_RESULT, [&](CEvent& e) {
        handledOn = std::this_thread::get_id();
        // This handler only notes the thread; Skip lets the recorder store the event too.
        e.Skip();
    });
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i) {
            // The event lives for one pass of the loop, so Post must not depend on it afterwards.
            // The text carries the number that the order is checked by.
            CEvent event(EVT_USB_RESULT, 0, static_cast<uint8_t>(i), std::to_string(i));
            head.Post(event);
        }
    });
    poster.join();
    ASSERT_TRUE(PumpUntil([&] { return window.records.size() == 200; }));
    EXPECT_EQ(handledOn, gui);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(window.records[static_cast<size_t>(i)].text, std::to_string(i));
}

TEST(USBEvents, TenDistinctTypes)
{
    const wxEventType types[] = {EVT_USB_DEVICE_ARRIVAL, EVT_USB_DEVICE_REMOVAL, EVT_USB_DEVICE_BUSY,
                                 EVT_USB_RESULT,         EVT_USB_STREAM_RESULT,  EVT_USB_STREAM_REMOVED,
                                 EVT_USB_STREAM_OPENED,  EVT_USB_STREAM_READ,    EVT_USB_STREAM_INTERRUPT,
                                 EVT_USB_STREAM_WRITTEN};
    // Compares each pair once: ten types make 45 comparisons.
    for (size_t i = 0; i < std::size(types); ++i)
        for (size_t j = i + 1; j < std::size(types); ++j)
            EXPECT_NE(types[i], types[j]);
}

TEST(USBEvents, IndexMinusOne_Is255_ResultUnsetIsUnknown)
{
    CEvent event(EVT_USB_DEVICE_BUSY);
    // The index is kept in one byte, so -1, meaning no device, reads back as 255.
    event.SetIndex(-1);
    EXPECT_EQ(event.GetIndex(), 255);
    const CResultEvent result(EVT_USB_STREAM_RESULT);
    EXPECT_EQ(result.GetResult().code, 34);
    EXPECT_EQ(result.GetResult().detail, 0u);
}

TEST(USBEvents, IOEventWithoutBytes_HoldsNoDataButKeepsItsLength)
{
    CIOEvent written(EVT_USB_STREAM_WRITTEN);
    // A finished write reports its length without handing over bytes, so null data must not reset
    // the length to zero.
    written.SetData(nullptr, 18);
    EXPECT_EQ(written.GetData(), nullptr);
    EXPECT_EQ(written.GetLength(), 18);
    const uint8_t byte = 1;
    // The opposite case: a valid pointer with length 0 stores nothing, and GetData() gives null
    // and not the pointer.
    written.SetData(&byte, 0);
    EXPECT_EQ(written.GetData(), nullptr);
    EXPECT_EQ(written.GetLength(), 0);
    EXPECT_EQ(written.GetSequence(), -1);
    EXPECT_EQ(written.GetTag(), 0u);
}

TEST(USBEvents, IOEventClone_OwnsItsOwnCopyOfTheBytes)
{
    uint8_t buffer[4] = {1, 2, 3, 4};
    CIOEvent event(EVT_USB_STREAM_READ, 9, 2);
    event.SetResult({7, EPIPE});
    event.SetData(buffer, 4);
    event.SetTag(0x1234);
    event.SetSequence(77);
    std::memset(buffer, 0xEE, sizeof buffer); // the poster reuses its buffer

    std::unique_ptr<wxEvent> cloned(event.Clone());
    auto* clone = dynamic_cast<CIOEvent*>(cloned.get());
    ASSERT_NE(clone, nullptr);
    // Changes only the clone. If both shared one buffer, the original's first byte would now read
    // 0x55 and not 1.
    clone->GetData()[0] = 0x55;
    EXPECT_EQ(event.GetData()[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(clone->GetData() + 1, clone->GetData() + 4), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(clone->GetLength(), 4);
    EXPECT_EQ(clone->GetResult().code, 7);
    EXPECT_EQ(clone->GetResult().detail, static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(clone->GetTag(), 0x1234u);
    EXPECT_EQ(clone->GetSequence(), 77);
    EXPECT_EQ(clone->GetIndex(), 2);
    EXPECT_EQ(clone->GetId(), 9);
    EXPECT_EQ(clone->GetEventType(), EVT_USB_STREAM_READ);
}

// The bytes of a transfer live in the event itself or in a buffer of their
// own, by size, and the event objects come from a pool: an event that is
// still queued (or a clone of it) keeps its bytes however many events come
// and go after it.
TEST(USBEvents, IOEventBytes_StayTheirsWhileLaterEventsReuseThePool)
{
    // Tests both sides of the limit up to which bytes fit in the event itself, the smallest size,
    // and larger ones in a buffer of their own.
    for (const int32_t size : {1, CIOEvent::kInlineBytes, CIOEvent::kInlineBytes + 1, 4118, 49152, 49153}) {
        // Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. Two different seeds differ at
        // each position, which makes bytes from another event show even at size 1.
        auto pattern = [size](uint8_t seed) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(seed + i * 7);
            return bytes;
        };
        const std::vector<uint8_t> first = pattern(1);
        auto held = std::make_unique<CIOEvent>(EVT_USB_STREAM_READ);
        held->SetData(first.data(), size);
        std::unique_ptr<wxEvent> clone(held->Clone());
        auto* heldClone = static_cast<CIOEvent*>(clone.get());
        // Events that come and go while the first ones are queued.
        for (uint8_t seed = 2; seed < 6; ++seed) {
            const std::vector<uint8_t> other = pattern(seed);
            // Freed at the end of each pass, so the next pass may get the same memory again while
            // the first event and its clone are still alive.
            auto later = std::make_unique<CIOEvent>(EVT_USB_STREAM_READ);
            later->SetData(other.data(), size);
            ASSERT_EQ(std::vector<uint8_t>(later->GetData(), later->GetData() + size), other) << size;
        }
        EXPECT_EQ(std::vector<uint8_t>(held->GetData(), held->GetData() + size), first) << size;
        // The original goes while its clone stays, and new bytes are set right after. A clone that
        // relied on the original's storage would no longer read the first pattern.
        held.reset();
        const std::vector<uint8_t> next = pattern(9);
        CIOEvent reuse(EVT_USB_STREAM_READ);
        reuse.SetData(next.data(), size);
        EXPECT_EQ(std::vector<uint8_t>(heldClone->GetData(), heldClone->GetData() + size), first) << size;
        // Setting an event's own bytes again keeps them.
        reuse.SetData(reuse.GetData(), size);
        EXPECT_EQ(std::vector<uint8_t>(reuse.GetData(), reuse.GetData() + size), next) << size;
        reuse.SetData(nullptr, 0);
        EXPECT_EQ(reuse.GetData(), nullptr);
    }
}

// --- the factory's reports -----------------------------------------------------------

namespace {

// Runs the factory with the fake driver but plugs no device: the tests call its callbacks
// directly, as the manager would.
class FactoryReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver must be installed before the factory is created, and is put back only after
        // the factory is destroyed.
        previous = Driver::Install(driver);
        factory = std::make_unique<CFactory>(&window, 11);
    }
    void TearDown() override
    {
        factory.reset();
        Driver::Install(previous);
    }

    LumoTest::CEventLoopScope loop; // first: outlives the transport
    std::shared_ptr<LumoTest::CFakeDriver> driver = std::make_shared<LumoTest::CFakeDriver>();
    std::shared_ptr<Driver::IDriver> previous;
    CUSBEventRecorder window;
    std::unique_ptr<CFactory> factory;
};

} // namespace

TEST_F(FactoryReports, EachCallbackPostsItsEvent)
{
    factory->DeviceArrived(3);
    factory->DeviceRemoved(4);
    // The code chooses the event type: 2 is posted as a busy device, while the open failure with
    // code 1 becomes a general result.
    factory->DeviceError(5, {2, EBUSY});
    factory->DeviceError(6, {1, EACCES});
    ASSERT_TRUE(PumpUntil([&] { return window.records.size() == 4; }));
    const auto& r = window.records;
    EXPECT_EQ(r[0].type, EVT_USB_DEVICE_ARRIVAL);
    EXPECT_EQ(r[0].index, 3);
    EXPECT_EQ(r[0].text, "");
    EXPECT_EQ(r[1].type, EVT_USB_DEVICE_REMOVAL);
    EXPECT_EQ(r[1].index, 4);
    EXPECT_EQ(r[2].type, EVT_USB_DEVICE_BUSY);
    // The text is the one ResultText gives for the code, so EBUSY leaves no trace here, while
    // EACCES below adds its system message.
    EXPECT_EQ(r[2].text, "Device already opened by another application");
    EXPECT_EQ(r[3].type, EVT_USB_RESULT);
    EXPECT_EQ(r[3].index, 6);
    EXPECT_EQ(r[3].text, "Unable to open device: Permission denied");
    for (const auto& record : r)
        EXPECT_EQ(record.id, 11);
}

TEST_F(FactoryReports, ManagerErrorFromTheListenerThread_ReachesTheWindowWithoutDevice)
{
    std::thread listener([&] { factory->ManagerError({15, EBADF}); });
    // After the join the report can only be waiting in the queue; it reaches the window when this
    // thread runs the loop.
    listener.join();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(EVT_USB_RESULT) == 1; }));
    EXPECT_EQ(window.Last(EVT_USB_RESULT)->index, 255);
    EXPECT_EQ(window.Last(EVT_USB_RESULT)->text, "WaitForMultiple failed: " + Driver::ErrorText(EBADF));
}

TEST_F(FactoryReports, BusyWithoutDevice_ArrivesWithIndex255)
{
    // The index -1 must pass through the byte-wide field of the event and come out as 255.
    factory->DeviceError(-1, {2, 0});
    ASSERT_TRUE(PumpUntil([&] { return window.Count(EVT_USB_DEVICE_BUSY) == 1; }));
    EXPECT_EQ(window.Last(EVT_USB_DEVICE_BUSY)->index, 255);
}
