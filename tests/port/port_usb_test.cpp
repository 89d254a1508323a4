// The USB port over a scripted driver with the transport's real threads:
// connection changes, sending, receiving, error codes and texts, the busy
// retry and the wire trace.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "port/port_usb.h"
#include "port/port_usb_recorders.h"
#include "support/wire_trace_line.h"
#include "support/pump.h"
#include "usb/event_loop_scope.h"
#include "usb/factory.h"
#include "support/fake_driver.h"
#include "usb/stream_duplex.h"
#include "usb/usb_man.h"

using namespace Brom;
using Brom::Port::CPortUSB;
using LumoTest::CFakeDriver;
using LumoTest::CPortWindow;
using LumoTest::CSendingHandler;
using LumoTest::Instrument;
using LumoTest::PumpFor;
using LumoTest::PumpUntil;
using LumoTest::PumpUntilSettled;
using LumoTest::SFakeDevice;
using Tarn::Port::PortError;
using namespace std::chrono_literals;

namespace {

// Paths have the form fake:x@y. The removal test plugs the instrument back in as fake:1@7, so a
// device that returns may carry a different path.
constexpr const char* kA = "fake:1@2";
constexpr const char* kB = "fake:2@3";
// Make gives this filter to each port the fixture builds, so a plugged device has to satisfy it
// before the port will open it.
const USB::SDeviceFilter kInstrument{{12}, 0, {}, {}};

// The Ctrl version query: protocol 7, version 0, id 0, no payload.
const std::vector<uint8_t> kQryVersion = {
    0x00, 0x00, 0x00, 0x12, // length 18
    0x00, 0x00, 0x00, 0x07, // protocol 7 (Ctrl)
    0x00, 0x00, 0x00, 0x00, // version 0
    0x00, 0x00, 0x00, 0x00, // message id 0
    0x47, 0xD3,             // CRC-16
};

// Lower-case hex without separators, the form the wire trace uses. The width of two keeps leading
// zeros, so 0x07 becomes "07" and two digits stand for one byte. The third char of the array holds
// the terminating null.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Builds the transport on the fake driver, with the window and handlers recording what comes out.
// Calls such as Send act at once, while queued events arrive only when a test pumps the loop, so
// tests check direct effects first and wait with PumpUntil for the rest.
class PortUSB : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake driver goes in before the factory is built, so that the transport starts on it.
        // The driver it replaces is kept and put back in TearDown.
        previous = USB::Driver::Install(driver);
        factory = std::make_unique<USB::CFactory>(&window, 1);
        manager = factory->GetManager();
    }
    void TearDown() override
    {
        // The port's destructor calls OnDisconnect on the handlers still filed with it, so it must
        // go before ctrl and it. The factory outlives the port that was built from it, and the old
        // driver returns only when nothing uses the fake one.
        port.reset();
        ctrl.reset();
        it.reset();
        factory.reset();
        USB::Driver::Install(previous);
    }

    // Plugging alone is followed by an explicit device list update, so the arrival is noticed at a
    // moment the test chooses. Called before Make, it tests a device found at construction; called
    // after, a waiting port.
    void Arrive(const std::string& path, const SFakeDevice& device = Instrument())
    {
        driver->Plug(path, device, false);
        manager->UpdateDeviceList();
    }
    // Reset an existing port before calling this again: the assignment would build the new port
    // while the old one is still alive.
    void Make(bool passive = false)
    {
        port = std::make_unique<CPortUSB>(factory.get(), kInstrument, &window, passive);
    }
    /// The Ctrl and IT handlers, filed with the port.
    void File()
    {
        // Filing order matters to the tests: connects are logged 7 then 2, and destruction
        // disconnects 2 then 7. Calling File again destroys the earlier handlers, so the port they
        // were filed with must be gone by then.
        ctrl = std::make_unique<CSendingHandler>(port.get(), 7, 0, &log);
        it = std::make_unique<CSendingHandler>(port.get(), 2, 1, &log);
        port->Register(ctrl.get());
        port->Register(it.get());
    }
    // Counts exact matches of a whole entry such as "7:connect", from both handlers together since
    // they share the log.
    size_t Entries(const std::string& entry) const { return static_cast<size_t>(std::count(log.begin(), log.end(), entry)); }
    /// Sends the version query through the Ctrl handler; the port's result.
    int32_t SendQuery(CSendingHandler* handler = nullptr)
    {
        handler = handler ? handler : ctrl.get();
        std::vector<uint8_t> buffer(64);
        Tarn::Port::CBitBuffer bits(buffer.data(), 64 * 8);
        // The handler supplies the protocol number and version of the header. Encoding moves the
        // position to the end of the frame, bit 144 for the 18-byte query, and only those 18 of
        // the 64 bytes are written.
        LumoTest::CBytesMsg msg(handler, 0);
        msg.Encode(bits);
        return handler->Send(bits);
    }

    LumoTest::CEventLoopScope loop; // first: outlives the transport
    std::shared_ptr<CFakeDriver> driver = std::make_shared<CFakeDriver>();
    std::shared_ptr<USB::Driver::IDriver> previous;
    CPortWindow window;
    std::unique_ptr<USB::CFactory> factory;
    USB::CUSBMan* manager = nullptr;
    // Both handlers hold a pointer to this log, so it is declared before them and is destroyed
    // after them.
    std::vector<std::string> log;
    std::unique_ptr<CSendingHandler> ctrl;
    std::unique_ptr<CSendingHandler> it;
    std::unique_ptr<CPortUSB> port;
};

} // namespace

