// The whole transport — manager threads, streams, factory, USB port — over
// the libusb backend, with the emulated instrument served as a USB device by
// umockdev (run under umockdev-wrapper).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "port/port_usb.h"
#include "port/port_usb_recorders.h"
#include "protocol/bit_buffer.h"
#include "support/logind_mock.h"
#include "support/pump.h"
#include "usb/driver/libusb/device_path.h"
#include "usb/driver/libusb/libusb_driver.h"
#include "usb/factory.h"
#include "usb/libusb/file_access.h"
#include "emulator/umockdev/umockdev_device.h"
#include "usb/stream_duplex.h"
#include "usb/usb_man.h"

namespace {

using namespace Brom;
using Brom::Port::CPortUSB;
using Lumo::Emulator::CInstrument;
using LumoTest::CPortWindow;
using LumoTest::CSendingHandler;
using LumoTest::PumpFor;
using LumoTest::PumpUntil;

// Tests further down read productId 12 back from the device that the port opened with this filter.
const USB::SDeviceFilter kInstrument{{12}, 0, {}, {}};
constexpr uint32_t kCtrlRpyVersion = 1;
constexpr uint32_t kCtrlReqReboot = 4;
// Sent as the one payload byte of the reboot request. The tests then expect the same number, 4, as
// the device's osKind once it has returned.
constexpr uint8_t kUpdateMode = 4;

// Fixture that joins an emulated instrument, its USB bus, the real driver and a port with one
// recording handler. SetUp builds just the emulated side, so a test can still swap the scenario,
// change the node or occupy the device before it calls Start. Afterwards a test sends through
// Send, pumps the event loop until a condition holds, and reads the outcome from log, ctrl, window
// and manager.
class LibusbTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        Lumo::Emulator::SScenario scenario;
        scenario.speed = Lumo::Emulator::ESpeed::Fast;
        instrument = std::make_unique<CInstrument>(scenario);
        bus = std::make_unique<Lumo::Emulator::CUmockdevDevice>(*instrument);
    }

    /// Replaces the instrument with one of another scenario (before Start).
    void Use(Lumo::Emulator::EScenario which, uint32_t n = 1)
    {
        // The bus was built on the old instrument, so it goes first. Otherwise the assignment to
        // instrument below would destroy the object while its bus still existed.
        bus.reset();
        Lumo::Emulator::SScenario scenario;
        scenario.scenario = which;
        scenario.speed = Lumo::Emulator::ESpeed::Fast;
        scenario.n = n;
        scenario.claims = 1000;
        instrument = std::make_unique<CInstrument>(scenario);
        bus = std::make_unique<Lumo::Emulator::CUmockdevDevice>(*instrument);
    }

    /// Starts the transport on the libusb backend; its first scan comes
    /// 250 ms later.
    void Start()
    {
        int32_t error = 0;
        driver = USB::Driver::CLibusbDriver::Create({}, error);
        ASSERT_TRUE(driver) << USB::Driver::ErrorText(error);
        // Install hands back the driver it replaces, which TearDown puts back. It comes before the
        // factory is built, so the manager starts with this driver in place.
        previous = USB::Driver::Install(driver);
        factory = std::make_unique<USB::CFactory>(&window, 1);
        // Borrowed from the factory, so it must not be used once TearDown has reset the factory.
        manager = factory->GetManager();
        port = std::make_unique<CPortUSB>(factory.get(), kInstrument, &window, false);
        // The 7 is the prefix of the handler's entries in log: "7:connect" and "7:disconnect" are
        // what the tests count.
        ctrl = std::make_unique<CSendingHandler>(port.get(), 7, 0, &log);
        port->Register(ctrl.get());
    }

    void TearDown() override
    {
        // The port was given raw pointers to the handler and the factory, so it is destroyed ahead
        // of both. The driver outlives the factory, and the bus outlives the driver but goes
        // before its instrument.
        port.reset();
        ctrl.reset();
        factory.reset();
        // A test that ends before Start, or a Create that fails, leaves driver null. Nothing was
        // installed then, and previous is null too, so there is nothing to put back.
        if (driver)
            USB::Driver::Install(previous);
        driver.reset();
        bus.reset();
        instrument.reset();
    }

    // Counts exact matches since the test began. The log is not cleared in between, so a second
    // arrival shows as 2, not as 1 again.
    size_t Entries(const std::string& entry) const
    {
        return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
    }

    // Encodes one message of the handler and sends it through the port. The callers take a
    // negative result as failure. The bit buffer is sized in bits, 1024 * 8 = 8192, and header,
    // payload and CRC must fit in it; the largest payload here, 494 bytes, makes a 512-byte frame.
    int32_t Send(uint32_t id, std::vector<uint8_t> payload = {})
    {
        std::vector<uint8_t> buffer(1024);
        Tarn::Port::CBitBuffer bits(buffer.data(), 1024 * 8);
        LumoTest::CBytesMsg msg(ctrl.get(), id, std::move(payload));
        msg.Encode(bits);
        return ctrl->Send(bits);
    }

    // Members are destroyed in reverse order of declaration, which gives the same sequence as
    // TearDown: port, ctrl, factory, driver, bus, instrument. Keep window above the factory and
    // port, and log above ctrl, because those hold pointers to them.
    std::unique_ptr<CInstrument> instrument;
    std::unique_ptr<Lumo::Emulator::CUmockdevDevice> bus;
    std::shared_ptr<USB::Driver::CLibusbDriver> driver;
    std::shared_ptr<USB::Driver::IDriver> previous;
    CPortWindow window;
    std::unique_ptr<USB::CFactory> factory;
    USB::CUSBMan* manager = nullptr;
    std::vector<std::string> log;
    std::unique_ptr<CSendingHandler> ctrl;
    std::unique_ptr<CPortUSB> port;
};

