// Device streams and the stream factory with the manager's real threads over
// a scripted driver: which slot a stream takes, what it posts to its port,
// how it binds arriving devices and lets others pass.
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "support/pump.h"
#include "usb/event_loop_scope.h"
#include "usb/event_recorder.h"
#include "usb/factory.h"
#include "support/fake_driver.h"
#include "usb/stream_duplex.h"
#include "usb/usb_man.h"

using namespace Brom::USB;
using LumoTest::CFakeDriver;
using LumoTest::CUSBEventRecorder;
using LumoTest::Instrument;
using LumoTest::PumpFor;
using LumoTest::PumpUntil;
using LumoTest::SFakeDevice;
using namespace std::chrono_literals;

namespace {

// The part after the @ is the address: a test brings device 1 back as "fake:1@9".
constexpr const char* kA = "fake:1@2";
constexpr const char* kB = "fake:2@3";
constexpr int kStreamId = 31;
// Accepts product 12, which Instrument() reports by default; Instrument(7) makes a device that it
// turns down. The serial number is left empty, so either instrument will do.
const SDeviceFilter kInstrument{{12}, 0, {}, {}};

class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake driver has to be in place before the factory and its manager exist. The earlier
        // driver is kept so that TearDown can put it back.
        previous = Driver::Install(driver);
        factory = std::make_unique<CFactory>(&window, 4);
        manager = factory->GetManager();
    }
    void TearDown() override
    {
        // Reverse order of creation: the stream closes its port through the manager, which the
        // factory provides, and the driver is exchanged only when both are gone.
        stream.reset();
        factory.reset();
        Driver::Install(previous);
    }

    /// Plugs a device and lets the manager scan it (the arrival is posted).
    void Arrive(const std::string& path, const SFakeDevice& device = Instrument())
    {
        driver->Plug(path, device, false);
        // The scan is finished when this returns, so a test can create a stream on the new slot at
        // once. Only the posted arrival event still needs the loop to run.
        manager->UpdateDeviceList();
    }
    void MakeStream(const SDeviceFilter& filter = kInstrument, bool passive = false)
    {
        stream = factory->CreateStream(filter, &port, kStreamId, passive);
    }

    LumoTest::CEventLoopScope loop; // first: outlives the transport
    std::shared_ptr<CFakeDriver> driver = std::make_shared<CFakeDriver>();
    std::shared_ptr<Driver::IDriver> previous;
    // Both recorders are declared before the factory and the stream that post to them, and so are
    // destroyed after them.
    CUSBEventRecorder window; // the factory's listener
    CUSBEventRecorder port;   // the stream's sink
    std::unique_ptr<CFactory> factory;
    CUSBMan* manager = nullptr;
    std::unique_ptr<CStreamDuplex> stream;
};

} // namespace

TEST_F(Streams, NoMatchingDevice_PassiveGetsNothing_OthersAWaitingStream)
{
    MakeStream(kInstrument, true);
    EXPECT_EQ(stream, nullptr);
    MakeStream();
    ASSERT_NE(stream, nullptr);
    // 255 means no device: the index is held in one byte, where -1 becomes 255.
    EXPECT_EQ(stream->GetDeviceIndex(), 255);
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(stream->GetDeviceInfo(), nullptr);
    // Posted events show up only when the loop runs, so an empty list proves something only after
    // pumping.
    PumpFor(20ms);
    EXPECT_TRUE(port.records.empty()) << "a waiting stream posts nothing";
}

TEST_F(Streams, MatchingDevice_IsOpenedAtOnceAndReported)
{
    Arrive(kA);
    MakeStream();
    ASSERT_NE(stream, nullptr);
    // Nothing has been pumped since the arrival, so the stream must have found the slot by itself
    // and not through the arrival event. Its own report does need the loop.
    EXPECT_EQ(stream->GetDeviceIndex(), 0);
    EXPECT_TRUE(stream->IsOpen());
    EXPECT_EQ(stream->GetDeviceInfo()->productName, "Lumo Q7L");
    EXPECT_EQ(stream->GetFilter().products, (std::vector<int32_t>{12}));
    EXPECT_EQ(stream->GetFilter().kind, 0);
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_OPENED) == 1; }));
    EXPECT_EQ(port.Last(EVT_USB_STREAM_OPENED)->index, 0);
    EXPECT_EQ(port.Last(EVT_USB_STREAM_OPENED)->id, kStreamId);
}