// --- codes and texts --------------------------------------------------------------

TEST(PortUSBCodes, ResultCodesMapToPortCodes)
{
    // The results from 1 to 19 listed here move up by 12, so 7 becomes 19 and 19 becomes 31. Zero
    // stays zero, and the others, including 20 and -1, fall back to 45.
    struct {
        int32_t result;
        int32_t port;
    } cases[] = {{0, 0}, {1, 13}, {2, 14}, {7, 19}, {8, 20}, {9, 21}, {19, 31}, {20, 45}, {33, 45}, {34, 45}, {-1, 45}};
    for (const auto& c : cases)
        EXPECT_EQ(CPortUSB::PortCode(c.result), c.port) << "result " << c.result;
}

// Port codes and the codes given to ErrorText are separate readings: ErrorText turns 2 into a CRC
// error, while a transport result of 2 first becomes port code 14. Codes 19 and 31 append the
// system's text for the detail, and codes without a text give "Unknown result" instead of failing.
TEST_F(PortUSB, PortErrorText_ByCode)
{
    Make();
    EXPECT_EQ(port->PortErrorText({0, 0}), "Success");
    EXPECT_EQ(port->PortErrorText({14, 0}), "Device already opened by another application");
    EXPECT_EQ(port->PortErrorText({19, EPIPE}), "Bulk pipe read failed: " + USB::Driver::ErrorText(EPIPE));
    EXPECT_EQ(port->PortErrorText({31, EIO}), "Unable to create IOCompletionPort: " + USB::Driver::ErrorText(EIO));
    for (int32_t code : {8, 12, 32, 44, 45, 100})
        EXPECT_EQ(port->PortErrorText({code, 0}), "Unknown result") << "code " << code;
    EXPECT_EQ(port->ErrorText({2, 0}), "Message CRC error");
    EXPECT_EQ(port->ErrorText({0, 0}), "Success");
}

// --- connection ------------------------------------------------------------------------

TEST_F(PortUSB, DevicePresentAtConstruction_IsOpenedAndEveryHandlerConnects)
{
    // The fourth value is the largest message the device takes and reappears as MaxMessageSize.
    // The fifth is the product name, which also becomes the text of the opened event.
    Arrive(kA, Instrument(12, 110, 100, 4118, "Lumo Q7L"));
    Make();
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->MaxMessageSize(), 4118u);
    EXPECT_EQ(port->GetDevice()->productName, "Lumo Q7L");
    File(); // filed while open: connected at once
    EXPECT_EQ(log, (std::vector<std::string>{"7:connect", "2:connect"}));
    // One opening can call OnConnect twice: Register calls it because the port is already open,
    // and the queued opening calls it again once the loop is pumped. Handlers must therefore
    // tolerate a repeated connect.
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_OPENED) == 1; }));
    EXPECT_EQ(Entries("7:connect"), 2u) << "and again for the queued opening";
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_OPENED), (std::vector<std::string>{"Lumo Q7L"}));
    EXPECT_EQ(window.port[0].id, -1);
    EXPECT_EQ(window.port[0].object, port.get());
}