TEST_F(LibusbTransport, PlugFrameRebootUnplug_ThroughThePort)
{
    Start();
    // Plugged in before the start: the first scan finds it, the stream opens.
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->productId, 12);
    EXPECT_EQ(port->GetDevice()->productName, "Lumo Q7L");
    EXPECT_EQ(port->GetDevice()->osVersion, 110);
    EXPECT_EQ(port->GetDevice()->osKind, 0);
    EXPECT_EQ(port->GetDevice()->maxMessageSize, instrument->MaxMessageSize());
    // The digit before the @ is the interface number and the part after it is the current bus
    // address. The address changes with a reboot, so the path has to be built anew after each one.
    const std::string first = "usb:1-3:0@" + std::to_string(instrument->Address());
    EXPECT_EQ(manager->FindSlot(first), 0);

    // A frame each way.
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));
    EXPECT_EQ(ctrl->headers[0].id, kCtrlRpyVersion);
    EXPECT_TRUE(ctrl->errors.empty());

    // Reboot into update mode: removal, then arrival at a new address.
    ASSERT_GE(Send(kCtrlReqReboot, {kUpdateMode}), 0);
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 2; }));
    EXPECT_EQ(Entries("7:disconnect"), 1u);
    EXPECT_EQ(manager->FindSlot(first), USB::CUSBMan::kNoSlot);
    const std::string second = "usb:1-3:0@" + std::to_string(instrument->Address());
    EXPECT_NE(second, first);
    // The removal freed slot 0, so the returned instrument gets it again although its path is new.
    EXPECT_EQ(manager->FindSlot(second), 0);
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->osKind, 4) << "queried again after the reboot";
    ASSERT_GE(Send(0), 0);
    // headers grows over the whole test. The reboot request adds no reply, so the two version
    // queries make 2.
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 2; }));

    // Unplug: the handler hears of it and the slot is free.
    HandsOn(*instrument).Unplug();
    // Both conditions are pumped for together, so the test does not depend on whether the
    // handler's entry or the release of the slot comes first.
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:disconnect") == 2 && !manager->IsAssigned(0); }));
    EXPECT_FALSE(port->IsOpen());
    // The streamed part is evaluated only when the expectation fails, that is when errors has an
    // element, so errors[0] is not read on an empty vector.
    EXPECT_TRUE(ctrl->errors.empty()) << ctrl->errors.size() << " errors, first code " << ctrl->errors[0].code;
}

