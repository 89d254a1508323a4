// The whole transport — manager threads, streams, factory, port — over the
// emulated backend with emulated instruments: plugging, frames both ways,
// reboots, faults, the busy retry, permissions, many devices.
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/scenario/scenario.h"
#include "port/port_usb.h"
#include "port/port_usb_recorders.h"
#include "support/pump.h"
#include "support/recording_port.h"
#include "support/wire_trace_line.h"
#include "usb/event_loop_scope.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "usb/factory.h"
#include "usb/stream_duplex.h"
#include "usb/usb_man.h"

using namespace Brom;
using Brom::Port::CPortUSB;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::IUsbDeviceModel;
using LumoTest::CPortWindow;
using LumoTest::CSendingHandler;
using LumoTest::PumpFor;
using LumoTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// 12 is the product id that the emulated instruments show once opened, so the port's stream
// accepts them.
const USB::SDeviceFilter kInstrument{{12}, 0, {}, {}};

const std::vector<uint8_t> kQryVersion = {
    0x00, 0x00, 0x00, 0x12, // length 18
    0x00, 0x00, 0x00, 0x07, // protocol 7 (Ctrl)
    0x00, 0x00, 0x00, 0x00, // version 0
    0x00, 0x00, 0x00, 0x00, // message id 0: version query
    0x47, 0xD3,             // CRC-16
};
// Message id that the instrument's answer to the version query carries.
constexpr uint32_t kRpyVersionId = 1;

// A scenario that does not parse fails the test with the parser's message, but an instrument is
// still returned, so callers need no null check.
std::shared_ptr<CInstrument> MakeInstrument(const std::string& scenario)
{
    Lumo::Emulator::SScenario parsed;
    std::string error;
    EXPECT_TRUE(Lumo::Emulator::ParseScenario(scenario, parsed, error)) << error;
    return std::make_shared<CInstrument>(parsed);
}

// An instrument whose bulk IN endpoint stalls on demand.
class CStallingDevice final : public IUsbDeviceModel {
public:
    // Shares ownership of the real instrument. Apart from BulkIn, each call is passed straight
    // through.
    explicit CStallingDevice(std::shared_ptr<CInstrument> inner) : m_inner(std::move(inner)) {}

    // Atomic because the test switches it on while the transport's threads may be reading.
    std::atomic<bool> stallBulkIn{false};