TEST_F(PortUSB, WaitingPort_ConnectsOnArrival_DisconnectsOnRemoval_KeepsTheLargestMessage)
{
    Make();
    File();
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->GetDevice(), nullptr) << "a waiting stream has no device";
    EXPECT_TRUE(log.empty());

    Arrive(kA, Instrument(12, 110, 100, 20000));
    // Handler 2 was filed last and is told last, so once its entry is in the log the entry of
    // handler 7 is there too.
    ASSERT_TRUE(PumpUntil([&] { return Entries("2:connect") == 1; }));
    EXPECT_EQ(Entries("7:connect"), 1u);
    EXPECT_EQ(port->MaxMessageSize(), 20000u);

    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_CLOSED) == 1; }));
    EXPECT_EQ(Entries("7:disconnect"), 1u);
    EXPECT_EQ(Entries("2:disconnect"), 1u);
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_CLOSED), (std::vector<std::string>{""}));
    // Removal does not reset the size to zero: the last known 20000 stays, so a caller must use
    // IsOpen, not MaxMessageSize, to tell whether a device is there.
    EXPECT_EQ(port->MaxMessageSize(), 20000u);
    // Device slot 0 has been given up, and the waiting port can take the instrument again when it
    // comes back.
    EXPECT_FALSE(manager->IsAssigned(0));

    Arrive("fake:1@7"); // back, at a new address
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 2; }));
}

// Two limits are kept apart: the device record reports the 65600 bytes the device claims, while
// MaxMessageSize is held to the transfer buffer size. Senders must size their buffers by the
// latter.
TEST_F(PortUSB, DeviceTakingLargerFramesThanATransfer_IsOfferedWhatThePortCanCarry)
{
    Arrive(kA, Instrument(12, 110, 100, 65600));
    Make();
    File();
    EXPECT_EQ(port->GetDevice()->maxMessageSize, 65600u);
    EXPECT_EQ(port->MaxMessageSize(), USB::CUSBMan::kBufferSize);

    // A frame of that size goes out whole.
    std::vector<uint8_t> buffer(port->MaxMessageSize());
    Tarn::Port::CBitBuffer bits(buffer.data(), static_cast<uint32_t>(buffer.size()) * 8);
    // A frame adds 18 bytes to its payload, 16 of header and 2 of CRC, so this payload makes the
    // frame exactly as long as the buffer.
    LumoTest::CBytesMsg msg(it.get(), 5, std::vector<uint8_t>(buffer.size() - 18, 0xAB));
    ASSERT_EQ(msg.Encode(bits), buffer.size());
    ASSERT_GE(it->Send(bits), 0);
    // One write of the full length shows that the largest frame is not split.
    ASSERT_EQ(driver->Written(kA).size(), 1u);
    EXPECT_EQ(driver->Written(kA)[0].size(), buffer.size());
}

// The two kinds of port without a device differ. A waiting port has a stream but a null device,
// while a passive one has no stream and returns a record whose ids are -1. Code that reads
// GetDevice must cope with both.
TEST_F(PortUSB, PassivePortWithoutDevice_HasNoStreamAndADefaultRecord)
{
    Make(true);
    EXPECT_EQ(port->GetStream(), nullptr);
    EXPECT_FALSE(port->IsOpen());
    ASSERT_NE(port->GetDevice(), nullptr);
    EXPECT_EQ(port->GetDevice()->productId, -1);
    EXPECT_EQ(port->GetDevice()->firmwareKind, -1);
}

TEST_F(PortUSB, Destruction_DisconnectsEveryHandlerOnce)
{
    // The waiting case has to run first, because the device plugged in for the second case stays
    // plugged in.
    for (bool withDevice : {false, true}) {
        SCOPED_TRACE(withDevice ? "connected" : "waiting");
        if (withDevice)
            Arrive(kA);
        Make();
        File();
        // Drops the connect entries, so that what remains comes from the destructor alone. In the
        // waiting case no handler ever connected, yet each still gets one disconnect, in reverse
        // order of filing.
        log.clear();
        port.reset();
        EXPECT_EQ(log, (std::vector<std::string>{"2:disconnect", "7:disconnect"}));
        EXPECT_EQ(driver->OpenHandles(kA), 0);
    }
}

