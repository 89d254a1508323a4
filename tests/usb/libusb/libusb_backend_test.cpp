// The libusb backend end to end: real libusb, the emulated instrument served
// as a USB device through umockdev (run under umockdev-wrapper).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator/codec/frame.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/device/usb_identity.h"
#include "usb/device_info.h"
#include "usb/device_query.h"
#include "usb/driver/driver_event.h"
#include "usb/driver/libusb/device_path.h"
#include "usb/driver/libusb/libusb_driver.h"
#include "usb/libusb/file_access.h"
#include "emulator/umockdev/umockdev_device.h"

namespace Brom::USB::Driver {
namespace {

using namespace std::chrono_literals;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EScenario;
using Lumo::Emulator::ESpeed;
using Lumo::Emulator::SScenario;
using Lumo::Emulator::CUmockdevDevice;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::IUsbDeviceModel;
using Lumo::Emulator::IUsbDeviceObserver;
using Lumo::Emulator::SSetup;
using LumoTest::CWithoutFileOverride;

// If the two constants drifted apart, the backend would filter the instrument out and the tests
// would fail with empty listings; this way it already shows when compiling.
static_assert(kMakerVendorId == Lumo::Emulator::kMakerVendorId,
              "the backend lists the vendor id the instrument reports");

// OpenPort hands it to Associate, and the completions of that handle must carry it back.
constexpr uint32_t kKey = 7;
// A whole number of 512-byte bulk packets (96 * 512), so the last packet of a reply that fits
// cannot overrun the buffer.
constexpr uint32_t kReadSize = 49152;
constexpr auto kBound = 10s; // only guards against a hang

// A raw Ctrl version query: length 18, protocol 7, version 0, message 0, no
// payload, CRC-16/CCITT-FALSE.
const std::vector<uint8_t> kCtrlVersionQuery = {
    0x00, 0x00, 0x00, 0x12, // frame length
    0x00, 0x00, 0x00, 0x07, // protocol: Ctrl
    0x00, 0x00, 0x00, 0x00, // protocol version
    0x00, 0x00, 0x00, 0x00, // message: version query
    0x47, 0xD3,             // CRC
};

// A raw Ctrl reboot request into update mode (message 4, mode 4).
const std::vector<uint8_t> kCtrlRebootToUpdate = {
    0x00, 0x00, 0x00, 0x13, // frame length
    0x00, 0x00, 0x00, 0x07, // protocol: Ctrl
    0x00, 0x00, 0x00, 0x00, // protocol version
    0x00, 0x00, 0x00, 0x04, // message: reboot
    0x04,                   // mode: update
    0x1C, 0x02,             // CRC
};

// Polls the condition every 5 ms. It is tested before the clock is looked at, so a condition that
// already holds succeeds even with a bound of zero, and it gets one more try after the last sleep.
// The condition may have side effects, such as taking a packet: once it has returned true it is
// not called again.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The transport's completion thread, as a test needs it: runs
/// WaitCompletion and keeps what it returns.
class CCompletionThread {
public:
    // Keeps a reference to the driver, which therefore has to outlive this object; the fixture's
    // TearDown sees to that.
    explicit CCompletionThread(IDriver& driver) : m_driver(driver), m_thread([this] { Run(); }) {}
    ~CCompletionThread()
    {
        // The flag must be set before the wake. The other way round, the thread could handle the
        // wake, still find m_stop false and block in WaitCompletion again, and the join would not
        // return.
        m_stop = true;
        m_driver.WakeCompletion();
        m_thread.join();
    }

    /// Waits for the next completion of a transfer kind and takes it.
    bool Take(ETransfer transfer, SCompletion& out, std::chrono::milliseconds bound = kBound)
    {
        std::unique_lock lock(m_mutex);
        // Finds the oldest completion of the wanted kind and leaves the other kinds queued. If a
        // write and then a read have completed, taking the read first still leaves the write for a
        // later call, so tests need not know in which order the two pipes finish.
        auto match = [&] {
            return std::find_if(m_done.begin(), m_done.end(),
                                [&](const SCompletion& c) { return c.transfer == transfer; });
        };
        // The predicate is checked before waiting too, so a completion that was queued before this
        // call is found. On a timeout out is left as it was.
        if (!m_changed.wait_for(lock, bound, [&] { return match() != m_done.end(); }))
            return false;
        // The wait tells only that there is a match, so it is searched for again. The lock is held
        // from the check to the erase, hence the iterator stays valid.
        const auto it = match();
        out = *it;
        m_done.erase(it);
        return true;
    }

    // Counts the completions that have arrived but were not taken, whatever their kind.
    size_t Pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_done.size();
    }

private:
    // Thread body: moves completions from the driver into m_done until the destructor stops it.
    void Run()
    {
        while (!m_stop) {
            SCompletion c;
            int32_t error = 0;
            // A failed wait fails the test and ends the thread. Later calls of Take then find only
            // what is already queued and otherwise run into their bound.
            if (!m_driver.WaitCompletion(c, error)) {
                ADD_FAILURE() << "WaitCompletion failed: " << ErrorText(error);
                return;
            }
            // A wake stands for no transfer. Going back to the loop condition is what makes the
            // thread notice m_stop.
            if (c.wake)
                continue;
            // Locked only after WaitCompletion has returned, so a thread that sits waiting for the
            // device does not block Take or Pending.
            std::lock_guard lock(m_mutex);
            m_done.push_back(c);
            m_changed.notify_all();
        }
    }

    IDriver& m_driver;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SCompletion> m_done;
    // Declared last, because members are initialised in this order: Run uses the mutex, the queue
    // and the flag as soon as the thread starts.
    std::thread m_thread;
};

// Counts change notifications. The counter is atomic because the driver can call in from a thread
// of its own while the test reads it. It counts calls, not devices, so tests that expect a change
// wait for at least a certain number.
class CChangeCounter final : public IDriverListener {
public:
    void OnDeviceChange() override { ++changes; }
    void OnPowerEvent(EPowerEvent) override {}
    std::atomic<int> changes{0};
};

// The other fields keep their defaults; tests that need more set n or claims on the result before
// they pass it to Restart.
SScenario Fast(EScenario which = EScenario::Normal)
{
    SScenario s;
    s.scenario = which;
    s.speed = ESpeed::Fast;
    return s;
}

/// The instrument with its interrupt IN endpoint described as a
/// high-bandwidth one (bits 11-12 of wMaxPacketSize: one more transaction per
/// microframe; the packet size stays the low 11 bits). It notes how much room
/// the host gives each interrupt IN transfer.
class CHighBandwidthInterrupt final : public IUsbDeviceModel {
public:
    // Holds a reference only, so the instrument has to be destroyed after this wrapper.
    explicit CHighBandwidthInterrupt(CInstrument& inner) : m_inner(inner) {}

    // The room given to the latest interrupt IN transfer, or 0 as long as there was none.
    size_t Room() const { return m_room.load(); }