    bool IsAttached() const override { return m_inner->IsAttached(); }
    uint8_t BusNumber() const override { return m_inner->BusNumber(); }
    uint8_t Address() const override { return m_inner->Address(); }
    std::vector<uint8_t> DeviceDescriptor() const override { return m_inner->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() const override { return m_inner->ConfigurationDescriptor(); }
    EUsbStatus Control(uint8_t a, const Lumo::Emulator::SSetup& s, std::span<const uint8_t> out,
                       std::vector<uint8_t>& in) override
    {
        return m_inner->Control(a, s, out, in);
    }
    EUsbStatus ClaimInterface(uint8_t a, uint8_t n) override { return m_inner->ClaimInterface(a, n); }
    EUsbStatus ReleaseInterface(uint8_t a, uint8_t n) override { return m_inner->ReleaseInterface(a, n); }
    EUsbStatus BulkOut(uint8_t a, std::span<const uint8_t> data, bool zeroPacket) override
    {
        return m_inner->BulkOut(a, data, zeroPacket);
    }
    EUsbStatus BulkIn(uint8_t a, size_t max, std::vector<uint8_t>& frame) override
    {
        // Looked at on each read, so the stall can start in mid-connection. The inner instrument
        // is not asked and the frame is left untouched.
        if (stallBulkIn.load())
            return EUsbStatus::Stall;
        return m_inner->BulkIn(a, max, frame);
    }
    EUsbStatus InterruptIn(uint8_t a, size_t max, std::vector<uint8_t>& packet) override
    {
        return m_inner->InterruptIn(a, max, packet);
    }
    // Observers are attached to the inner instrument, so plugging that one in or out is still
    // reported to them.
    void AddObserver(Lumo::Emulator::IUsbDeviceObserver* o) override { m_inner->AddObserver(o); }
    void RemoveObserver(Lumo::Emulator::IUsbDeviceObserver* o) override { m_inner->RemoveObserver(o); }

private:
    std::shared_ptr<CInstrument> m_inner;
};

// Runs the real factory, manager and port over an emulated driver. A typical test calls MakePort,
// then Plug, and waits with PumpUntil, because connections, replies and errors arrive later
// through the event loop. Both handlers write to one log, which makes the order of calls across
// handlers testable.
class EmulatedTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The emulated driver is installed before the factory exists. Install hands back the
        // driver it replaces, which TearDown puts back.
        previous = USB::Driver::Install(driver);
        factory = std::make_unique<USB::CFactory>(&window, 1);
        manager = factory->GetManager();
    }
    void TearDown() override
    {
        // The port goes first: its destruction still calls OnDisconnect on the handlers, and it
        // was given a raw pointer to the factory.
        port.reset();
        ctrl.reset();
        it.reset();
        // The factory is gone before the driver beneath it is exchanged.
        factory.reset();
        USB::Driver::Install(previous);
        driver.reset(); // detaches from the instruments
        instruments.clear();
    }

    /// Plugs a new instrument in; the backend reports the change.
    std::shared_ptr<CInstrument> Plug(const std::string& scenario = "normal,speed=fast")
    {
        auto instrument = MakeInstrument(scenario);
        // Kept in order of plugging, so a test can reach an instrument by its index.
        instruments.push_back(instrument);
        driver->AddDevice(instrument);
        return instrument;
    }
    void MakePort()
    {
        port = std::make_unique<CPortUSB>(factory.get(), kInstrument, &window, false);
        // Protocol 7 is registered before 2, while notifications come in slot order, 2 before 7.
        ctrl = std::make_unique<CSendingHandler>(port.get(), 7, 0, &log);
        it = std::make_unique<CSendingHandler>(port.get(), 2, 1, &log);
        port->Register(ctrl.get());
        port->Register(it.get());
    }
    size_t Entries(const std::string& entry) const
    {
        // Compares whole entries, so "7:connect" does not count "7:disconnect".
        return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
    }
    // Needs the exact count for both handlers. A surplus connect makes it false again, so
    // Connected(2) means one reconnection and no more.
    bool Connected(size_t times = 1) const { return Entries("7:connect") == times && Entries("2:connect") == times; }
    // Sends message id 0 under the handler's own protocol number and version. Returns what Send
    // returns: a sequence number from 0 up, or a negative value on failure.
    int32_t SendQuery(CSendingHandler* handler)
    {
        std::vector<uint8_t> buffer(64);
        Tarn::Port::CBitBuffer bits(buffer.data(), 64 * 8);
        LumoTest::CBytesMsg msg(handler, 0);
        msg.Encode(bits);
        return handler->Send(bits);
    }

    LumoTest::CEventLoopScope loop; // first: outlives the transport
    std::shared_ptr<USB::Driver::CEmulatedDriver> driver = std::make_shared<USB::Driver::CEmulatedDriver>();
    std::shared_ptr<USB::Driver::IDriver> previous;
    std::vector<std::shared_ptr<CInstrument>> instruments;
    CPortWindow window;
    std::unique_ptr<USB::CFactory> factory;
    // A plain pointer obtained from the factory; not to be used once the factory is reset.
    USB::CUSBMan* manager = nullptr;
    // Declared before the handlers, which hold its address, so it outlives them.
    std::vector<std::string> log;
    std::unique_ptr<CSendingHandler> ctrl;
    std::unique_ptr<CSendingHandler> it;
    // Declared last and so destroyed first, the same order as in TearDown.
    std::unique_ptr<CPortUSB> port;
};

} // namespace

TEST_F(EmulatedTransport, PlugIn_TheStreamOpensAndEveryHandlerConnects)
{
    MakePort();
    // Without a device the port exists but is closed; plugging in is what opens it.
    EXPECT_FALSE(port->IsOpen());
    auto instrument = Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    EXPECT_TRUE(port->IsOpen());
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->productId, 12);
    EXPECT_EQ(port->GetDevice()->osVersion, 110);
    EXPECT_EQ(port->GetDevice()->osBuild, 100);
    // The limit comes from the connected device, not from a constant of the port.
    EXPECT_EQ(port->MaxMessageSize(), instrument->MaxMessageSize());
    // The window's event is waited for separately, as it may still be queued when the handlers
    // have connected.
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_OPENED) == 1; }));
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_OPENED)[0], "Lumo Q7L");
    EXPECT_EQ(window.Count(USB::EVT_USB_DEVICE_ARRIVAL), 0u) << "the stream took the arrival";
}