// --- sending --------------------------------------------------------------------------

TEST_F(PortUSB, Send_WritesTheFrameAndTheSenderHearsItWasSent)
{
    Arrive(kA);
    Make();
    File();
    const int32_t sequence = SendQuery();
    ASSERT_GE(sequence, 0);
    // Checked without pumping: the write has reached the driver by the time Send returns. Only the
    // notice of completion has to wait for the loop.
    EXPECT_EQ(driver->Written(kA), (std::vector<std::vector<uint8_t>>{kQryVersion}));
    ASSERT_TRUE(PumpUntil([&] { return ctrl->sent.size() == 1; }));
    // The number returned by Send is the one handed back on completion, so a handler can match the
    // two. Other handlers hear nothing of it.
    EXPECT_EQ(ctrl->sent[0], static_cast<uint32_t>(sequence));
    EXPECT_TRUE(it->sent.empty());
}

TEST_F(PortUSB, WriteDoneForAHandlerNoLongerFiled_CallsNothing)
{
    Arrive(kA);
    Make();
    File();
    ASSERT_GE(SendQuery(), 0);
    // The handler leaves after its frame was submitted but before the loop has delivered the
    // completion, which must then find no one to call.
    port->Unregister(ctrl.get());
    // A second send from a handler still on file shows that completions are being delivered, so
    // the silence of the first handler means something. The settling wait then gives a late
    // completion time to show up.
    ASSERT_GE(SendQuery(it.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return it->sent.size() == 1; }));
    ASSERT_TRUE(PumpUntilSettled([&] { return driver->CompletionsTaken(); }));
    EXPECT_TRUE(ctrl->sent.empty());
}

TEST_F(PortUSB, SendWithoutDevice_WritesNothingAndFails)
{
    // With no stream, and with a stream that has no device, a sender sees the same outcome: -1,
    // port code 20 and ENODEV as the detail.
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "no stream" : "stream without device");
        Make(passive);
        File();
        EXPECT_EQ(SendQuery(), -1);
        ASSERT_EQ(ctrl->errors.size(), 1u);
        EXPECT_EQ(ctrl->errors[0].code, 20);
        EXPECT_EQ(ctrl->errors[0].detail, static_cast<uint32_t>(ENODEV));
        // A failed send is reported to every filed handler, not just the sender. This happens
        // inside Send, whereas the window's event is queued and needs the pump below.
        EXPECT_EQ(it->errors.size(), 1u);
        ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
        EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Bulk pipe write failed: " + USB::Driver::ErrorText(ENODEV));
        EXPECT_TRUE(driver->Written(kA).empty());
        // The next round files new handlers, which destroys these, so the port goes first.
        // Clearing the window lets the count of one hold again.
        port.reset();
        window.port.clear();
    }
}

TEST_F(PortUSB, WriteThatFailsAtOnce_RunsTheErrorPathAndReturnsMinusOne)
{
    SFakeDevice device = Instrument();
    // The driver refuses the write when it is submitted, so no completion will follow. Send itself
    // must report the error: write result 8 becomes port code 20, with EPIPE as the detail.
    device.submitWriteError = EPIPE;
    Arrive(kA, device);
    Make();
    File();
    EXPECT_EQ(SendQuery(), -1);
    ASSERT_EQ(it->errors.size(), 1u);
    EXPECT_EQ(it->errors[0].code, 20);
    EXPECT_EQ(it->errors[0].detail, static_cast<uint32_t>(EPIPE));
}