    // Apart from the configuration descriptor and the note taken in InterruptIn, calls go to the
    // wrapped instrument unchanged, so the host sees the same device otherwise.
    bool IsAttached() const override { return m_inner.IsAttached(); }
    uint8_t BusNumber() const override { return m_inner.BusNumber(); }
    uint8_t Address() const override { return m_inner.Address(); }
    std::vector<uint8_t> DeviceDescriptor() const override { return m_inner.DeviceDescriptor(); }
    // Works on a copy, so the instrument's own descriptor stays as it is.
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        std::vector<uint8_t> config = m_inner.ConfigurationDescriptor();
        // Walks the chain of descriptors, each of which starts with its length and its type.
        // Stepping by the length leads from one to the next, for example from a 9-byte
        // configuration descriptor at 0 to the interface descriptor at 9. A length below 2 ends
        // the walk, as a zero would otherwise loop for ever, and the 7 bytes required are those of
        // an endpoint descriptor, whose byte 5 is written below.
        for (size_t at = 0; at + 7 <= config.size() && config[at] >= 2; at += config[at]) {
            // Type 5 is an endpoint descriptor, with the endpoint address in byte 2.
            // wMaxPacketSize lies in bytes 4 and 5, low byte first, so 0x08 in byte 5 is 0x0800 in
            // the field. A packet size of 16 would go from 0x0010 to 0x0810, which is 2064 if
            // someone takes the whole field for a size.
            if (config[at + 1] == 5 && config[at + 2] == Lumo::Emulator::kInterruptInEndpoint)
                config[at + 5] |= 0x08; // wMaxPacketSize bit 11
        }
        return config;
    }
    EUsbStatus Control(uint8_t address, const SSetup& setup, std::span<const uint8_t> out,
                       std::vector<uint8_t>& in) override
    {
        return m_inner.Control(address, setup, out, in);
    }
    EUsbStatus ClaimInterface(uint8_t address, uint8_t number) override { return m_inner.ClaimInterface(address, number); }
    EUsbStatus ReleaseInterface(uint8_t address, uint8_t number) override
    {
        return m_inner.ReleaseInterface(address, number);
    }
    EUsbStatus BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket) override
    {
        return m_inner.BulkOut(address, data, zeroPacket);
    }
    EUsbStatus BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame) override
    {
        return m_inner.BulkIn(address, maxLength, frame);
    }
    EUsbStatus InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet) override
    {
        // Noted before the call is passed on, so the value is there by the time a packet reaches
        // the host.
        m_room.store(maxLength);
        return m_inner.InterruptIn(address, maxLength, packet);
    }
    // Observers are attached to the wrapped instrument and get their notifications directly from
    // it.
    void AddObserver(IUsbDeviceObserver* observer) override { m_inner.AddObserver(observer); }
    void RemoveObserver(IUsbDeviceObserver* observer) override { m_inner.RemoveObserver(observer); }

private:
    CInstrument& m_inner;
    std::atomic<size_t> m_room{0};
};

/// An instrument on the bus, served by umockdev, and the libusb driver
/// (created after the testbed, as umockdev needs).
class LibusbBackend : public ::testing::Test {
protected:
    // Builds the chain from the device to the host: instrument, optional wrapper, bus, driver,
    // completion thread. Each part refers to one made before it. The assertion leaves only this
    // function, so after a failed Create there is no completion thread, and TearDown has to cope
    // with a null driver.
    void Start(const SScenario& scenario = Fast(), SLibusbOptions options = {}, bool highBandwidthInterrupt = false)
    {
        instrument = std::make_unique<CInstrument>(scenario);
        if (highBandwidthInterrupt)
            wide = std::make_unique<CHighBandwidthInterrupt>(*instrument);
        // The cast gives both branches a common type; the wrapper and the instrument are related
        // only through the interface.
        bus = std::make_unique<CUmockdevDevice>(wide ? static_cast<IUsbDeviceModel&>(*wide) : *instrument);
        int32_t error = 0;
        driver = CLibusbDriver::Create(options, error);
        ASSERT_TRUE(driver) << ErrorText(error);
        driver->SetListener(&listener);
        completions = std::make_unique<CCompletionThread>(*driver);
    }

    // Tests start with the normal scenario; those that need another one call Restart first.
    void SetUp() override { Start(); }

    // Takes the chain down in the reverse order of Start. It runs a second time after a Restart
    // and also after a failed Start, so each step has to accept a null pointer.
    void TearDown() override
    {
        // First, because its thread may be blocked inside the driver, and its destructor calls
        // WakeCompletion on it.
        completions.reset();
        if (driver)
            driver->SetListener(nullptr);
        // The driver goes before the bus it talks to, and the bus before the models it serves by
        // reference.
        driver.reset();
        bus.reset();
        wide.reset();
        instrument.reset();
    }

    // Paths, handles and pointers obtained before are invalid afterwards. The listener is a member
    // of the fixture and keeps its count.
    void Restart(const SScenario& scenario, SLibusbOptions options = {}, bool highBandwidthInterrupt = false)
    {
        TearDown();
        Start(scenario, options, highBandwidthInterrupt);
    }

    /// The device query the transport makes, on this driver.
    EQueryResult Query(const std::string& path, CUSBDeviceInfo& info)
    {
        // The error code is dropped: the tests judge by the query result and by what was filled
        // into info.
        int32_t error = 0;
        return QueryDevice(*driver, path, 0, info, error);
    }

    // A failed listing is recorded as a failure but does not stop the test, since this also runs
    // inside polling conditions. An empty result is valid: it means that no matching device is
    // present.
    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        int32_t error = 0;
        EXPECT_TRUE(driver->Enumerate(kLibusbInterfaceClass, paths, error)) << ErrorText(error);
        return paths;
    }

    // Gives an empty string if nothing is listed. Opening that fails with ENOENT, so a test goes
    // on to a clear failure instead of reading past an empty vector.
    std::string OnlyPath()
    {
        const std::vector<std::string> paths = Paths();
        EXPECT_EQ(paths.size(), 1u);
        return paths.empty() ? std::string() : paths.front();
    }

    // Opens for transfers and associates the handle at once. This has to happen before the first
    // submit, because the tests expect kKey in the completions. After a failed open the invalid
    // handle is returned, and the failure is already recorded.
    Handle OpenPort(const std::string& path)
    {
        const SOpenResult r = driver->Open(path, true);
        EXPECT_EQ(r.status, EOpenStatus::Ok) << ErrorText(r.error);
        EXPECT_EQ(driver->Associate(r.handle, kKey), 0);
        return r.handle;
    }

    // Waits until the listing differs from `old` and is not empty.
    std::string WaitForNewPath(const std::string& old)
    {
        std::string now;
        WaitUntil([&] {
            const std::vector<std::string> paths = Paths();
            // While the device changes over, the listing can be empty or still hold the old path;
            // both leave now empty and the polling goes on. More than one path does not count as
            // an answer either.
            now = paths.size() == 1 && paths.front() != old ? paths.front() : std::string();
            return !now.empty();
        });
        // The result of the wait is not looked at: after a timeout the string is empty, and the
        // callers check for that.
        return now;
    }

    // The members are declared in the order of their dependencies. Their destructors would run in
    // reverse, which is the order TearDown uses, and the listener the driver points to goes last.
    CChangeCounter listener;
    std::unique_ptr<CInstrument> instrument;
    std::unique_ptr<CHighBandwidthInterrupt> wide;
    std::unique_ptr<CUmockdevDevice> bus;
    std::unique_ptr<CLibusbDriver> driver;
    std::unique_ptr<CCompletionThread> completions;
};