TEST_F(LibusbTransport, RebootEndingTransfersWithErrorsFirst_PortHearsTheRemovalAndTheReturn)
{
    // The pending read and the interrupt pipe end with EPROTO (libusb: a
    // transfer error) 150 ms before the removal shows.
    Use(Lumo::Emulator::EScenario::LeaveWithErrors);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    ASSERT_GE(Send(kCtrlReqReboot, {kUpdateMode}), 0);
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 2; }));
    // The transfer errors that come ahead of the removal must not count as a disconnect of their
    // own: one reboot, one entry.
    EXPECT_EQ(Entries("7:disconnect"), 1u);
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->osKind, 4);
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; })) << "frames flow on the returned instrument";
    EXPECT_EQ(ctrl->headers[0].id, kCtrlRpyVersion);
}

TEST_F(LibusbTransport, NoPermission_ReachesTheWindowAsAResultText)
{
    // Mode 0 alone does not stop a privileged process, which may open a node whatever its mode.
    // The guard below takes that override away, and it has to stay alive while pumping because the
    // first scan comes only after Start has returned.
    ASSERT_TRUE(bus->SetNodeMode(0));
    LumoTest::CWithoutFileOverride asUser; // the scan opens on this thread
    ASSERT_TRUE(asUser.Ok());
    Start();
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_RESULT) >= 1; }));
    EXPECT_EQ(window.Last(USB::EVT_USB_RESULT)->text, "Unable to open device: Permission denied");
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(Entries("7:connect"), 0u);
}

// In USB descriptors a string index of 0 means that there is no such string. The serial number
// then stays "(unknown)" and the interface name comes from the class table, while strings with a
// real index are still read.
TEST_F(LibusbTransport, StringIndexZero_FieldsKeepTheirDefaults)
{
    Use(Lumo::Emulator::EScenario::NoSerialString);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    const USB::CUSBDeviceInfo* device = port->GetDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->serialNumber, "(unknown)");
    EXPECT_EQ(device->interfaceName, USB::InterfaceClass(0)->interfaceName);
    EXPECT_EQ(device->productName, "Lumo Q7L") << "the strings that exist are still read";
    EXPECT_EQ(device->manufacturer, "Tessel Sonics");
}

TEST_F(LibusbTransport, NoInterruptEndpoint_PortOpensAndFramesFlow)
{
    Use(Lumo::Emulator::EScenario::NoInterrupt);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    EXPECT_TRUE(port->IsOpen());
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));
    EXPECT_EQ(ctrl->headers[0].id, kCtrlRpyVersion);
    EXPECT_TRUE(ctrl->errors.empty());
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ERROR), 0u);
}

TEST_F(LibusbTransport, StalledRead_HaltClearedAndTheReplyStillArrives)
{
    Use(Lumo::Emulator::EScenario::StallIn, 2);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    // Each query waits for its reply before the next goes out, so i is also the total number of
    // replies, and a lost one fails under its own number.
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_GE(Send(0), 0);
        ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == i; })) << "reply " << i;
    }
    // A stalled endpoint stays halted until the host clears it. Exactly one clear over three
    // replies shows that the stall did happen and that reads which did not stall caused no further
    // clears.
    EXPECT_EQ(bus->HaltsCleared(), 1u);
    EXPECT_TRUE(ctrl->errors.empty());
    EXPECT_TRUE(port->IsOpen());
}

// A bulk transfer ends at a packet shorter than the maximum. A frame of exactly 512 bytes has no
// such packet, so its end must be marked separately, or the next frame (16 + 0 + 2 = 18 bytes)
// would be taken as its continuation.
TEST_F(LibusbTransport, FrameOfWholePackets_IsSeenAsOneFrameByTheInstrument)
{
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    // 16 header bytes + 494 payload bytes + 2 CRC bytes = one 512-byte packet.
    ASSERT_GE(Send(2, std::vector<uint8_t>(494, 0x11)), 0);
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; })) << "the query after it was answered";
    const auto received = Inspect(*instrument).ReceivedFrames();
    // Two frames received means that the boundary was seen. Only the second frame's verdict is
    // checked; the first is there for its length.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes.size(), 512u);
    EXPECT_EQ(received[1].verdict, Lumo::Emulator::EFrameVerdict::Handled);
}