// The port checks that the buffer holds a complete frame before it touches the driver. A
// half-built frame would otherwise reach the instrument as garbage.
TEST_F(PortUSB, BufferWhoseEncodingFailed_IsNeverWritten_BufferSizeErrorForEveryHandlerAndTheWindow)
{
    // Each case leaves `bits` as a sender would hand it over.
    struct SCase {
        const char* name;
        size_t bufferBytes;
        // The lambdas capture nothing, so they convert to a plain function pointer; the handler
        // and the buffer come in as arguments.
        void (*fill)(CSendingHandler* handler, Tarn::Port::CBitBuffer& bits);
    } cases[] = {
        {"empty buffer (largest message 0)", 0,
         [](CSendingHandler* h, Tarn::Port::CBitBuffer& bits) { LumoTest::CBytesMsg(h, 0).Encode(bits); }},
        {"frame larger than the buffer", 24,
         [](CSendingHandler* h, Tarn::Port::CBitBuffer& bits) {
             // The frame needs 16 + 10 + 2 = 28 bytes and the buffer has 24, so the encoding runs
             // out of room.
             LumoTest::CBytesMsg(h, 0, std::vector<uint8_t>(10, 0x55)).Encode(bits);
         }},
        {"nothing encoded", 64, [](CSendingHandler*, Tarn::Port::CBitBuffer&) {}},
        {"header and payload without the trailer", 64,
         [](CSendingHandler* h, Tarn::Port::CBitBuffer& bits) {
             // Sixteen header bytes and two of payload also make 18, the length of a whole query.
             // The number of bytes written is therefore not enough to recognise a finished frame.
             h->EncodeHeader(bits, 0);
             bits.WriteU16(0xABCD);
         }},
    };
    Arrive(kA);
    Make();
    File();
    for (bool sync : {false, true}) {
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(sync ? "SendSync, " : "Send, ") + c.name);
            ctrl->errors.clear();
            it->errors.clear();
            window.port.clear();
            std::vector<uint8_t> storage(c.bufferBytes);
            Tarn::Port::CBitBuffer bits(storage.data(), static_cast<uint32_t>(c.bufferBytes * 8));
            c.fill(ctrl.get(), bits);
            // Both ways of sending must refuse alike, though their results mean different things
            // on success: Send returns a sequence number, SendSync a byte count.
            EXPECT_EQ(sync ? port->SendSync(ctrl.get(), bits) : port->Send(ctrl.get(), bits), -1);
            ASSERT_EQ(ctrl->errors.size(), 1u);
            EXPECT_EQ(ctrl->errors[0].code, Tarn::Port::kPortBufferSizeError);
            EXPECT_EQ(ctrl->errors[0].detail, 0u);
            EXPECT_EQ(it->errors.size(), 1u);
            ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
            EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Buffer size error");
            EXPECT_TRUE(driver->Written(kA).empty());
        }
    }
    // A whole frame still goes out.
    EXPECT_GE(SendQuery(), 0);
    // The driver's record covers the whole test, so a single entry also confirms that none of the
    // eight refused sends got through.
    EXPECT_EQ(driver->Written(kA), (std::vector<std::vector<uint8_t>>{kQryVersion}));
}

TEST_F(PortUSB, SendSync_ReturnsTheBytesWritten)
{
    Arrive(kA);
    Make();
    File();
    std::vector<uint8_t> buffer(kQryVersion);
    Tarn::Port::CBitBuffer bits(buffer.data(), 18 * 8);
    // The bytes were copied in rather than written through the buffer, so the position is still 0
    // and the port would see nothing encoded. Moving it to bit 144 marks all 18 bytes as the
    // frame.
    bits.SetPos(18 * 8);
    EXPECT_EQ(port->SendSync(ctrl.get(), bits), 18);
    EXPECT_EQ(driver->Written(kA).back(), kQryVersion);
}

// --- receiving ----------------------------------------------------------------------

TEST_F(PortUSB, ReceivedFrame_ReachesItsHandler)
{
    Arrive(kA);
    Make();
    File();
    ASSERT_TRUE(driver->CompleteRead(kA, kQryVersion));
    ASSERT_TRUE(PumpUntil([&] { return ctrl->headers.size() == 1; }));
    EXPECT_EQ(ctrl->headers[0].protocol, 7u);
    EXPECT_EQ(ctrl->headers[0].payloadLength, 0u);
    // The port hands over the buffer placed just after the 16-byte header, at bit 128, so a
    // handler can read its payload straight away.
    EXPECT_EQ(ctrl->payloadStart[0], 16u * 8);
    EXPECT_TRUE(ctrl->errors.empty());
}