// --- enumeration ---

TEST_F(LibusbBackend, Enumerate_Instrument_ListedUnderClassZeroWithItsAddress)
{
    // Reads as bus 1, port 3, interface 0, then the current address. The address is taken from the
    // instrument rather than written down here.
    const std::string expected = "usb:1-3:0@" + std::to_string(instrument->Address());
    EXPECT_EQ(Paths(), std::vector<std::string>{expected});
    for (int cls = 1; cls < kInterfaceClassCount; ++cls) {
        // The stale entry and the error of -1 show that a successful call clears the list and
        // resets the error, even when it finds nothing.
        std::vector<std::string> paths{"stale"};
        int32_t error = -1;
        EXPECT_TRUE(driver->Enumerate(cls, paths, error));
        EXPECT_TRUE(paths.empty()) << "class " << cls;
        EXPECT_EQ(error, 0);
    }
    std::vector<std::string> paths;
    int32_t error = 0;
    // Classes count from 0, so the count itself is the first value out of range. That is an error,
    // unlike a class that merely has no devices.
    EXPECT_FALSE(driver->Enumerate(kInterfaceClassCount, paths, error));
    EXPECT_EQ(error, EINVAL);
}

TEST_F(LibusbBackend, Enumerate_OtherVendor_NothingListed)
{
    // The instrument reports 0x2B5F, seen as the bytes 0x5F, 0x2B in the device descriptor further
    // down, so this filter must leave it out.
    SLibusbOptions other;
    other.vendorId = 0x1234;
    Restart(Fast(), other);
    EXPECT_TRUE(Paths().empty());
}

TEST_F(LibusbBackend, TraceInterfaceBeforeTheMainOne_EachIsAPathOfItsOwnAskedOnItsOwn)
{
    // In this scenario interface 0 is the trace and interface 1 the main one, on one device with
    // one address. The two paths therefore differ only in the interface number.
    Restart(Fast(EScenario::TraceFirst));
    const std::string address = std::to_string(instrument->Address());
    const std::string trace = "usb:1-3:0@" + address;
    const std::string main = "usb:1-3:1@" + address;
    ASSERT_EQ(Paths(), (std::vector<std::string>{trace, main}));
    struct SCase {
        std::string path;
        uint16_t interfaceNumber;
        int32_t firmwareKind;
    };
    // The firmware kind is asked of the interface and differs, 1 for the trace and 0 for the main
    // one. A driver that always asked interface 0 would get 1 twice. Product id and location
    // belong to the device and must be equal for both.
    const SCase cases[] = {{trace, 0, 1}, {main, 1, 0}};
    for (const SCase& c : cases) {
        CUSBDeviceInfo info(0);
        ASSERT_EQ(Query(c.path, info), EQueryResult::Queried) << c.path;
        EXPECT_EQ(info.interfaceNumber, c.interfaceNumber) << c.path;
        EXPECT_EQ(info.firmwareKind, c.firmwareKind) << c.path;
        EXPECT_EQ(info.productId, 12) << c.path;
        EXPECT_EQ(info.location, "1-3") << c.path;
    }

    // The main interface is the port: its pipes carry the frames.
    const Handle h = OpenPort(main);
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
    SCompletion c;
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, 0);
    // Compared with the first frame the instrument sent, so the bytes must have come through the
    // pipes of interface 1, complete and unchanged. The write's completion simply stays in the
    // queue.
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + c.bytes), Inspect(*instrument).SentFrames().at(0));
    EXPECT_EQ(driver->Close(h), 0);
}

// --- open, identity and control ---

TEST_F(LibusbBackend, QueryOpen_IdentityFromDescriptors)
{
    // Opened with false, that is for a query and not as a port: enough for identity and control
    // requests, but without pipes.
    const SOpenResult r = driver->Open(OnlyPath(), false);
    ASSERT_EQ(r.status, EOpenStatus::Ok) << ErrorText(r.error);
    std::string name;
    EXPECT_EQ(driver->DriverName(r.handle, name), 0);
    EXPECT_EQ(name, "libusb");
    // rfind from position 0 tests for a prefix: a result of 0 would mean that the name begins with
    // this text.
    EXPECT_NE(name.rfind("TESSLUSB", 0), 0u);

    const std::pair<EStringIndex, uint8_t> indices[] = {
        {EStringIndex::Manufacturer, Lumo::Emulator::kStrManufacturer},
        {EStringIndex::Product, Lumo::Emulator::kStrProduct},
        {EStringIndex::Serial, Lumo::Emulator::kStrSerial},
        {EStringIndex::Interface, Lumo::Emulator::kStrInterface},
    };
    // The driver gives the string's index from the descriptors, not its text; reading the text
    // takes a control request with that index.
    for (const auto& [which, expected] : indices) {
        uint8_t index = 0;
        EXPECT_EQ(driver->StringIndex(r.handle, which, index), 0);
        EXPECT_EQ(index, expected) << static_cast<int>(which);
    }
    // Starts at a value the interface cannot have, so that a call which succeeds without writing
    // the number is noticed.
    uint16_t number = 0xFFFF;
    EXPECT_EQ(driver->InterfaceNumber(r.handle, number), 0);
    EXPECT_EQ(number, Lumo::Emulator::kControlInterface);
    EXPECT_EQ(driver->Close(r.handle), 0);
    // A closed handle is unknown from then on; a second close is reported and does nothing else.
    EXPECT_EQ(driver->Close(r.handle), EBADF);
}

// One control request and what must come of it. The setup values follow the order of a USB setup
// packet: request type, request, value, index, length. {0x80, 6, 0x0302, 0x0409, 255} thus reads a
// descriptor of type 3 (string), index 2, in US English, with room for 255 bytes.
struct SControlCase {
    const char* name;
    SSetupPacket setup;
    int32_t expectedLength;          // -1: fails
    int32_t expectedError;
    std::vector<uint8_t> expectedData; // leading bytes checked
};