TEST_F(Streams, CreateStream_SkipsOpenDeniedOpenAndOtherDevices_AndLooksAtEverySlot)
{
    Arrive(kA);                  // slot 0
    Arrive(kB);                  // slot 1
    Arrive("fake:3@4", Instrument(7)); // slot 2, another product
    // Leaves a gap: the other two keep slots 1 and 2 and do not move down.
    driver->Unplug(kA, false);
    manager->UpdateDeviceList(); // slot 0 free; the known list holds two entries
    ASSERT_EQ(manager->DeviceCount(), 2);
    MakeStream();
    EXPECT_EQ(stream->GetDeviceIndex(), 1) << "the device above the count of known devices is found";

    // A passive request answers with null at once, where an ordinary one would return a waiting
    // stream. So null shows that no slot was free to take.
    auto second = factory->CreateStream(kInstrument, &port, kStreamId, true);
    EXPECT_EQ(second, nullptr) << "an open slot is not taken twice";

    // Closes slot 1 first, so that the denial is the only reason left to pass it over.
    stream.reset();
    manager->SetOpenDenied(1, true);
    MakeStream(kInstrument, true);
    EXPECT_EQ(stream, nullptr) << "an open-denied device is not taken";
}

TEST_F(Streams, WaitingStream_BindsTheFirstMatchingArrival_OthersGoOnDownTheChain)
{
    MakeStream();
    // Product 7 does not match, so its arrival goes on to the window. It still occupies slot 0,
    // which is why the instrument below lands in slot 1.
    Arrive(kB, Instrument(7));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(EVT_USB_DEVICE_ARRIVAL) == 1; }));
    EXPECT_EQ(stream->GetDeviceIndex(), 255);

    Arrive(kA);
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_OPENED) == 1; }));
    EXPECT_EQ(stream->GetDeviceIndex(), 1);
    EXPECT_TRUE(stream->IsOpen());
    PumpFor(20ms);
    // The one arrival counted is that of product 7; a second would mean that the bound one had
    // been passed on as well.
    EXPECT_EQ(window.Count(EVT_USB_DEVICE_ARRIVAL), 1u) << "the bound arrival is not passed on";
}

TEST_F(Streams, DisabledStream_SwallowsArrivalsAndDropsErrors)
{
    MakeStream();
    // A disabled stream keeps its place in the chain: it neither binds the arrival nor lets the
    // window see it.
    stream->SetEnabled(false);
    Arrive(kA);
    PumpFor(50ms);
    EXPECT_EQ(stream->GetDeviceIndex(), 255);
    EXPECT_EQ(window.Count(EVT_USB_DEVICE_ARRIVAL), 0u);

    stream->OnStreamError({7, EIO});
    PumpFor(20ms);
    EXPECT_EQ(port.Count(EVT_USB_STREAM_RESULT), 0u);
    stream->SetEnabled(true);
    // The same error again, now with the stream enabled: one report in all shows that the first
    // was dropped and not merely held back.
    stream->OnStreamError({7, EIO});
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_RESULT) == 1; }));
    EXPECT_EQ(port.Last(EVT_USB_STREAM_RESULT)->result.code, 7);
}

TEST_F(Streams, Removal_IsPostedWithTheSlotAndTheStreamBindsTheNextArrival)
{
    Arrive(kA);
    Arrive(kB);
    MakeStream();
    ASSERT_EQ(stream->GetDeviceIndex(), 0);
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_REMOVED) == 1; }));
    EXPECT_EQ(port.Last(EVT_USB_STREAM_REMOVED)->index, 0);
    // The device in slot 1 also matches, but the stream does not switch to it; it goes back to
    // waiting for an arrival.
    EXPECT_EQ(stream->GetDeviceIndex(), 255);
    EXPECT_EQ(driver->OpenHandles(kA), 0);

    Arrive("fake:1@9"); // the same device back at a new address
    // The first opening was reported at construction, so the second report is the new binding. The
    // returning device gets the freed slot 0.
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_OPENED) == 2; }));
    EXPECT_EQ(stream->GetDeviceIndex(), 0);
}

TEST_F(Streams, StreamForAChosenInstrument_AfterItsRemovalBindsOnlyThatInstrumentAgain)
{
    SFakeDevice other = Instrument();
    // Replaces the reply that holds the serial number, so the two devices differ in nothing else
    // the filter looks at.
    other.control[{0x80, 6, 0x0303}] = LumoTest::StringDescriptor("SN0099");
    Arrive(kA, other);
    Arrive(kB); // serial SN0042
    SDeviceFilter chosen = kInstrument;
    chosen.serialNumber = "SN0042";
    MakeStream(chosen);
    // Slot 0 has the right product but serial SN0099, so the search goes on to slot 1.
    ASSERT_EQ(stream->GetDeviceIndex(), 1);
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_OPENED) == 1; }));

    // Both reboot; the other instrument comes back first.
    driver->Unplug(kB, false);
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_REMOVED) == 1; }));
    Arrive("fake:1@7", other);
    // Gives the wrong instrument's arrival time to be handled. Index 255 and no open handle then
    // show that it was not even opened on trial.
    PumpFor(100ms);
    EXPECT_EQ(stream->GetDeviceIndex(), 255) << "took another instrument";
    EXPECT_EQ(driver->OpenHandles("fake:1@7"), 0);
    Arrive("fake:2@8");
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_OPENED) == 2; }));
    ASSERT_NE(stream->GetDeviceInfo(), nullptr);
    EXPECT_EQ(stream->GetDeviceInfo()->serialNumber, "SN0042");
}