// The next read is outstanding before a received frame reaches its handler:
// whatever the handler sends, the instrument's answer finds the read waiting.
// Still one read at a time, and every frame arrives.
TEST_F(PortUSB, ReceivedFrame_NextReadIsOutstandingBeforeItsHandlerRuns)
{
    // Notes whether a read is pending at the moment the port calls in, before the base class
    // records the message. Checking after the pump would be too late to tell the order.
    class CReadWatcher : public LumoTest::CRecordingHandler {
    public:
        CReadWatcher(Tarn::Port::CPortBase* port, CFakeDriver& driver) : CRecordingHandler(port, 7, 0), m_driver(driver) {}
        void OnMessage(Tarn::Port::CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override
        {
            readOutstanding.push_back(m_driver.ReadPending(kA));
            CRecordingHandler::OnMessage(buffer, header);
        }
        std::vector<bool> readOutstanding;

    private:
        CFakeDriver& m_driver;
    };
    Arrive(kA);
    Make();
    CReadWatcher watcher(port.get(), *driver);
    port->Register(&watcher);
    // The port outlives the watcher: it must not call it once it is gone.
    struct SLeave {
        decltype(port.get()) from;
        CReadWatcher* handler;
        // Runs on every way out of the test, including a failed ASSERT, which returns early. Being
        // declared after the watcher, this object is destroyed before it, so the handler is
        // unregistered while it still exists.
        ~SLeave() { from->Unregister(handler); }
    } leave{port.get(), &watcher};
    for (size_t frame = 1; frame <= 3; ++frame) {
        // A frame can be completed only into a read that is outstanding, so each round waits for
        // one first.
        ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); })) << frame;
        ASSERT_TRUE(driver->CompleteRead(kA, kQryVersion));
        ASSERT_TRUE(PumpUntil([&] { return watcher.headers.size() == frame; })) << frame;
    }
    EXPECT_EQ(watcher.readOutstanding, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(driver->ReadPending(kA));
    EXPECT_TRUE(watcher.errors.empty());
}

TEST_F(PortUSB, BlocksThatFailTheChecks_GoToEveryHandlerAndTheWindow)
{
    std::vector<uint8_t> badCrc = kQryVersion;
    // Flips the lowest bit of the last CRC byte, 0xD3 to 0xD2; the length and header stay valid,
    // so only the CRC check can fail.
    badCrc[17] ^= 0x01;
    // The second block states a length of 5 and has 5 bytes, so the two agree, but it is shorter
    // than the 18 bytes of an empty frame. Kinds 2 and 3 reach handlers unchanged, without the
    // shift by 12 that transport results get.
    struct {
        std::vector<uint8_t> block;
        int32_t kind;
        const char* text;
    } cases[] = {
        {badCrc, 2, "Message CRC error"},
        {{0, 0, 0, 5, 7}, 3, "Buffer size error"},
    };
    Arrive(kA);
    Make();
    File();
    for (const auto& c : cases) {
        ctrl->errors.clear();
        it->errors.clear();
        window.port.clear();
        // The second round also relies on the port asking for another read after a bad block: one
        // damaged frame must not end reception.
        ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); }));
        ASSERT_TRUE(driver->CompleteRead(kA, c.block));
        ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
        ASSERT_EQ(ctrl->errors.size(), 1u);
        EXPECT_EQ(ctrl->errors[0].code, c.kind);
        EXPECT_EQ(ctrl->errors[0].detail, 0u);
        EXPECT_EQ(it->errors.size(), 1u);
        EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], c.text);
    }
    EXPECT_TRUE(ctrl->headers.empty());
}

// The transfer's status is judged before its contents. The bytes form a valid query, yet read
// result 7 becomes port code 19 and no handler sees a message.
TEST_F(PortUSB, FailedBulkRead_IsCode19WithTheSystemText)
{
    Arrive(kA);
    Make();
    File();
    ASSERT_TRUE(driver->CompleteRead(kA, kQryVersion, EPIPE)); // bytes, but the transfer failed
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ERROR) == 1; }));
    ASSERT_EQ(ctrl->errors.size(), 1u);
    EXPECT_EQ(ctrl->errors[0].code, 19);
    EXPECT_EQ(ctrl->errors[0].detail, static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR)[0], "Bulk pipe read failed: " + USB::Driver::ErrorText(EPIPE));
    EXPECT_TRUE(ctrl->headers.empty()) << "the data of a failed read is not dispatched";
}