TEST_F(LibusbBackend, Control_StandardAndVendorRequests)
{
    // Multi-byte values arrive low byte first: {110, 0} is 110 and {0x16, 0x40, 0, 0} is 0x4016,
    // or 16406. The product string takes 18 bytes, 2 of header and 2 for each of its 8 characters;
    // asking for 2 bytes gives just the header, which already names the full length. Request 9 is
    // answered with type 0xC1 (to the interface) and stalls with 0xC0 (to the device), which comes
    // back as EPIPE.
    const SControlCase cases[] = {
        {"device descriptor", {0x80, 6, 0x0100, 0, 18}, 18, 0,
         {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x5F, 0x2B, 12, 0}},
        {"product string length", {0x80, 6, 0x0302, 0x0409, 2}, 2, 0, {2 + 2 * 8, 3}},
        {"product string", {0x80, 6, 0x0302, 0x0409, 255}, 18, 0,
         {18, 3, 'L', 0, 'u', 0, 'm', 0, 'o', 0, ' ', 0, 'Q', 0, '7', 0, 'L', 0}},
        {"OS version (request 4)", {0xC0, 4, 0, 0, 2}, 2, 0, {110, 0}},
        {"OS build (request 5)", {0xC0, 5, 0, 0, 2}, 2, 0, {100, 0}},
        {"largest message (request 8)", {0xC0, 8, 0, 0, 4}, 4, 0, {0x16, 0x40, 0, 0}},
        {"firmware kind to the interface (request 9)", {0xC1, 9, 0, 0, 2}, 2, 0, {0, 0}},
        {"interface text (request 6)", {0xC1, 6, 0, 0, 255}, 8, 0, {'C', 'o', 'n', 't', 'r', 'o', 'l', 0}},
        {"short buffer: 1 of 2 bytes", {0xC0, 4, 0, 0, 1}, 1, 0, {110}},
        {"unknown vendor request stalls", {0xC0, 0x55, 0, 0, 2}, -1, EPIPE, {}},
        {"interface request sent to the device stalls", {0xC0, 9, 0, 0, 2}, -1, EPIPE, {}},
    };
    const SOpenResult r = driver->Open(OnlyPath(), false);
    ASSERT_EQ(r.status, EOpenStatus::Ok) << ErrorText(r.error);
    for (const SControlCase& c : cases) {
        uint8_t data[256];
        // A fill pattern marks the bytes that the driver did not touch.
        std::memset(data, 0xEE, sizeof data);
        int32_t error = 0;
        const int32_t n = driver->Control(r.handle, c.setup, data, error);
        EXPECT_EQ(n, c.expectedLength) << c.name;
        EXPECT_EQ(error, c.expectedError) << c.name;
        // Only the leading bytes listed in the case are compared, and nothing after a failed
        // request.
        for (size_t i = 0; i < c.expectedData.size() && n > 0; ++i) {
            EXPECT_EQ(data[i], c.expectedData[i]) << c.name << " byte " << i;
        }
        // The byte right behind the reported length must still hold the pattern. For the 1-byte
        // request data[0] becomes 110 and data[1] has to stay 0xEE, although the full answer has 2
        // bytes. The upper limit keeps the index inside the array.
        if (n >= 0 && n < 256) {
            EXPECT_EQ(data[n], 0xEE) << c.name << ": wrote past the data it reported";
        }
    }
    EXPECT_EQ(driver->Close(r.handle), 0);
}

TEST_F(LibusbBackend, Open_UnknownOrMalformedPath_Fails)
{
    const std::string path = OnlyPath();
    const auto parsed = ParseDevicePath(path);
    ASSERT_TRUE(parsed);
    SDevicePath otherAddress = *parsed;
    // The sum is an int, hence the cast back to the field's type. The result is a well-formed path
    // on the same port that no device has at the moment.
    otherAddress.address = static_cast<uint8_t>(otherAddress.address + 1);
    SDevicePath otherInterface = *parsed;
    otherInterface.interfaceNumber = 1;

    // Two kinds of failure are told apart: a well-formed path without a matching device or
    // interface gives ENODEV, while text that does not parse gives ENOENT.
    const std::pair<std::string, int32_t> cases[] = {
        {FormatDevicePath(otherAddress), ENODEV},
        {FormatDevicePath(otherInterface), ENODEV},
        {"usb:1-3:0", ENOENT},
        {"", ENOENT},
    };
    for (const auto& [text, error] : cases) {
        const SOpenResult r = driver->Open(text, true);
        EXPECT_EQ(r.status, EOpenStatus::Failed) << text;
        EXPECT_EQ(r.error, error) << text;
        EXPECT_EQ(r.handle, kInvalidHandle) << text;
    }
}

TEST_F(LibusbBackend, BootLoaderStillStarting_QueryStopsAtItsFirstTimedOutRequest)
{
    Restart(Fast(EScenario::SlowBoot));
    const std::string path = OnlyPath();
    // Taken after the listing and compared as a difference, so that transfers made until then do
    // not count.
    const uint64_t before = bus->SubmittedUrbs();
    CUSBDeviceInfo info(0);
    EXPECT_EQ(Query(path, info), EQueryResult::TimedOut);
    EXPECT_EQ(bus->SubmittedUrbs() - before, 1u) << "requests were sent after one had timed out";
    // Both fields still hold the values that stand for not known, since the query gave up before
    // it learned them.
    EXPECT_EQ(info.firmwareKind, -1);
    EXPECT_EQ(info.osVersion, 0xFFFF);

    // Its first second is over: asked again, it answers everything.
    ASSERT_EQ(Query(path, info), EQueryResult::Queried);
    EXPECT_EQ(info.firmwareKind, 0);
    EXPECT_EQ(info.osVersion, 110);
    EXPECT_EQ(info.serialNumber, "Q7L00142857");
}

TEST_F(LibusbBackend, InterruptEndpointOfHighBandwidth_EachTransferHasRoomForOnePacket)
{
    Restart(Fast(), {}, true);
    const Handle h = OpenPort(OnlyPath());
    HandsOn(*instrument).SendInterruptPacket(std::vector<uint8_t>{1, 2});
    uint8_t packet[64] = {};
    int32_t error = 0;
    // The packet travels on its own time. A result of 0 means that none has arrived yet, so the
    // read is repeated until it gives bytes.
    ASSERT_TRUE(WaitUntil([&] { return driver->ReadInterruptPacket(h, packet, sizeof packet, error) > 0; }));
    EXPECT_EQ(packet[0], 1);
    // A packet has arrived, so at least one transfer was made and Room no longer holds its initial
    // 0.
    EXPECT_EQ(wide->Room(), Lumo::Emulator::kInterruptPacketSize)
        << "the transfer was sized by wMaxPacketSize's transaction bits too";
    EXPECT_EQ(driver->Close(h), 0);
}

// --- bulk transfers ---