TEST_F(LibusbTransport, KernelDriverThatCannotBeDetached_ToldApartFromAnotherApplication)
{
    bus->BindKernelDriver(0, "usbhid", false);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) >= 1; }));
    PumpFor(std::chrono::milliseconds(700)); // past the port's retry
    const std::string text = window.Texts(Port::EVT_PORT_USB_ERROR)[0];
    // rfind with position 0 can match only at the start of the text, so this tests for the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(text.rfind("Unable to open device: ", 0), 0u) << text;
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u) << "no other application to blame";
    ASSERT_NE(manager->GetDeviceInfo(0), nullptr);
    EXPECT_FALSE(manager->GetDeviceInfo(0)->openDenied) << "a re-plug may well help";
    EXPECT_FALSE(port->IsOpen());
}

TEST_F(LibusbTransport, TraceInterfaceBeforeTheMainOne_ThePortTakesTheMainOneThroughAReboot)
{
    Use(Lumo::Emulator::EScenario::TraceFirst);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    const USB::CUSBDeviceInfo* device = port->GetDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->firmwareKind, 0);
    EXPECT_EQ(device->interfaceNumber, 1);
    // Compared with the device's own slot instead of 0, because here another interface is listed
    // ahead of the main one.
    EXPECT_EQ(manager->FindSlot("usb:1-3:1@" + std::to_string(instrument->Address())), device->slot);
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));

    // The reboot makes the port choose between the interfaces a second time, so the choice must
    // not depend on the first arrival.
    ASSERT_GE(Send(kCtrlReqReboot, {kUpdateMode}), 0);
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 2; }));
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->osKind, 4);
    EXPECT_EQ(port->GetDevice()->interfaceNumber, 1);
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 2; }));
    EXPECT_TRUE(ctrl->errors.empty());
}

TEST_F(LibusbTransport, BootLoaderStillStartingAtEachArrival_QueriedAgainUntilItsIdentityIsWhole)
{
    // Each time it comes onto the bus, the first query runs into a request
    // the instrument does not answer yet.
    Use(Lumo::Emulator::EScenario::SlowBoot);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->firmwareKind, 0);
    EXPECT_EQ(port->GetDevice()->osVersion, 110);

    ASSERT_GE(Send(kCtrlReqReboot, {kUpdateMode}), 0);
    // The repeated queries must stay invisible to the handler: it hears one connect per arrival,
    // and by then the identity fields are filled in.
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 2; }));
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->osKind, 4);
    EXPECT_EQ(port->GetDevice()->serialNumber, "Q7L00142857");
}

TEST_F(LibusbTransport, HeldByAnotherProgramAtArrival_AskedAgainOnceItLetsGo_NeverWhileItHoldsIt)
{
    // A second driver instance plays the other program. It is never installed, so the transport
    // does not use it, and it holds the interface before the transport's first scan.
    int32_t error = 0;
    auto other = USB::Driver::CLibusbDriver::Create({}, error);
    ASSERT_TRUE(other);
    const std::string path = "usb:1-3:0@" + std::to_string(instrument->Address());
    const USB::Driver::SOpenResult theirs = other->Open(path, true);
    ASSERT_EQ(theirs.status, USB::Driver::EOpenStatus::Ok);
    // Taken after the other program's open, so that whatever this open submitted is already in the
    // baseline. An unchanged count later proves that the transport sent nothing.
    const uint64_t urbs = bus->SubmittedUrbs();
    Start();
    // The first scan and a retry find it held: nothing sent, nothing reported yet.
    PumpFor(std::chrono::milliseconds(900));
    EXPECT_EQ(bus->SubmittedUrbs(), urbs);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u);
    EXPECT_EQ(other->Close(theirs.handle), 0);
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    EXPECT_EQ(port->GetDevice()->firmwareKind, 0);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u);
}