TEST_F(PortUSB, InterruptPackets_AreIgnored_TheirFailuresReported)
{
    Arrive(kA);
    Make();
    File();
    // The pipe's failure comes after the two packets: by the time it is
    // reported they have been handled too, and added no error.
    driver->QueueInterrupts(kA, 2);
    driver->SetInterruptError(kA, EIO);
    ASSERT_TRUE(PumpUntil([&] { return !ctrl->errors.empty(); }));
    // Gives a second error time to arrive before the count is taken; without it the test could
    // pass too early.
    ASSERT_TRUE(PumpUntilSettled([] { return true; }));
    ASSERT_EQ(ctrl->errors.size(), 1u);
    EXPECT_EQ(ctrl->errors[0].code, 21);
}

// --- held by another application -----------------------------------------------------------

TEST_F(PortUSB, Busy_OneRetryAfter500ms_ThenAccessDenied)
{
    // The driver reports the device as held elsewhere. The port passes that on as code 14 (2 +
    // 12), waits 500 ms, and only then tells the window that access is denied.
    SFakeDevice busy = Instrument();
    busy.portOpen = USB::Driver::EOpenStatus::HeldByOther;
    busy.openError = EBUSY;
    Make();
    File();
    Arrive(kA, busy);
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED) == 1; }, 3s));
    const auto& denied = window.port.back();
    EXPECT_EQ(denied.text, "Access denied");
    EXPECT_EQ(denied.index, 0);
    EXPECT_EQ(window.Texts(Port::EVT_PORT_USB_ERROR),
              (std::vector<std::string>{"Device already opened by another application"}));
    ASSERT_FALSE(ctrl->errors.empty());
    EXPECT_EQ(ctrl->errors[0].code, 14);
    EXPECT_EQ(driver->Opens(kA, true), 1) << "the device refused once stays refused";
    // Longer than the 500 ms delay, so a second retry would have come due and added another event.
    PumpFor(700ms);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 1u) << "one retry only";
    EXPECT_EQ(Entries("7:connect"), 0u);
}

TEST_F(PortUSB, BusyThenOpenedWithinTheDelay_NoAccessDenied)
{
    Make();
    File();
    // A busy report without a device index still counts for a waiting port. It disables the stream
    // while the retry is armed, which is the sign the test waits for.
    factory->DeviceError(-1, {2, 0}); // a busy report naming no device
    ASSERT_TRUE(PumpUntil([&] { return !port->GetStream()->IsEnabled(); })) << "taken: the retry is armed";
    USB::CEvent opened(USB::EVT_USB_STREAM_OPENED, -1, 0);
    // The opening is posted by hand, as no device is plugged in. It must call off the armed retry,
    // or access denied would follow after 500 ms.
    port->AddPendingEvent(opened);
    ASSERT_TRUE(PumpUntil([&] { return Entries("7:connect") == 1; }));
    PumpFor(700ms);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u);
}

TEST_F(PortUSB, BusyReportOfAnotherDeviceWhileOpen_IsPassedOnAndChangesNothing)
{
    Arrive(kA);
    Make();
    File();
    // Index 5 is not the device this port has open, so no retry is armed and the stream stays
    // enabled. The report goes on to the window, where other listeners can use it.
    factory->DeviceError(5, {2, EBUSY});
    ASSERT_TRUE(PumpUntil([&] { return window.Count(USB::EVT_USB_DEVICE_BUSY) == 1; }));
    PumpFor(700ms);
    EXPECT_EQ(window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED), 0u);
    EXPECT_TRUE(port->GetStream()->IsEnabled());
    EXPECT_TRUE(port->IsOpen());
}