TEST_F(LibusbBackend, FrameExchange_CtrlVersionQuery_ReplyIsOneRead)
{
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    // The read is submitted before the query, so it is already waiting when the reply comes.
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    // One read at a time for each handle: a second one is refused at once and not queued, and the
    // first goes on undisturbed, as its completion below shows.
    EXPECT_EQ(driver->SubmitRead(h, in.data(), kReadSize), EBUSY);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);

    SCompletion written;
    // The write and the read are taken by kind, so the test does not depend on which of them
    // completes first.
    ASSERT_TRUE(completions->Take(ETransfer::Write, written));
    EXPECT_EQ(written.key, kKey);
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.bytes, kCtrlVersionQuery.size());

    SCompletion read;
    ASSERT_TRUE(completions->Take(ETransfer::Read, read));
    EXPECT_EQ(read.key, kKey);
    EXPECT_EQ(read.error, 0);
    // Stops here if the read is too short to be a frame, before its bytes are parsed.
    ASSERT_GE(read.bytes, Lumo::Emulator::kFrameOverhead);
    Lumo::Emulator::SFrame frame;
    ASSERT_EQ(Lumo::Emulator::ParseFrame(std::span<const uint8_t>(in.data(), read.bytes), frame),
              Lumo::Emulator::EFrameCheck::Ok);
    EXPECT_EQ(frame.protocol, 7u);
    EXPECT_EQ(frame.messageId, 1u); // the version reply
    // The instrument got exactly the bytes written.
    const auto received = Inspect(*instrument).ReceivedFrames();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, kCtrlVersionQuery);
    EXPECT_EQ(received[0].verdict, Lumo::Emulator::EFrameVerdict::Handled);
    // The reply is what the instrument sent, byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + read.bytes), Inspect(*instrument).SentFrames().at(0));
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, FrameExchange_ManyRequests_EachReplyInItsOwnRead)
{
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    // The buffer can be reused because a round ends only after its read has completed. Reply i
    // must equal the i-th frame sent: if two replies were merged into one read or one was split
    // over two, the comparison would fail from that round on.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0) << i;
        ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
        SCompletion c;
        ASSERT_TRUE(completions->Take(ETransfer::Write, c)) << i;
        // Overwrites the write's completion in c, so the error and byte count checked below are
        // those of the read.
        ASSERT_TRUE(completions->Take(ETransfer::Read, c)) << i;
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + c.bytes), Inspect(*instrument).SentFrames().at(i)) << i;
    }
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, IdleRead_EventLoopSleeps)
{
    // A read with nothing to read must not make libusb spin on the node.
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    const uint64_t urbs = bus->SubmittedUrbs();
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    // Waits until the transfer has been submitted to the node; otherwise the calls for submitting
    // it could fall into the span measured below.
    ASSERT_TRUE(WaitUntil([&] { return bus->SubmittedUrbs() > urbs; })) << "the read never reached the device";
    const uint64_t before = bus->Ioctls();
    // libusb's own event thread has nothing to do now; what it does while
    // it waits shows only over time. A spinning loop asks the node
    // thousands of times in this span.
    std::this_thread::sleep_for(100ms);
    // Leaves room for a few stray calls, while a busy loop would exceed the limit at once. That
    // nothing is pending shows that the read is still outstanding and did not end by itself.
    EXPECT_LT(bus->Ioctls() - before, 20u);
    EXPECT_EQ(completions->Pending(), 0u);
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, Cancel_OutstandingRead_CompletesCancelled_ThenReadsAgain)
{
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    // The call only starts the cancellation. The read ends through the completion queue like any
    // other, and its buffer belongs to the driver until then.
    EXPECT_EQ(driver->Cancel(h), 0);
    SCompletion c;
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, ECANCELED);
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.key, kKey);

    // The pipe still works after a cancel.
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
    // The cancelled read's completion was taken above, so this one can only be that of the second
    // read.
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, 0);
    EXPECT_GT(c.bytes, 0u);
    EXPECT_EQ(driver->Cancel(h), 0); // nothing outstanding: nothing to do
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, Close_ReadInFlight_CompletesCancelledBeforeCloseReturns)
{
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    // Close must end the transfer itself, because the buffer belongs to the caller, who may free
    // it as soon as Close has returned.
    EXPECT_EQ(driver->Close(h), 0);
    // Queued by the time Close returned; the thread only has to pick it up.
    SCompletion c;
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, ECANCELED);
    // EBADF because the handle was closed. A handle that is still open but whose device has gone
    // gives ENODEV instead, as the reboot and unplug tests show.
    EXPECT_EQ(driver->SubmitRead(h, in.data(), kReadSize), EBADF);
    // The interface was released: it can be claimed again.
    const Handle again = OpenPort(OnlyPath());
    EXPECT_EQ(driver->Close(again), 0);
}