TEST_F(EmulatedTransport, FrameExchange_ReplyReachesItsHandler_WireTraceHasBoth)
{
    char path[] = "/tmp/lumo-wire-XXXXXX";
    // mkstemp creates the file to reserve a unique name. Its descriptor is not needed, because the
    // trace is opened by path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    MakePort();
    std::string reason;
    // Tracing starts before the device is plugged in, so the first frame is already recorded.
    ASSERT_TRUE(port->SetWireTrace(path, reason)) << reason;
    auto instrument = Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));

    const int32_t sequence = SendQuery(ctrl.get());
    ASSERT_GE(sequence, 0);
    // The reply and the write-done are two separate reports, so the test waits for both and
    // assumes no order between them.
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1 && ctrl->sent.size() == 1; }));
    // OnSent carries the number that Send returned, which lets a handler match a finished write to
    // its request.
    EXPECT_EQ(ctrl->sent[0], static_cast<uint32_t>(sequence));
    EXPECT_EQ(ctrl->headers[0].protocol, 7u);
    EXPECT_EQ(ctrl->headers[0].id, kRpyVersionId);
    EXPECT_TRUE(ctrl->errors.empty());
    // The same exchange seen from the instrument: one frame, byte for byte the query, and
    // accepted.
    const auto received = Inspect(*instrument).ReceivedFrames();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, kQryVersion);
    EXPECT_EQ(received[0].verdict, Lumo::Emulator::EFrameVerdict::Handled);

    port->SetWireTrace("", reason);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<LumoTest::STraceLine> lines = LumoTest::ParseTrace(text.str());
    // One line for the query and one for the reply; anything more would be traffic that nobody
    // asked for.
    ASSERT_EQ(lines.size(), 2u) << text.str();
    EXPECT_EQ(lines[0].direction, "tx");
    EXPECT_EQ(lines[0].hex, "0000001200000007000000000000000047d3");
    const auto sent = Inspect(*instrument).SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(lines[1].direction, "rx");
    EXPECT_EQ(lines[1].hex, LumoTest::Hex(sent[0]));
    // Equal times are allowed, since both frames may fall within the same microsecond.
    EXPECT_LE(lines[0].micros, lines[1].micros);
    std::remove(path);
}

TEST_F(EmulatedTransport, Unplug_DisconnectsEveryHandlerAndFreesTheSlot)
{
    MakePort();
    auto instrument = Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    HandsOn(*instrument).Unplug();
    // Waits for the slot as well as the handler, because the two need not change at the same
    // moment.
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:disconnect") == 1 && !manager->IsAssigned(0); }));
    EXPECT_EQ(Entries("2:disconnect"), 1u);
    EXPECT_FALSE(port->IsOpen());
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_DEVICE_REMOVAL) == 1; }));
    EXPECT_EQ(window.Last(USB::EVT_USB_DEVICE_REMOVAL)->index, 0);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_CLOSED), 1u);
    // 255 is the index a stream gives while it has no device.
    EXPECT_EQ(port->GetStream()->GetDeviceIndex(), 255) << "waiting again in the same stream";
}

TEST_F(EmulatedTransport, RebootBurst_OneScanSeesARemovalAndAnArrival)
{
    MakePort();
    auto instrument = Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    // Off and on the bus three times, well within the scan delay: the
    // device comes back at a new address each time.
    for (int i = 0; i < 3; ++i) {
        HandsOn(*instrument).Unplug();
        HandsOn(*instrument).Plug();
    }
    // Had each of the three cycles been reported, there would be four connects per handler, and
    // the counts below would not hold.
    ASSERT_TRUE(PumpUntil([&] { return Connected(2); }));
    // Longer than the 250 ms scan delay, so a second scan would have time to add its events before
    // the counting.
    PumpFor(400ms);
    EXPECT_EQ(window.Count(USB::EVT_USB_DEVICE_REMOVAL), 1u) << "one scan";
    EXPECT_EQ(Entries("7:disconnect"), 1u);
    EXPECT_EQ(Entries("7:connect"), 2u);
    // The log holds six entries: two connects, two disconnects, two connects. The last four show
    // that both handlers are disconnected before either connects again.
    const std::vector<std::string> tail(log.end() - 4, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"2:disconnect", "7:disconnect", "2:connect", "7:connect"}));
    EXPECT_TRUE(port->IsOpen());

    // The port talks to the device at its new address.
    ASSERT_GE(SendQuery(ctrl.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));
}