// A passive port has no stream to retry with, so the denial comes directly and carries index 3
// from the report. Unlike the report in the test above, this one stops at the port.
TEST_F(PortUSB, BusyInPassiveMode_DeniedAtOnceWithoutRetry)
{
    Make(true);
    factory->DeviceError(3, {2, EBUSY});
    ASSERT_TRUE(PumpUntil([&] { return window.PortCount(Port::EVT_PORT_USB_ACCESS_DENIED) == 1; }));
    EXPECT_EQ(window.port.back().index, 3);
    EXPECT_EQ(window.Count(USB::EVT_USB_DEVICE_BUSY), 0u) << "the port took the report";
}

// --- the wire trace ---------------------------------------------------------------------

TEST_F(PortUSB, WireTrace_OneLinePerFrameInEachDirection)
{
    // mkstemp overwrites the X characters with the name it chose, so this must be a writable
    // array. Only the name is needed: the descriptor is closed and the port opens the file itself.
    char path[] = "/tmp/lumo-wire-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Arrive(kA);
    Make();
    File();
    std::string reason;
    ASSERT_TRUE(port->SetWireTrace(path, reason)) << reason;
    const uint64_t beforeSend = Brom::Port::CPortUSB::TraceMicroseconds();
    ASSERT_GE(SendQuery(), 0);
    std::vector<uint8_t> reply = kQryVersion;
    // The last byte changes from 0xD3 to 0x2C, so the CRC check fails. The resulting handler error
    // tells the test that the frame has been processed.
    reply[17] ^= 0xFF; // traced as received, whatever its checks say
    ASSERT_TRUE(driver->CompleteRead(kA, reply));
    ASSERT_TRUE(PumpUntil([&] { return !ctrl->errors.empty(); }));
    const uint64_t afterReply = Brom::Port::CPortUSB::TraceMicroseconds();
    port->SetWireTrace("", reason);

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // "<microseconds> <direction> <hex>", one line per frame.
    const std::vector<LumoTest::STraceLine> lines = LumoTest::ParseTrace(text.str());
    ASSERT_EQ(lines.size(), 2u) << text.str();
    EXPECT_EQ(lines[0].direction, "tx");
    EXPECT_EQ(lines[0].hex, Hex(kQryVersion));
    EXPECT_EQ(lines[1].direction, "rx");
    EXPECT_EQ(lines[1].hex, Hex(reply));
    // Checks Hex itself against a literal. The comparisons above use Hex for the expected side,
    // and a mistake there could otherwise go unnoticed.
    EXPECT_EQ(Hex(kQryVersion), "00000012000000070000000000000000" "47d3");
    // The stamps come from the program's clock, in the order of the frames.
    EXPECT_LE(beforeSend, lines[0].micros);
    EXPECT_LE(lines[0].micros, lines[1].micros);
    EXPECT_LE(lines[1].micros, afterReply);
    std::remove(path);
}

TEST(PortUSBTraceClock, CountsMicrosecondsSinceTheProgramStarted)
{
    // The clock starts before main: a test process has run for a while,
    // but not for a day.
    const uint64_t first = Brom::Port::CPortUSB::TraceMicroseconds();
    // Read after `first`, so the 5 ms loop lies entirely between the two trace stamps. It uses a
    // separate clock, since the one under test cannot vouch for itself.
    const auto wallStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - wallStart < std::chrono::milliseconds(5)) {
    }
    // Taken after at least 5 ms have passed since `first`.
    const uint64_t later = Brom::Port::CPortUSB::TraceMicroseconds();
    EXPECT_GT(first, 0u);
    // The ull suffix keeps the product, 86,400,000,000, in 64 bits; it would overflow a 32-bit
    // int.
    EXPECT_LT(first, 24ull * 3600 * 1000000);
    // A clock in milliseconds would show about 5 here instead of 5000. The upper bound of five
    // seconds leaves room for a slow machine.
    EXPECT_GE(later - first, 5000u); // microseconds, not milliseconds
    EXPECT_LT(later - first, 5000000u);
}

// The directory does not exist, so opening fails with ENOENT, whose system text comes back in
// `reason`. No device is needed to set a trace.
TEST_F(PortUSB, WireTraceToAFileThatCannotBeMade_SaysWhy)
{
    Make();
    std::string reason;
    EXPECT_FALSE(port->SetWireTrace("/nonexistent-dir/trace.txt", reason));
    EXPECT_EQ(reason, "No such file or directory");
}