TEST_F(LibusbBackend, WriteOfWholePackets_EndsWithAZeroLengthPacket)
{
    // A transfer of exactly one 512-byte packet, then a query: the instrument
    // must see two frames, not one of 530 bytes.
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    // The receiver knows a bulk transfer has ended by a packet shorter than the maximum. 512 bytes
    // fill one packet exactly, so only an added empty packet marks the end. Without it the 18
    // bytes of the query would be taken as the rest of the same transfer.
    const std::vector<uint8_t> whole(Lumo::Emulator::kBulkPacketSize, 0xA5);
    SCompletion c;
    ASSERT_EQ(driver->SubmitWrite(h, whole.data(), static_cast<uint32_t>(whole.size())), 0);
    ASSERT_TRUE(completions->Take(ETransfer::Write, c));
    EXPECT_EQ(c.error, 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
    ASSERT_TRUE(completions->Take(ETransfer::Write, c));

    // One read is enough: it was submitted before both writes and must bring the answer to the
    // query.
    ASSERT_TRUE(completions->Take(ETransfer::Read, c)) << "the query was answered";
    EXPECT_EQ(c.error, 0);
    const auto received = Inspect(*instrument).ReceivedFrames();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, whole);
    EXPECT_EQ(received[1].bytes, kCtrlVersionQuery);
    EXPECT_EQ(received[1].verdict, Lumo::Emulator::EFrameVerdict::Handled);
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, StalledRead_ClearHaltThenTheWaitingReplyArrives)
{
    SScenario stall = Fast(EScenario::StallIn);
    stall.n = 1;
    Restart(stall);
    const Handle h = OpenPort(OnlyPath());
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
    SCompletion c;
    // The stall ends the read with EPIPE and without data. The endpoint stays halted until the
    // halt is cleared.
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, EPIPE);
    EXPECT_EQ(c.bytes, 0u);

    EXPECT_EQ(driver->ClearHalt(h, ETransfer::Read), 0);
    EXPECT_EQ(bus->HaltsCleared(), 1u);
    // The query is not sent again. The second read must therefore bring the reply to the first
    // one, which shows that the stall delayed it but did not lose it.
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + c.bytes), Inspect(*instrument).SentFrames().at(0));
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, OutEndpointHalts_TheWriteFailsWithEpipeUntilTheHaltIsCleared)
{
    SScenario stall = Fast(EScenario::StallOut);
    stall.n = 1;
    Restart(stall);
    const Handle h = OpenPort(OnlyPath());
    const auto size = static_cast<uint32_t>(kCtrlVersionQuery.size());
    SCompletion c;
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), size), 0);
    ASSERT_TRUE(completions->Take(ETransfer::Write, c));
    EXPECT_EQ(c.error, EPIPE);
    // The halt is cleared for one direction, named by the transfer kind; here it is the OUT
    // endpoint.
    EXPECT_EQ(driver->ClearHalt(h, ETransfer::Write), 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), size), 0);
    ASSERT_TRUE(completions->Take(ETransfer::Write, c));
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.bytes, size);
    // Two writes but one frame: the stalled write must not have reached the instrument, so sending
    // it again does not make a duplicate.
    EXPECT_EQ(Inspect(*instrument).ReceivedFrames().size(), 1u);
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, OutEndpointThatNaksForEver_TheWriteEndsWithEtimedoutAtItsBound)
{
    SScenario nak = Fast(EScenario::NakOut);
    nak.n = 1;
    Restart(nak);
    const Handle h = OpenPort(OnlyPath());
    const auto size = static_cast<uint32_t>(kCtrlVersionQuery.size());
    // Taken before the submit, so the time measured covers the driver's whole timeout and the
    // lower limit below cannot fail by a hair.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), size), 0);
    SCompletion c;
    // Waits longer than the driver's own write timeout, so that it is the driver that ends the
    // write and not the test's usual bound that runs out first.
    ASSERT_TRUE(completions->Take(ETransfer::Write, c, std::chrono::milliseconds(kWriteTimeoutMs) + 20s));
    EXPECT_EQ(c.error, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWriteTimeoutMs))
        << "ended before its bound";
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, NoInterruptEndpoint_PortOpensAndRegistersWithoutPackets)
{
    Restart(Fast(EScenario::NoInterrupt));
    const Handle h = OpenPort(OnlyPath());
    ASSERT_NE(h, kInvalidHandle);
    CDriverEvent event;
    // Registering succeeds even though no packet can come, so a caller needs no special case for
    // such a device.
    EXPECT_EQ(driver->RegisterEvent(h, &event), 0);
    uint8_t packet[16];
    int32_t error = -1;
    // A result of 0 with error 0 means no packet, not a failure. The error starts at -1 to show
    // that it gets written.
    EXPECT_EQ(driver->ReadInterruptPacket(h, packet, sizeof packet, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(driver->UnregisterEvent(h, &event), 0);
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, KernelDriverBound_DetachedForThePortAndGivenBackAfter)
{
    bus->BindKernelDriver(Lumo::Emulator::kControlInterface, "usbhid");
    const std::string path = OnlyPath();
    const SOpenResult r = driver->Open(path, true);
    ASSERT_EQ(r.status, EOpenStatus::Ok) << ErrorText(r.error);
    // The detachment lasts as long as the port is open; the check after Close expects the kernel
    // driver to be bound again.
    EXPECT_FALSE(bus->KernelDriverBound(Lumo::Emulator::kControlInterface));
    EXPECT_EQ(driver->Close(r.handle), 0);
    EXPECT_TRUE(bus->KernelDriverBound(Lumo::Emulator::kControlInterface));
    // The query's claim sets it aside too, and gives it back.
    CUSBDeviceInfo info(0);
    EXPECT_EQ(Query(path, info), EQueryResult::Queried);
    EXPECT_TRUE(bus->KernelDriverBound(Lumo::Emulator::kControlInterface));
}

TEST_F(LibusbBackend, KernelDriverThatCannotBeDetached_IsNotAnotherApplication)
{
    // With false as the last argument the driver refuses to be detached, so the claim cannot
    // succeed.
    bus->BindKernelDriver(Lumo::Emulator::kControlInterface, "usbhid", false);
    const SOpenResult r = driver->Open(OnlyPath(), true);
    // A status of its own, so that the user is not told that another program has the device. The
    // exact error is left open; it just must not be 0.
    EXPECT_EQ(r.status, EOpenStatus::KernelDriver);
    EXPECT_NE(r.error, 0);
    EXPECT_EQ(r.handle, kInvalidHandle);
    EXPECT_TRUE(bus->KernelDriverBound(Lumo::Emulator::kControlInterface));
    // No other program holds it: asking who it is needs no claim.
    CUSBDeviceInfo info(0);
    EXPECT_EQ(Query(OnlyPath(), info), EQueryResult::Queried);
    EXPECT_EQ(info.firmwareKind, 0);
}

/// Another program that has the instrument's device node open.
class CHoldingProcess {
public:
    // Opens the node first and then forks, so the child inherits the open descriptor. The parent
    // closes its copy, which leaves the child as the one that keeps this descriptor. If opening
    // fails, m_pid stays -1 and the test stops at its check of Pid.
    explicit CHoldingProcess(const std::string& node)
    {
        const int fd = ::open(node.c_str(), O_RDWR);
        if (fd < 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // After a fork in a program with several threads the child has just the one that
            // called, and locks held by the others stay locked. It therefore only names itself and
            // sleeps, and does not return into the test. The name has 11 characters; Linux keeps
            // up to 15.
            prctl(PR_SET_NAME, "lumo-holder", 0, 0, 0);
            for (;;)
                pause();
        }
        ::close(fd);
    }
    ~CHoldingProcess()
    {
        // The check matters: kill with -1 would signal every process the user is allowed to
        // signal. Waiting afterwards removes the ended child from the process table.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

TEST_F(LibusbBackend, HeldByAnotherProgram_ItsNameAndProcessAreGiven)
{
    SScenario busy = Fast(EScenario::Busy);
    // The number of claims that are refused. The polling below uses them up with its attempts, so
    // it has to be far larger than the attempts needed until the child has its name.
    busy.claims = 1000;
    Restart(busy);
    const std::string path = OnlyPath();
    // The child has the node open but claims nothing. The refusal comes from the scenario, and the
    // open node is what lets the driver find the holder.
    CHoldingProcess other(bus->DevNode());
    ASSERT_GT(other.Pid(), 0);
    // The child has set its name once /proc shows it.
    ASSERT_TRUE(WaitUntil([&] {
        // Right after the fork the child still bears the name of the test program, so the
        // beginning of the text is checked until the new name appears.
        const SOpenResult r = driver->Open(path, true);
        return r.status == EOpenStatus::HeldByOther && r.holder.rfind("lumo-holder", 0) == 0;
    }));
    const SOpenResult r = driver->Open(path, true);
    EXPECT_EQ(r.status, EOpenStatus::HeldByOther);
    EXPECT_EQ(r.holder, "lumo-holder (process " + std::to_string(other.Pid()) + ")");
}

TEST_F(LibusbBackend, HeldButNobodyVisible_HolderIsEmpty)
{
    SScenario busy = Fast(EScenario::Busy);
    busy.claims = 1000;
    Restart(busy);
    // The claim is refused just as in the test before, but no other process has the node open. The
    // status stays the same; only the name is lacking.
    const SOpenResult r = driver->Open(OnlyPath(), true);
    EXPECT_EQ(r.status, EOpenStatus::HeldByOther);
    EXPECT_EQ(r.holder, "") << "this process itself is never named";
}

TEST_F(LibusbBackend, QueryHandle_HasNoPipes)
{
    const SOpenResult r = driver->Open(OnlyPath(), false);
    ASSERT_EQ(r.status, EOpenStatus::Ok);
    uint8_t buffer[64];
    // A handle opened for a query is valid, yet it counts as a bad one for both pipes. Registering
    // an event on it gives EINVAL instead.
    EXPECT_EQ(driver->SubmitRead(r.handle, buffer, sizeof buffer), EBADF);
    EXPECT_EQ(driver->SubmitWrite(r.handle, buffer, sizeof buffer), EBADF);
    CDriverEvent event;
    EXPECT_EQ(driver->RegisterEvent(r.handle, &event), EINVAL);
    EXPECT_EQ(driver->Close(r.handle), 0);
}

// --- interrupt packets ---

TEST_F(LibusbBackend, InterruptPackets_QueuedInOrder_EventSet)
{
    const Handle h = OpenPort(OnlyPath());
    // One packet around the registration, one after it.
    HandsOn(*instrument).SendInterruptPacket(std::vector<uint8_t>{1, 2, 3});
    CDriverEvent event;
    ASSERT_TRUE(event.IsValid());
    ASSERT_EQ(driver->RegisterEvent(h, &event), 0);
    HandsOn(*instrument).SendInterruptPacket(std::vector<uint8_t>{4, 5});

    std::vector<std::vector<uint8_t>> packets;
    CDriverEvent* events[] = {&event};
    // One signal can stand for several packets, so after each wake the queue is read until it
    // gives 0. The outer loop covers the other case, in which the second packet arrives only after
    // the first was drained.
    while (packets.size() < 2) {
        int32_t error = 0;
        // The result is the index of the event that was set; there is one in the list, so 0 is
        // success.
        ASSERT_EQ(CDriverEvent::WaitAny(events, 10000, error), 0) << "no event; got " << packets.size();
        for (;;) {
            uint8_t buffer[16] = {};
            const int32_t n = driver->ReadInterruptPacket(h, buffer, sizeof buffer, error);
            ASSERT_GE(n, 0) << ErrorText(error);
            if (n == 0)
                break;
            packets.emplace_back(buffer, buffer + n);
        }
    }
    ASSERT_EQ(packets.size(), 2u);
    // The packets have a fixed size of 16 bytes: the 3 bytes sent are followed by 13 zeros.
    EXPECT_EQ(packets[0], (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(packets[1], (std::vector<uint8_t>{4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Unregistered: packets still queue, the event stays quiet.
    ASSERT_EQ(driver->UnregisterEvent(h, &event), 0);
    // Only an event that is registered can be taken off, so the second attempt is refused.
    EXPECT_EQ(driver->UnregisterEvent(h, &event), EINVAL);
    event.Reset(); // a signal for a packet already drained may be left over
    HandsOn(*instrument).SendInterruptPacket(std::vector<uint8_t>{6});
    uint8_t buffer[16] = {};
    int32_t error = 0;
    ASSERT_TRUE(WaitUntil([&] { return driver->ReadInterruptPacket(h, buffer, sizeof buffer, error) == 16; }));
    EXPECT_EQ(buffer[0], 6);
    // Checked after the packet has been read, so the event is not quiet merely because the packet
    // is still on its way. A wait of 0 only looks at the state.
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
    EXPECT_EQ(driver->Close(h), 0);
}

TEST_F(LibusbBackend, InterruptPacket_SmallBuffer_CutToIt)
{
    const Handle h = OpenPort(OnlyPath());
    HandsOn(*instrument).SendInterruptPacket(std::vector<uint8_t>{9, 8, 7, 6});
    uint8_t buffer[4] = {};
    int32_t error = 0;
    int32_t n = 0;
    // Any result but 0 ends the wait, so an error of -1 shows up at once in the check of n instead
    // of using up the bound. The buffer has 4 bytes, but the driver is told of 2, which leaves the
    // rest to show an overrun.
    ASSERT_TRUE(WaitUntil([&] { return (n = driver->ReadInterruptPacket(h, buffer, 2, error)) != 0; }));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(buffer[1], 8);
    EXPECT_EQ(buffer[2], 0); // nothing past the size given
    EXPECT_EQ(driver->Close(h), 0);
}

// --- the bus: reboot, unplug ---

TEST_F(LibusbBackend, Reboot_RemovalThenArrivalAtNewAddress)
{
    // The removal and the arrival are expected as notifications here; the polling test covers the
    // way without hotplug.
    ASSERT_TRUE(driver->UsesHotplug());
    const std::string before = OnlyPath();
    const Handle h = OpenPort(before);
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    ASSERT_EQ(driver->SubmitWrite(h, kCtrlRebootToUpdate.data(), static_cast<uint32_t>(kCtrlRebootToUpdate.size())), 0);

    // The read outstanding at the reboot ends: the device is gone.
    SCompletion c;
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, ENODEV);
    // Hotplug told of the removal and of the arrival.
    EXPECT_TRUE(WaitUntil([&] { return listener.changes >= 2; })) << listener.changes;

    // A notification says only that something changed, so the new path has to be found by listing
    // again.
    const std::string after = WaitForNewPath(before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(ParseDevicePath(after)->address, instrument->Address());
    EXPECT_NE(ParseDevicePath(after)->address, ParseDevicePath(before)->address);
    EXPECT_EQ(ParseDevicePath(after)->ports, ParseDevicePath(before)->ports); // same socket
    EXPECT_EQ(Inspect(*instrument).Mode(), Lumo::Emulator::EMode::Update);

    // The old handle is dead, the old path unknown; the new one works.
    EXPECT_EQ(driver->SubmitRead(h, in.data(), kReadSize), ENODEV);
    EXPECT_EQ(driver->Close(h), 0);
    // The path includes the address, so the old one does not lead to the rebooted device, even
    // though it sits in the same socket.
    EXPECT_EQ(driver->Open(before, true).status, EOpenStatus::Failed);
    const Handle h2 = OpenPort(after);
    ASSERT_EQ(driver->SubmitRead(h2, in.data(), kReadSize), 0);
    ASSERT_EQ(driver->SubmitWrite(h2, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), 0);
    // The old read was taken above and the refused submit must not have queued anything, so this
    // completion belongs to the new handle.
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, 0);
    EXPECT_GT(c.bytes, 0u);
    EXPECT_EQ(driver->Close(h2), 0);
}

TEST_F(LibusbBackend, Unplug_PendingTransfersEndNoDevice_DeviceLeavesList)
{
    const std::string path = OnlyPath();
    const Handle h = OpenPort(path);
    std::vector<uint8_t> in(kReadSize, 0);
    ASSERT_EQ(driver->SubmitRead(h, in.data(), kReadSize), 0);
    CDriverEvent event;
    // Registered before the unplugging, so that the check further down can show that the removal
    // does not set the event.
    ASSERT_EQ(driver->RegisterEvent(h, &event), 0);

    HandsOn(*instrument).Unplug();
    SCompletion c;
    ASSERT_TRUE(completions->Take(ETransfer::Read, c));
    EXPECT_EQ(c.error, ENODEV);
    EXPECT_TRUE(WaitUntil([&] { return listener.changes >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Paths().empty(); }));

    // Everything on the old handle now fails as gone; the interrupt pipe
    // stopped without waking the reader (the removal tells).
    EXPECT_EQ(driver->SubmitWrite(h, kCtrlVersionQuery.data(), static_cast<uint32_t>(kCtrlVersionQuery.size())), ENODEV);
    uint8_t data[18];
    int32_t error = 0;
    EXPECT_EQ(driver->Control(h, {0x80, 6, 0x0100, 0, 18}, data, error), -1);
    EXPECT_EQ(error, ENODEV);
    uint8_t packet[16];
    // The interrupt pipe ends on its own time. Until then the call may give 0 for no packet, and
    // only -1 says that the device is gone.
    EXPECT_TRUE(WaitUntil([&] { return driver->ReadInterruptPacket(h, packet, sizeof packet, error) == -1; }));
    EXPECT_EQ(error, ENODEV);
    CDriverEvent* events[] = {&event};
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
    // The event has to be taken off before it goes out of scope, and that must work without the
    // device too.
    EXPECT_EQ(driver->UnregisterEvent(h, &event), 0);
    EXPECT_EQ(driver->Close(h), 0);
    EXPECT_EQ(driver->Open(path, false).status, EOpenStatus::Failed);

    // Plugged in again: back at a new address.
    const int changes = listener.changes;
    HandsOn(*instrument).Plug();
    EXPECT_TRUE(WaitUntil([&] { return listener.changes > changes; }));
    const std::string again = WaitForNewPath(path);
    ASSERT_FALSE(again.empty());
    const Handle h2 = OpenPort(again);
    EXPECT_EQ(driver->Close(h2), 0);
}

TEST_F(LibusbBackend, Polling_NoHotplug_ChangeSeenWithinSeconds)
{
    SLibusbOptions polling;
    // Makes the driver compare listings at intervals even though hotplug is available on this
    // system.
    polling.pollForChanges = true;
    Restart(Fast(), polling);
    // Where libusb has no hotplug nothing needs its event handling to learn
    // of changes; and with the udev monitor libusb still runs here, its
    // hotplug bookkeeping races with listing from another thread (inside
    // libusb), which a real polling platform never has.
    completions.reset();
    EXPECT_FALSE(driver->UsesHotplug());
    const std::string path = OnlyPath();
    // The backend's poll thread lists the devices once a second and tells
    // nothing of a poll that found no change: only time shows that. Its
    // first poll is due a second after the driver started, before this.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(listener.changes, 0) << "a poll that found nothing changed reported a change";

    HandsOn(*instrument).Unplug();
    // Several poll periods of one second, so a single late poll does not fail the test.
    EXPECT_TRUE(WaitUntil([&] { return listener.changes >= 1; }, 5s));
    // Plugged in only after the removal was reported. If both happened between two polls, they
    // could show up as a single change.
    HandsOn(*instrument).Plug();
    EXPECT_TRUE(WaitUntil([&] { return listener.changes >= 2; }, 5s));
    EXPECT_FALSE(WaitForNewPath(path).empty());
}

// --- who may open ---

TEST_F(LibusbBackend, NoPermission_OpenIsNoPermissionWithEacces)
{
    const std::string path = OnlyPath();
    ASSERT_TRUE(bus->SetNodeMode(0));
    // Both ways to open must report the same, since a query needs access to the node just as a
    // port does.
    for (bool forPort : {false, true}) {
        SOpenResult r;
        {
            // Dropped just around Open: the block ends before the results are checked, and the
            // thread then has its capabilities back.
            CWithoutFileOverride asUser;
            ASSERT_TRUE(asUser.Ok());
            r = driver->Open(path, forPort);
        }
        EXPECT_EQ(r.status, EOpenStatus::NoPermission) << "forPort " << forPort;
        EXPECT_EQ(r.error, EACCES) << "forPort " << forPort;
        EXPECT_EQ(r.handle, kInvalidHandle);
    }
    // Granted again (as the udev rule does): it opens.
    ASSERT_TRUE(bus->SetNodeMode(0666));
    // Dropped again, so that the success comes from the mode 0666 and not from root passing the
    // check.
    CWithoutFileOverride asUser;
    const SOpenResult r = driver->Open(path, true);
    EXPECT_EQ(r.status, EOpenStatus::Ok) << ErrorText(r.error);
    EXPECT_EQ(driver->Close(r.handle), 0);
}

TEST_F(LibusbBackend, HeldByAnotherApplication_PortAndQueryRefused_NothingSentToIt)
{
    // Another program with its own libusb holds the interface.
    int32_t error = 0;
    // A second driver in the same process stands for the other program. It needs no completion
    // thread, as it only opens and closes. As a local variable it is gone before TearDown removes
    // the bus.
    auto other = CLibusbDriver::Create({}, error);
    ASSERT_TRUE(other);
    const std::string path = OnlyPath();
    const SOpenResult theirs = other->Open(path, true);
    ASSERT_EQ(theirs.status, EOpenStatus::Ok);
    // Taken once the other side has its port, so its own transfers do not count.
    const uint64_t urbs = bus->SubmittedUrbs();

    for (bool forPort : {true, false}) {
        const SOpenResult r = driver->Open(path, forPort);
        EXPECT_EQ(r.status, EOpenStatus::HeldByOther) << "forPort " << forPort;
        EXPECT_EQ(r.error, EBUSY) << "forPort " << forPort;
        EXPECT_EQ(r.handle, kInvalidHandle) << "forPort " << forPort;
    }
    CUSBDeviceInfo info(0);
    // The query must claim the interface before it asks anything. The claim is refused, so no
    // request is sent and the product id keeps its initial -1.
    EXPECT_EQ(Query(path, info), EQueryResult::HeldByOther);
    EXPECT_EQ(info.productId, -1) << "nothing was asked";
    EXPECT_EQ(bus->SubmittedUrbs(), urbs) << "a request reached the instrument another program works with";

    // Once they let go, it is ours; and the query lets go once it is done.
    EXPECT_EQ(other->Close(theirs.handle), 0);
    ASSERT_EQ(Query(path, info), EQueryResult::Queried);
    EXPECT_EQ(info.firmwareKind, 0);
    // Opening from the other side is the proof that the query released the interface: a claim left
    // behind would refuse it.
    const SOpenResult again = other->Open(path, true);
    EXPECT_EQ(again.status, EOpenStatus::Ok) << "the query kept its claim";
    EXPECT_EQ(other->Close(again.handle), 0);
    const SOpenResult later = driver->Open(path, true);
    EXPECT_EQ(later.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->Close(later.handle), 0);
}

TEST_F(LibusbBackend, HeldByAnotherApplication_BusyScenario_FirstClaimRefused)
{
    SScenario busy = Fast(EScenario::Busy);
    // One claim is refused and the next succeeds. The second Open also shows that a failed one
    // leaves nothing behind that would block it. Listing the paths in between must not claim, or
    // it would use up the refusal.
    busy.claims = 1;
    Restart(busy);
    const std::string path = OnlyPath();
    const SOpenResult first = driver->Open(path, true);
    EXPECT_EQ(first.status, EOpenStatus::HeldByOther);
    EXPECT_EQ(first.error, EBUSY);
    const SOpenResult second = driver->Open(path, true);
    EXPECT_EQ(second.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->Close(second.handle), 0);
}

} // namespace
} // namespace Brom::USB::Driver