// No port is made here, so no stream takes the arrivals and each one reaches the window.
TEST_F(EmulatedTransport, AllTwentySlotsInUse_The21stDeviceGetsNoSlotAndNoEvent)
{
    for (int i = 0; i < 21; ++i)
        Plug();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_DEVICE_ARRIVAL) == 20; }));
    // Leaves time for a 21st arrival to turn up, if one were sent.
    PumpFor(400ms);
    EXPECT_EQ(window.Count(USB::EVT_USB_DEVICE_ARRIVAL), 20u);
    // The device count includes the one without a slot, so it can exceed the number of slots in
    // use.
    EXPECT_EQ(manager->DeviceCount(), 21);
    // The path is made of the driver's device number, counted from 0, and the bus address: the
    // 21st device is number 20.
    const std::string last = "emu:20@" + std::to_string(instruments[20]->Address());
    EXPECT_EQ(manager->FindSlot(last), USB::CUSBMan::kNoSlot);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(manager->IsAssigned(i));
}

TEST_F(EmulatedTransport, HeldByAnotherApplication_OneRetryThenAccessDenied)
{
    MakePort();
    // The device has to stay busy beyond the port's retry, otherwise the second attempt would
    // connect.
    Plug("busy,claims=100,speed=fast");
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED) == 1; }));
    // The denial is the port's last event, after the error event whose text is checked below.
    EXPECT_EQ(window.port.back().text, "Access denied");
    EXPECT_EQ(window.port.back().index, 0);
    ASSERT_FALSE(ctrl->errors.empty());
    EXPECT_EQ(ctrl->errors[0].code, 14);
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Device already opened by another application");
    // A quiet period to show that the port gives up after the denial: no second denial and no late
    // connect.
    PumpFor(700ms);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 1u);
    EXPECT_EQ(Entries("7:connect"), 0u);
}

TEST_F(EmulatedTransport, HeldByAnotherApplicationBesideAFreeInstrument_ThePortTakesTheFreeOne)
{
    MakePort();
    // Both arrive in the same scan: the busy one first.
    Plug("busy,claims=100,speed=fast");
    // The second device gets slot 1, which is the index the stream must end up with.
    Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    EXPECT_EQ(port->GetStream()->GetDeviceIndex(), 1);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_DEVICE_BUSY) == 1; }));
    EXPECT_EQ(window.Last(USB::EVT_USB_DEVICE_BUSY)->index, 0) << "the busy report of the other device passes on";
    // Time enough for a denial to follow, which must not happen while the port has a working
    // device.
    PumpFor(700ms);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u);
    EXPECT_TRUE(port->IsOpen());
    // The refusal stays marked on slot 0 even though the port is content with slot 1.
    EXPECT_TRUE(manager->GetDeviceInfo(0)->openDenied);
}