TEST_F(LibusbTransport, HeldByAnotherProgramForGood_ReportedAsHeldAfterTheRetries)
{
    int32_t error = 0;
    auto other = USB::Driver::CLibusbDriver::Create({}, error);
    ASSERT_TRUE(other);
    const std::string path = "usb:1-3:0@" + std::to_string(instrument->Address());
    const USB::Driver::SOpenResult theirs = other->Open(path, true);
    ASSERT_EQ(theirs.status, USB::Driver::EOpenStatus::Ok);
    const uint64_t urbs = bus->SubmittedUrbs();
    Start();
    // The port hears "busy" once the retries are over, and gives up after
    // its own retry.
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED) == 1; }));
    EXPECT_EQ(bus->SubmittedUrbs(), urbs) << "a request reached the instrument another program works with";
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(other->Close(theirs.handle), 0);
}

// System sleep on a Linux host: the kernel ends every outstanding transfer
// with ESHUTDOWN and the instrument comes back at the same address with no
// removal or arrival. logind's PrepareForSleep signal, heard by the backend,
// tells the manager; after the resume the conversation goes on.
TEST_F(LibusbTransport, SystemSleepAndResume_HeardFromLogind_TheConversationGoesOn)
{
    // main points the system bus address at a path that does not exist. The mock redirects it
    // while it lives, so it has to run before Start creates the driver that listens there.
    LumoTest::CLogindMock logind;
    std::string why;
    // A mock that cannot be started says nothing about the transport, so the test is skipped with
    // the reason instead of failing.
    if (!logind.Start(true, why))
        GTEST_SKIP() << why;
    auto delayLocks = [&] {
        const auto held = logind.Inhibitors();
        return std::count_if(held.begin(), held.end(),
                             [](const LumoTest::SInhibitor& lock) { return lock.mode == "delay"; });
    };
    // Every event queued to the manager before this call has been handled.
    auto managerCaughtUp = [&] {
        bool handled = false;
        // CallAfter queues the lambda behind the events already pending for the manager, so once
        // it has run, those have been handled.
        manager->CallAfter([&handled] { handled = true; });
        return PumpUntil([&] { return handled; });
    };

    Start();
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    // Holding the lock shows that the backend is connected to logind. A sleep signal emitted
    // before that could go unheard.
    ASSERT_TRUE(PumpUntil([&] { return delayLocks() == 1; })) << "the backend does not listen to logind";
    ASSERT_GE(Send(0), 0);
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));

    ASSERT_TRUE(logind.EmitPrepareForSleep(true));
    // The delay lock goes once the event is with the manager's queue.
    ASSERT_TRUE(PumpUntil([&] { return delayLocks() == 0; }));
    // The released lock says only that the sleep event is queued. The manager must have handled it
    // before the transfers are ended below, or it would meet their errors without knowing of the
    // sleep.
    ASSERT_TRUE(managerCaughtUp());
    ASSERT_GE(bus->SleepAndWake(), 1u) << "no read was outstanding";
    ASSERT_TRUE(PumpUntil([&] { return bus->UrbsToReap() == 0; }));
    PumpFor(std::chrono::milliseconds(50)); // the reaped read's completion reaches the manager

    ASSERT_TRUE(logind.EmitPrepareForSleep(false));
    // The lock is taken anew after the resume, which shows that the backend heard the second
    // signal and is ready for another sleep.
    ASSERT_TRUE(PumpUntil([&] { return delayLocks() == 1; }));
    ASSERT_TRUE(managerCaughtUp());

    ASSERT_GE(Send(0), 0);
    // EXPECT instead of ASSERT, so that the checks below still run and show any errors or
    // disconnect when the reply is missing.
    EXPECT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 2; })) << "no reply after the resume";
    EXPECT_TRUE(ctrl->errors.empty());
    EXPECT_EQ(Entries("7:disconnect"), 0u);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ERROR), 0u);
}

} // namespace