TEST_F(Streams, OpenFailingAtConstruction_KeepsTheSlotAndBindsNoArrival)
{
    SFakeDevice busy = Instrument();
    // The open status decides the result: HeldByOther becomes code 2, and the EBUSY set below does
    // not appear in its detail, which stays 0.
    busy.portOpen = Driver::EOpenStatus::HeldByOther;
    busy.openError = EBUSY;
    Arrive(kA, busy);
    MakeStream();
    EXPECT_EQ(stream->GetDeviceIndex(), 0);
    EXPECT_FALSE(stream->IsOpen());
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_RESULT) == 1; }));
    EXPECT_EQ(port.Last(EVT_USB_STREAM_RESULT)->result.code, 2);
    EXPECT_EQ(port.Last(EVT_USB_STREAM_RESULT)->result.detail, 0u);
    EXPECT_EQ(port.Count(EVT_USB_STREAM_OPENED), 0u);
    // The failure is reported twice: to the stream's port as a result, and to the factory's window
    // as a busy device.
    ASSERT_TRUE(PumpUntil([&] { return window.Count(EVT_USB_DEVICE_BUSY) == 1; }));

    Arrive(kB);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(EVT_USB_DEVICE_ARRIVAL) >= 1; }));
    // Still tied to slot 0 although not open: a failed open is not the same as waiting, so a
    // second matching device is left alone.
    EXPECT_EQ(stream->GetDeviceIndex(), 0);
}

TEST_F(Streams, Destruction_ClosesOnlyThePortItHolds)
{
    Arrive(kA);
    MakeStream();
    stream.reset();
    EXPECT_EQ(driver->Closes(kA), 2) << "the query's handle and the port's";
    EXPECT_FALSE(manager->IsOpen(0));

    MakeStream();
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    // Counted after the removal has closed the port. One more close by the destructor would raise
    // the number.
    const int closes = driver->Closes(kA);
    stream.reset();
    EXPECT_EQ(driver->Closes(kA), closes) << "after removal nothing is closed again";
}

TEST_F(Streams, PostedReads_KeepTheirBytesWhenTheReadBufferIsReused)
{
    Arrive(kA);
    MakeStream();
    ASSERT_TRUE(driver->CompleteRead(kA, std::vector<uint8_t>(20, 0xAA)));
    // The next read must have been sent before the driver can complete it. Other lengths and fill
    // bytes (20 of 0xAA, 24 of 0xBB) make a mix-up of the two visible.
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); }));
    ASSERT_TRUE(driver->CompleteRead(kA, std::vector<uint8_t>(24, 0xBB)));
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_READ) == 2; }));
    const auto reads = port.Of(EVT_USB_STREAM_READ);
    EXPECT_EQ(reads[0].data, std::vector<uint8_t>(20, 0xAA));
    EXPECT_EQ(reads[1].data, std::vector<uint8_t>(24, 0xBB));
    // Reads belong to no write, so they carry the unset sequence and tag.
    EXPECT_EQ(reads[0].sequence, -1);
    EXPECT_EQ(reads[0].tag, 0u);
    EXPECT_EQ(reads[0].index, 0);
}

TEST_F(Streams, Writes_GoToTheBoundSlot_AnUnboundStreamWritesNothing)
{
    MakeStream();
    const uint8_t frame[18] = {0, 0, 0, 18};
    try {
        // Must throw; the line after it runs only if the write was accepted.
        stream->WriteAsync(frame, sizeof frame, 1);
        ADD_FAILURE() << "an unbound stream wrote";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.Result().code, 8);
        EXPECT_EQ(e.Result().detail, static_cast<uint32_t>(ENODEV));
    }

    Arrive(kA);
    // The stream binds when the arrival event is handled, so the loop has to run before the write.
    ASSERT_TRUE(PumpUntil([&] { return stream->IsOpen(); }));
    const int32_t sequence = stream->WriteAsync(frame, sizeof frame, 0x99);
    ASSERT_TRUE(PumpUntil([&] { return port.Count(EVT_USB_STREAM_WRITTEN) == 1; }));
    // The sequence returned by WriteAsync comes back in the event, which lets a caller match the
    // two. The event tells how many bytes were written but does not carry them.
    const auto* written = port.Last(EVT_USB_STREAM_WRITTEN);
    EXPECT_EQ(written->sequence, sequence);
    EXPECT_EQ(written->tag, 0x99u);
    EXPECT_EQ(written->length, 18);
    EXPECT_TRUE(written->data.empty());
    EXPECT_EQ(stream->WriteSync(frame, sizeof frame), 18);
    // The asynchronous and the synchronous frame; the refused write left nothing behind.
    EXPECT_EQ(driver->Written(kA).size(), 2u);
}