TEST_F(EmulatedTransport, ReplyWithABadCrc_IsAnErrorForEveryHandlerAndNoMessage)
{
    MakePort();
    Plug("bad-crc,n=1,speed=fast");
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    ASSERT_GE(SendQuery(ctrl.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
    // Only ctrl sent a query, but a damaged frame cannot be assigned to a handler reliably, so
    // both are told.
    for (auto* handler : {ctrl.get(), it.get()}) {
        ASSERT_EQ(handler->errors.size(), 1u);
        EXPECT_EQ(handler->errors[0].code, 2);
        // The detail is 0 because the port's own check failed, not a system call.
        EXPECT_EQ(handler->errors[0].detail, 0u);
    }
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Message CRC error");
    // Gives a message time to arrive after the error; none may.
    PumpFor(50ms);
    EXPECT_TRUE(ctrl->headers.empty());
}

TEST_F(EmulatedTransport, FailedBulkRead_IsCode19WithTheSystemText)
{
    MakePort();
    auto instrument = MakeInstrument("normal,speed=fast");
    instruments.push_back(instrument);
    // Plug() cannot be used, as the driver has to get the wrapper and not the instrument. The list
    // still keeps the instrument itself.
    auto stalling = std::make_shared<CStallingDevice>(instrument);
    driver->AddDevice(stalling);
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    // Switched on only after the connection is up, so that opening runs undisturbed.
    stalling->stallBulkIn = true;
    ASSERT_GE(SendQuery(ctrl.get()), 0);
    // Waits on the handler that sent nothing: a failed read concerns the whole port, not just the
    // sender.
    ASSERT_TRUE(PumpUntil([&] { return !it->errors.empty(); }));
    EXPECT_EQ(it->errors[0].code, 19);
    // The detail is the system's error number; a stalled endpoint shows as EPIPE. The window text
    // below ends with the driver's wording for it.
    EXPECT_EQ(it->errors[0].detail, static_cast<uint32_t>(EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Bulk pipe read failed: " + USB::Driver::ErrorText(EPIPE));
    EXPECT_TRUE(ctrl->headers.empty());
}

TEST_F(EmulatedTransport, WriteDoneForAHandlerThatUnregistered_CallsNothing)
{
    MakePort();
    Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    ASSERT_GE(SendQuery(ctrl.get()), 0);
    port->Unregister(ctrl.get()); // before its write-done is handled
    // The handler that is still registered gives the test something to wait for: its OnSent shows
    // that write-dones are still being handled.
    ASSERT_GE(SendQuery(it.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return it->sent.size() == 1; }));
    PumpFor(50ms);
    EXPECT_TRUE(ctrl->sent.empty());
    EXPECT_TRUE(ctrl->headers.empty()) << "its reply went to the empty slot";
}

TEST_F(EmulatedTransport, DestroyingThePort_DisconnectsEveryHandlerOnce)
{
    MakePort();
    auto instrument = Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    // Drops the connect entries, so that the comparison covers the destruction alone.
    log.clear();
    port.reset();
    // Compared without pumping: both handlers must be called before the destructor returns, in
    // slot order and once each.
    EXPECT_EQ(log, (std::vector<std::string>{"2:disconnect", "7:disconnect"}));
    EXPECT_FALSE(manager->IsOpen(0));
    // The instrument is free for the next application.
    EXPECT_EQ(instrument->ClaimInterface(instrument->Address(), 0), EUsbStatus::Ok);
}

TEST_F(EmulatedTransport, NoPermission_ReachesTheWindowAsAResultText)
{
    MakePort();
    auto instrument = MakeInstrument("normal,speed=fast");
    instruments.push_back(instrument);
    // Added by hand instead of through Plug(), because the driver's device number is needed to
    // withdraw the permission.
    const int n = driver->AddDevice(instrument);
    driver->SetPermissionDenied(n, true); // before the scan, 250 ms later
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_RESULT) == 1; }));
    EXPECT_EQ(window.Last(USB::EVT_USB_RESULT)->text, "Unable to open device: Permission denied");
    // The device gets slot 0 even though it could not be opened, so the report can name it.
    EXPECT_EQ(window.Last(USB::EVT_USB_RESULT)->index, 0);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(Entries("7:connect"), 0u);
}

TEST_F(EmulatedTransport, PowerSuspendAndResume_TheReadCycleGoesOn)
{
    MakePort();
    Plug();
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }));
    // The device stays on the bus throughout: only the power events are injected, with the port
    // open.
    driver->InjectPowerEvent(USB::Driver::EPowerEvent::Suspend);
    PumpFor(50ms);
    driver->InjectPowerEvent(USB::Driver::EPowerEvent::ResumeAutomatic);
    PumpFor(50ms);
    // A reply after the resume needs a running read, so receiving it shows that the cycle
    // survived. The empty error list shows that the suspend was not reported as a failure.
    ASSERT_GE(SendQuery(ctrl.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));
    EXPECT_TRUE(ctrl->errors.empty());
}
