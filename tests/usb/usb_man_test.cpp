// The USB manager with its real threads over a scripted driver: the scan,
// slots, opening and closing, the read cycle, writes, interrupt packets,
// power, shutdown.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/pump.h"
#include "usb/event_loop_scope.h"
#include "usb/manual_clock.h"
#include "support/fake_driver.h"
#include "usb/recording_callbacks.h"
#include "usb/usb_man.h"

using namespace Brom::USB;
using LumoTest::CFakeDriver;
using LumoTest::CManualClock;
using LumoTest::CRecordingFactory;
using LumoTest::CRecordingStream;
using LumoTest::Instrument;
using LumoTest::PumpUntil;
using LumoTest::PumpUntilSettled;
using LumoTest::SFakeDevice;
using EKind = CRecordingStream::EKind;
using namespace std::chrono_literals;

namespace {

// These paths are how the tests name devices, and the manager tells devices apart by path: when an
// instrument disappears from kA and one shows up at kB, the scan treats it as a new arrival, not
// as the old device coming back.
constexpr const char* kA = "fake:1@2";
constexpr const char* kB = "fake:2@3";
constexpr const char* kC = "fake:3@4";

// A frame filled with one repeated value, so a test can tell which frame it got from that value
// and the length. Passing `Frame(1).data()` straight into a write works because the temporary
// lives until the end of the full expression, thus through the whole call.
std::vector<uint8_t> Frame(uint8_t fill, size_t length = 18) { return std::vector<uint8_t>(length, fill); }

// Builds the line that the recording factory logs for an error in a slot, so expected logs can be
// written with errno names instead of numbers. Error(0, 2, EBUSY) gives "error 0 2 " followed by
// the platform's value of EBUSY.
std::string Error(int index, int code, int detail)
{
    return "error " + std::to_string(index) + " " + std::to_string(code) + " " + std::to_string(detail);
}

// Fixture that installs a fake driver and leaves building the manager to the test, because many
// tests must plug or script devices first. Tests that loop over cases install a new driver in each
// pass and reset the manager before the next pass.
class Manager : public ::testing::Test {
protected:
    // The installed driver is process-wide state, so the one that was there before is kept and put
    // back in TearDown; otherwise the fake would leak into later tests.
    void SetUp() override { previous = Driver::Install(driver); }
    void TearDown() override
    {
        // The manager goes first, while the driver it works with is still the installed one; its
        // shutdown closes ports and stops its threads.
        manager.reset();
        Driver::Install(previous);
    }

    // Assigning over a live manager would construct the new one before destroying the old, and the
    // two would compete for the process-wide pointer. Tests that start several managers therefore
    // reset the old one at the end of each pass.
    void Start(int slots = 20) { manager = std::make_unique<CUSBMan>(&factory, slots, clock); }
    /// Past the first moments of an open, when a failing read still counts
    /// as a success.
    void PastOpening() { clock->Advance(std::chrono::milliseconds(CUSBMan::kOpeningMs)); }
    // Changes what the driver lists but starts no scan by itself. Tests follow it with
    // UpdateDeviceList or DeviceChange, so they decide when the manager notices the device.
    void Plug(const std::string& path, const SFakeDevice& device = Instrument())
    {
        driver->Plug(path, device, false);
    }
    // Needs an earlier scan, since the slot is looked up by path and a path without a slot gives
    // kNoSlot. Exceptions from OpenPort pass through, which lets callers wrap this in
    // ASSERT_NO_THROW.
    int Open(const std::string& path, CRecordingStream& callback)
    {
        const int slot = manager->FindSlot(path);
        manager->OpenPort(slot, &callback);
        return slot;
    }
    /// A scanned instrument at kA, opened for `stream`.
    int OpenA(const SFakeDevice& device = Instrument())
    {
        // The device is plugged before the scan, and UpdateDeviceList has assigned the slot by the
        // time it returns, so Open can look it up without pumping. With nothing else plugged, the
        // slot is 0, which the tests then use as a literal.
        Plug(kA, device);
        Start();
        manager->UpdateDeviceList();
        return Open(kA, stream);
    }
    /// Dispatches until the completion thread has handed over every
    /// completion made so far and the GUI thread has handled them.
    bool CompletionsHandled()
    {
        // Meant for tests that expect silence. A report that must not come cannot be waited for,
        // so the test needs a point after which it would already have been delivered.
        return PumpUntilSettled([&] { return driver->CompletionsTaken(); });
    }
    /// Dispatches until what the driver's listener queued so far (Power,
    /// DeviceChange: they return once the listener was told) is handled.
    static bool NotificationsHandled()
    {
        // The condition is constantly true, so the whole wait lies in the settling of the event
        // queue. That suffices because the listener has already queued its work when the driver
        // call returns.
        return PumpUntilSettled([] { return true; });
    }
    // Runs the call and returns a copy of the exception, so code and detail can be checked
    // separately. Exceptions of other types are not caught and fail the test through the
    // framework.
    static XUSBException Caught(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const XUSBException& e) {
            return e;
        }
        // A non-fatal failure, because the fatal assertions contain a bare return and cannot be
        // used in a function with a result. The default exception lets the caller's checks go on
        // running.
        ADD_FAILURE() << "no XUSBException";
        return XUSBException();
    }

    LumoTest::CEventLoopScope loop; // first: outlives the transport
    std::shared_ptr<CFakeDriver> driver = std::make_shared<CFakeDriver>();
    std::shared_ptr<CManualClock> clock = std::make_shared<CManualClock>();
    std::shared_ptr<Driver::IDriver> previous;
    CRecordingFactory factory;
    CRecordingStream stream;
    // Declared last and so destroyed first: it was given the address of `factory`, and an open
    // port refers to `stream`, so both must outlive it.
    std::unique_ptr<CUSBMan> manager;
};

} // namespace

// --- scan -------------------------------------------------------------------------

TEST_F(Manager, Scan_QueriesANewDeviceIntoTheFirstSlotAndReportsIt)
{
    // The first two arguments come back below as productId and osVersion. The manager gets them by
    // opening the device for a query during the scan, which is separate from opening the port.
    Plug(kA, Instrument(12, 110, 100, 4118));
    Start();
    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log(), (std::vector<std::string>{"arrived 0"}));
    ASSERT_NE(manager->GetDeviceInfo(0), nullptr);
    EXPECT_EQ(manager->GetDeviceInfo(0)->productId, 12);
    EXPECT_EQ(manager->GetDeviceInfo(0)->osVersion, 110);
    EXPECT_EQ(manager->GetDeviceInfo(0)->slot, 0);
    EXPECT_TRUE(manager->IsAssigned(0));
    EXPECT_FALSE(manager->IsOpen(0));
    EXPECT_EQ(manager->DeviceCount(), 1);
    // Two kinds of absent slot give null alike: 1 exists but is empty, while 20 is one past the
    // end, as twenty slots are numbered 0 to 19.
    EXPECT_EQ(manager->GetDeviceInfo(1), nullptr);
    EXPECT_EQ(manager->GetDeviceInfo(20), nullptr);

    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log().size(), 1u) << "a known device is not reported again";
}

TEST_F(Manager, BurstOfDeviceChanges_LeadsToOneScan)
{
    Start();
    Plug(kA);
    for (int i = 0; i < 5; ++i)
        driver->DeviceChange();
    // The first wait ends as soon as a scan has begun. The second lets further scans that the
    // other four notifications might have caused run too; without it the exact count below could
    // pass too early.
    ASSERT_TRUE(PumpUntil([&] { return driver->EnumerateCalls() > 0; }));
    ASSERT_TRUE(NotificationsHandled());
    EXPECT_EQ(driver->EnumerateCalls(), Driver::kInterfaceClassCount) << "one scan lists each class once";
    EXPECT_FALSE(manager->IsRunning()) << "another scan is due";
    EXPECT_EQ(factory.Log(), (std::vector<std::string>{"arrived 0"}));
}

TEST_F(Manager, RemovalsFirst_ThenArrivalsIntoTheFirstFreeSlot)
{
    Plug(kA);
    Plug(kB);
    Start();
    manager->UpdateDeviceList();
    factory.Clear();
    // Both changes are found by a single scan. kA held slot 0 and kB slot 1, so kC gets slot 0
    // only if the removal is handled before the arrival; the other way round it would have landed
    // in slot 2.
    driver->Unplug(kA, false);
    Plug(kC);
    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log(), (std::vector<std::string>{"removed 0", "arrived 0"}));
    EXPECT_EQ(manager->FindSlot(kC), 0);
    EXPECT_EQ(manager->FindSlot(kB), 1);
    EXPECT_EQ(manager->FindSlot(kA), CUSBMan::kNoSlot);
}

TEST_F(Manager, AllSlotsInUse_TheNextDeviceIsKnownButGetsNoSlotAndNoReport)
{
    for (int i = 0; i < 21; ++i)
        Plug("fake:" + std::to_string(i) + "@9");
    // One device more than there are slots. Twenty arrivals are reported, the last for slot 19,
    // yet DeviceCount gives 21 because it counts known devices, with or without a slot.
    Start(20);
    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log().size(), 20u);
    EXPECT_EQ(factory.Log().back(), "arrived 19");
    EXPECT_EQ(manager->FindSlot("fake:20@9"), CUSBMan::kNoSlot);
    EXPECT_EQ(manager->DeviceCount(), 21);
    EXPECT_EQ(driver->Opens("fake:20@9", false), 0) << "not even queried";

    factory.Clear();
    driver->Unplug("fake:20@9", false);
    manager->UpdateDeviceList();
    EXPECT_TRUE(factory.Log().empty()) << "a removed device without a slot causes no call";
}

TEST_F(Manager, RemovalOfAnOpenDevice_StreamHearsFirst_FactoryAfterTheSlotIsFree)
{
    const int slot = OpenA();
    const int closesBefore = driver->Closes(kA); // the query's handle
    // Each starting value is the opposite of what is expected, or impossible, so a callback that
    // is not called makes the checks fail instead of passing by accident.
    bool openWhenStreamHeard = false;
    int closesWhenStreamHeard = -1;
    bool assignedWhenFactoryHeard = true;
    // The state is sampled inside the callbacks because the order cannot be seen afterwards. The
    // stream hears of the removal while its port is still open, then the port is closed and the
    // slot freed, and then the factory is told.
    stream.onRemoved = [&] {
        openWhenStreamHeard = manager->IsOpen(slot);
        closesWhenStreamHeard = driver->Closes(kA);
    };
    factory.onRemoved = [&](int index) { assignedWhenFactoryHeard = manager->IsAssigned(index); };
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    EXPECT_TRUE(openWhenStreamHeard);
    EXPECT_EQ(closesWhenStreamHeard, closesBefore) << "the port is not closed yet";
    EXPECT_FALSE(assignedWhenFactoryHeard);
    EXPECT_EQ(factory.Log().back(), "removed 0");
    EXPECT_EQ(driver->OpenHandles(kA), 0);
    EXPECT_EQ(stream.Count(EKind::Removed), 1u);
    EXPECT_EQ(stream.Count(EKind::Read), 0u) << "the failed read of a gone device is not reported";
}

TEST_F(Manager, QueryThatCannotOpen_ReportsByCauseAndKeepsTheSlot)
{
    // The cause decides the report: a device held elsewhere gives code 2, missing permission gives
    // code 1, and another failure is not reported at all. In each case the driver's error number
    // is the detail of the report.
    struct SCase {
        Driver::EOpenStatus status;
        int32_t error;
        std::vector<std::string> log;
    } cases[] = {
        {Driver::EOpenStatus::HeldByOther, EBUSY, {Error(0, 2, EBUSY)}},
        {Driver::EOpenStatus::NoPermission, EACCES, {Error(0, 1, EACCES)}},
        {Driver::EOpenStatus::Failed, EIO, {}},
    };
    for (const auto& c : cases) {
        SFakeDevice device = Instrument();
        device.queryOpen = c.status;
        device.openError = c.error;
        // A new driver per case starts its open counts at 0. It has to be installed before Start
        // so that the new manager works with it.
        driver = std::make_shared<CFakeDriver>();
        Driver::Install(driver);
        factory.Clear();
        Plug(kA, device);
        Start();
        manager->UpdateDeviceList();
        // A device held by another program is asked again a few times first.
        PumpUntil([&] { return factory.Log() == c.log; });
        EXPECT_EQ(factory.Log(), c.log);
        // A held device is opened once and then retried three times, which makes 4 query opens.
        // The other two causes are final after the first attempt.
        EXPECT_EQ(driver->Opens(kA, false), c.status == Driver::EOpenStatus::HeldByOther ? 4 : 1);
        EXPECT_TRUE(manager->IsAssigned(0));
        ASSERT_NE(manager->GetDeviceInfo(0), nullptr);
        // A device whose query failed keeps its slot and has an info record, with -1 in the fields
        // the query would have filled. Code that reads these fields must expect that value.
        EXPECT_EQ(manager->GetDeviceInfo(0)->productId, -1);
        EXPECT_EQ(manager->GetDeviceInfo(0)->firmwareKind, -1);
        manager.reset();
    }
}

TEST_F(Manager, ListingFailure_ReportedAndTheOtherClassesScanned)
{
    // Listing fails for one interface class, and the device is still found through the others. The
    // report has no slot index, since the failure belongs to no device: it carries code 16 and the
    // driver's error number.
    driver->SetEnumerateError(1, EIO);
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log(), (std::vector<std::string>{"manager 16 " + std::to_string(EIO), "arrived 0"}));
}

TEST_F(Manager, ProcessWidePointer_LivesWithTheManager)
{
    Start();
    EXPECT_EQ(CUSBMan::Instance(), manager.get());
    // The process-wide pointer does not own the manager. Destroying the manager clears it, so
    // later users see null and not a dangling address.
    manager.reset();
    EXPECT_EQ(CUSBMan::Instance(), nullptr);
}

TEST_F(Manager, WithoutADriver_CannotStart)
{
    // The exception leaves the constructor, so `manager` stays null and the reset in TearDown has
    // nothing to do. Code 19 is shared with a failed completion association, as the cases of
    // OpenFailures show.
    Driver::Install(nullptr);
    const XUSBException e = Caught([&] { Start(); });
    EXPECT_EQ(e.Result().code, 19);
}

// --- opening ------------------------------------------------------------------------

TEST_F(Manager, OpenFailures_ThrowTheirResultAndLeaveNothingOpen)
{
    // The cases follow the steps of an opening: getting the handle, registering the event,
    // associating the completions, starting the first read. The code tells the steps apart: 1 or
    // 2, then 17, 19 and 7.
    struct SCase {
        const char* what;
        std::function<void(SFakeDevice&)> script;
        int32_t code;
        // Usually the driver's error number. A port held by another application is the exception:
        // the thrown result has detail 0, while the line in the factory's log carries EBUSY.
        uint32_t detail;
        std::vector<std::string> log;
        // Set when another application holds the port, and not for missing permission or other
        // failures, though these keep the port from opening too.
        bool openDenied;
    } cases[] = {
        {"held by another application",
         [](SFakeDevice& d) { d.portOpen = Driver::EOpenStatus::HeldByOther, d.openError = EBUSY; }, 2, 0,
         {Error(0, 2, EBUSY)}, true},
        {"no permission", [](SFakeDevice& d) { d.portOpen = Driver::EOpenStatus::NoPermission, d.openError = EACCES; },
         1, EACCES, {Error(0, 1, EACCES)}, false},
        {"other failure", [](SFakeDevice& d) { d.portOpen = Driver::EOpenStatus::Failed, d.openError = EIO; }, 1, EIO,
         {}, false},
        {"event registration", [](SFakeDevice& d) { d.registerError = EIO; }, 17, EIO, {}, false},
        {"completion association", [](SFakeDevice& d) { d.associateError = EIO; }, 19, EIO, {}, false},
        {"first read", [](SFakeDevice& d) { d.submitReadError = EPIPE; }, 7, EPIPE, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFakeDevice device = Instrument();
        // The script breaks the opening of the port but leaves the query working, so the scan
        // still assigns slot 0 and OpenPort has a device to fail on.
        c.script(device);
        driver = std::make_shared<CFakeDriver>();
        Driver::Install(driver);
        Plug(kA, device);
        Start();
        manager->UpdateDeviceList();
        // Drops the arrival from the log, so what remains was reported by OpenPort itself.
        factory.Clear();
        const XUSBException e = Caught([&] { manager->OpenPort(0, &stream); });
        EXPECT_EQ(e.Result().code, c.code);
        EXPECT_EQ(e.Result().detail, c.detail);
        EXPECT_EQ(factory.Log(), c.log);
        EXPECT_EQ(manager->GetDeviceInfo(0)->openDenied, c.openDenied);
        EXPECT_FALSE(manager->IsOpen(0));
        // The last three cases fail when the handle is already open, so zero open handles shows
        // that the steps done so far were undone. The callback is taken back as well, which leaves
        // the slot free for another try.
        EXPECT_EQ(driver->OpenHandles(kA), 0);
        EXPECT_EQ(manager->GetCallback(0), nullptr);
        manager.reset();
    }
}

TEST_F(Manager, OpenAnOpenSlot_IsRefusedAndKeepsTheFirstStream)
{
    OpenA();
    CRecordingStream other;
    // Refused with code 1, which is also the code of an open that the driver rejects. The second
    // stream must not replace the first, whose read is still outstanding.
    const XUSBException e = Caught([&] { manager->OpenPort(0, &other); });
    EXPECT_EQ(e.Result().code, 1);
    EXPECT_EQ(manager->GetCallback(0), &stream);
}

// --- the read cycle --------------------------------------------------------------------

TEST_F(Manager, ReadData_IsReportedAndTheReadRestartedOnTheGuiThread)
{
    OpenA();
    // The test has started no read itself: the one completed here was left outstanding by
    // OpenPort.
    ASSERT_TRUE(driver->CompleteRead(kA, Frame(0xA1)));
    // Waits for the new read and not for the report, because the restart is the later of the two
    // steps. Once a read is pending again, the report must already be there.
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); }));
    const auto reads = stream.Of(EKind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].result.code, 0);
    EXPECT_EQ(reads[0].data, Frame(0xA1));

    ASSERT_TRUE(driver->CompleteRead(kA, Frame(0xB2, 40)));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Read) == 2 && driver->ReadPending(kA); }));
    EXPECT_EQ(stream.Of(EKind::Read)[1].data, Frame(0xB2, 40));
}

TEST_F(Manager, EmptyRead_IsNotReportedButRestarted)
{
    OpenA();
    ASSERT_TRUE(driver->CompleteRead(kA, {}));
    // With nothing reported, the new pending read is the one visible sign that the empty
    // completion was handled.
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); }));
    EXPECT_TRUE(stream.Reports().empty());
}

TEST_F(Manager, ReadFailingRightAfterOpening_CountsAsSuccess_LaterItIsAFailure)
{
    // The limit is exclusive: a failure at kOpeningMs - 1 still counts as success and the read is
    // restarted, one at exactly kOpeningMs gives code 7 and ends the cycle. The manual clock makes
    // this single millisecond testable.
    struct SCase {
        const char* what;
        std::chrono::milliseconds after; // how long the port was open when the read failed
        int32_t code;
        bool restarted;
    } cases[] = {
        {"at once", 0ms, 0, true},
        {"just before the end of the opening", std::chrono::milliseconds(CUSBMan::kOpeningMs - 1), 0, true},
        {"at the end of the opening", std::chrono::milliseconds(CUSBMan::kOpeningMs), 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver = std::make_shared<CFakeDriver>();
        Driver::Install(driver);
        CRecordingStream s;
        Plug(kA);
        Start();
        manager->UpdateDeviceList();
        Open(kA, s);
        clock->Advance(c.after);
        ASSERT_TRUE(driver->CompleteRead(kA, Frame(0x33), EIO));
        ASSERT_TRUE(PumpUntil([&] { return s.Count(EKind::Read) == 1; }));
        const auto reads = s.Of(EKind::Read);
        EXPECT_EQ(reads[0].result.code, c.code);
        // The detail keeps the driver's error even where the code is 0, so a stream must judge
        // success by the code and not by the detail.
        EXPECT_EQ(reads[0].result.detail, static_cast<uint32_t>(EIO));
        EXPECT_EQ(driver->ReadPending(kA), c.restarted);
        manager.reset();
    }
}

TEST_F(Manager, LaterReadFailures_ReportedOnce_ThePortReopenedWhenTheScanStillListsIt)
{
    struct SCase {
        const char* what;
        // Whether bytes arrived decides the kind of report: with bytes the stream gets a Read that
        // carries them and code 7, without them an Error. EPIPE with bytes is reported as a
        // failure at once, whereas without bytes it is first treated as a stall, as the
        // StalledRead test shows.
        std::vector<uint8_t> bytes;
        int32_t error;
        EKind report;     // what the stream hears
        int32_t code;
    } cases[] = {
        {"with bytes: the data with code 7", Frame(0x44), EPIPE, EKind::Read, 7},
        {"without bytes: the failure, code 7", {}, EIO, EKind::Error, 7},
        {"overflow: the failure, code 7", {}, EOVERFLOW, EKind::Error, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver = std::make_shared<CFakeDriver>();
        Driver::Install(driver);
        CRecordingStream s;
        Plug(kA);
        Start();
        manager->UpdateDeviceList();
        Open(kA, s);
        // Without this step the failure would fall into the opening period, count as a success and
        // restart the read, and the port would have nothing to recover from.
        PastOpening();
        ASSERT_TRUE(driver->CompleteRead(kA, c.bytes, c.error));
        ASSERT_TRUE(PumpUntil([&] { return !s.Reports().empty(); }));
        EXPECT_EQ(driver->Opens(kA, true), 1) << "not reopened before a scan";
        EXPECT_FALSE(driver->ReadPending(kA));

        // The port hears again: opened anew, with a read outstanding.
        manager->UpdateDeviceList();
        // The scan is what triggers the recovery: it finds the path still listed and opens the
        // port a second time. The stream is told nothing of this, so its single report remains the
        // original failure.
        EXPECT_EQ(driver->Opens(kA, true), 2);
        EXPECT_TRUE(driver->ReadPending(kA));
        const auto reports = s.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, c.report);
        EXPECT_EQ(reports[0].result.code, c.code);
        EXPECT_EQ(reports[0].result.detail, static_cast<uint32_t>(c.error));
        EXPECT_EQ(reports[0].data, c.bytes);
        EXPECT_TRUE(manager->IsOpen(0)) << "the port stays open";
        EXPECT_EQ(driver->OpenHandles(kA), 1) << "the old handle was closed";

        // Data on the reopened port reaches the same stream.
        ASSERT_TRUE(driver->CompleteRead(kA, Frame(0x45)));
        ASSERT_TRUE(PumpUntil([&] { return s.Reports().size() == 2; }));
        EXPECT_EQ(s.Reports()[1].data, Frame(0x45));
        manager.reset();
    }
}

TEST_F(Manager, ReadEndedByATransactionError_InstrumentLeavesThenReturns_StreamHearsTheRemoval)
{
    OpenA();
    PastOpening();
    // The pending read ends with a transaction error; the removal shows
    // only later.
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EIO));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Error) == 1; }));
    // Unplugged before the next scan, so that scan has to choose between reopening the failed port
    // and removing the device. Since the path is no longer listed, it removes the device and makes
    // no second open.
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    EXPECT_EQ(stream.Count(EKind::Removed), 1u);
    EXPECT_EQ(driver->Opens(kA, true), 1) << "a path that left is not opened again";
    EXPECT_EQ(factory.Log(), (std::vector<std::string>{"arrived 0", "removed 0"}));
    EXPECT_EQ(driver->OpenHandles(kA), 0);

    // Back at a new address: a new device in the slot, free for the stream.
    Plug(kB);
    // The slot number is the same but nothing is carried over from the old device: the port starts
    // closed and the stream must be opened on it again.
    manager->UpdateDeviceList();
    EXPECT_EQ(factory.Log().back(), "arrived 0");
    EXPECT_FALSE(manager->IsOpen(0));
    ASSERT_NO_THROW(Open(kB, stream));
}

TEST_F(Manager, StalledRead_HaltClearedAndReadAgainWithoutReport)
{
    CRecordingStream s;
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    Open(kA, s);
    PastOpening();
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EPIPE));
    // Both conditions are needed: the count shows that the halt was cleared, the pending read that
    // the cycle went on afterwards.
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadHaltsCleared(kA) == 1 && driver->ReadPending(kA); }));
    ASSERT_TRUE(driver->CompleteRead(kA, Frame(0x46)));
    ASSERT_TRUE(PumpUntil([&] { return !s.Reports().empty(); }));
    ASSERT_EQ(s.Reports().size(), 1u);
    EXPECT_EQ(s.Reports()[0].kind, EKind::Read);
    EXPECT_EQ(s.Reports()[0].result.code, 0);
    EXPECT_EQ(driver->Opens(kA, true), 1) << "a cleared halt needs no reopening";

    // A later stall is cleared again: the data in between ended the first.
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadHaltsCleared(kA) == 2 && driver->ReadPending(kA); }));
    EXPECT_EQ(s.Reports().size(), 1u);
}

TEST_F(Manager, ReadThatKeepsFailing_ReportedOnce_PortClosed_StreamStillHearsTheRemoval)
{
    CRecordingStream s;
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    Open(kA, s);
    PastOpening();
    // Stalls again right after its halt is cleared, and after reopening.
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadHaltsCleared(kA) == 1 && driver->ReadPending(kA); }));
    // The second stall in a row, with no data since the halt was cleared. It is not cleared again
    // but reported as an Error, and the port then waits for a scan to reopen it.
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return s.Count(EKind::Error) == 1; }));
    manager->UpdateDeviceList();
    ASSERT_EQ(driver->Opens(kA, true), 2);
    ASSERT_TRUE(driver->ReadPending(kA));
    // The clock moves on by another kOpeningMs, so the next failure lies past the opening period
    // whether that is measured from the first open or from the second.
    PastOpening();
    ASSERT_TRUE(driver->CompleteRead(kA, {}, EPIPE));
    // The closed port is the sign to wait for, because this last failure brings no second report:
    // the stream has already heard of it once.
    ASSERT_TRUE(PumpUntil([&] { return !manager->IsOpen(0); }));
    const auto reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u) << "reported once";
    EXPECT_EQ(reports[0].kind, EKind::Error);
    EXPECT_EQ(reports[0].result.code, 7);
    EXPECT_EQ(reports[0].result.detail, static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(driver->OpenHandles(kA), 0);
    EXPECT_THROW(manager->WriteAsync(0, Frame(1).data(), 18, 0), XUSBException) << "a later send fails at once";
    manager->UpdateDeviceList();
    EXPECT_EQ(driver->Opens(kA, true), 2) << "a closed port is not opened again by the scan";

    // The stream keeps the slot: it hears of the removal.
    driver->Unplug(kA, false);
    manager->UpdateDeviceList();
    EXPECT_EQ(s.Count(EKind::Removed), 1u);
    EXPECT_EQ(factory.Log().back(), "removed 0");
}

TEST_F(Manager, ReadOfAGoneDeviceWithoutBytes_ReportsNothing)
{
    OpenA();
    PastOpening();
    // ENODEV without bytes means the device is gone, so the cycle stops without a report; telling
    // the stream is left to the scan that finds the removal. Compare EIO, which is reported as a
    // failure because the device may still be there.
    ASSERT_TRUE(driver->CompleteRead(kA, {}, ENODEV));
    ASSERT_TRUE(CompletionsHandled());
    EXPECT_TRUE(stream.Reports().empty());
    EXPECT_FALSE(driver->ReadPending(kA));
}

TEST_F(Manager, RestartThatCannotStart_IsReportedUnlessTheDeviceIsGone)
{
    OpenA();
    SFakeDevice device = Instrument();
    device.submitReadError = EIO;
    // The script changes after the port was opened, so the first read is already running and only
    // its successor fails to start. The frame itself is still delivered, and the failed restart
    // follows as a separate Error with code 7.
    driver->SetDevice(kA, device);
    ASSERT_TRUE(driver->CompleteRead(kA, Frame(1)));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Error) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Error)[0].result.code, 7);
    EXPECT_EQ(stream.Of(EKind::Error)[0].result.detail, static_cast<uint32_t>(EIO));
}

TEST_F(Manager, ClosedPort_ReportsNoCompletion)
{
    OpenA();
    // Keeps the write outstanding, so that the port is closed with a read and a write both
    // pending.
    driver->SetAutoCompleteWrites(false);
    manager->WriteAsync(0, Frame(1).data(), 18, 5);
    manager->ClosePort(0);
    // One cancel covers the pending read and the pending write together. Their completions still
    // arrive later and must find no stream.
    EXPECT_EQ(driver->Cancels(kA), 1);
    EXPECT_EQ(driver->OpenHandles(kA), 0);
    ASSERT_TRUE(CompletionsHandled()); // the cancelled write's completion among them
    EXPECT_TRUE(stream.Reports().empty());
    EXPECT_FALSE(manager->IsOpen(0));
    EXPECT_TRUE(manager->IsAssigned(0)) << "the device is still there";
    EXPECT_EQ(manager->GetCallback(0), nullptr);
}

TEST_F(Manager, StrayCompletion_ReportedToTheOpenPortWithCode11)
{
    OpenA();
    // A write completion although no write was made, so it matches no transfer of this port. It is
    // reported as an Error with code 11 and leaves the port open.
    ASSERT_TRUE(driver->CompleteStray(kA, Driver::ETransfer::Write));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Error) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Error)[0].result.code, 11);
    EXPECT_TRUE(manager->IsOpen(0));
}

TEST_F(Manager, StrayCompletionOfAPortReopenedMeanwhile_ReachesNoStream)
{
    OpenA();
    ASSERT_TRUE(driver->CompleteStray(kA, Driver::ETransfer::Write));
    // Before the GUI thread hears of it, the port is closed and opened again
    // for another stream.
    manager->ClosePort(0);
    CRecordingStream next;
    // The same path and the same slot 0 as before, so neither can show that the stray belongs to
    // the earlier open. The manager has to tell one opening of a slot from the next.
    Open(kA, next);

    ASSERT_TRUE(CompletionsHandled());
    EXPECT_TRUE(next.Reports().empty()) << "the old open's stray completion reached the new stream";
    EXPECT_TRUE(stream.Reports().empty());
    EXPECT_TRUE(manager->IsOpen(0));
    manager->ClosePort(0);
}

TEST_F(Manager, ClosePortWhoseEventCannotBeUnregistered_ResetsTheSlotAndThrows)
{
    OpenA();
    SFakeDevice device = Instrument();
    device.unregisterError = EIO;
    // Changed after opening, so the event was registered normally and only taking it back fails.
    driver->SetDevice(kA, device);
    const XUSBException e = Caught([&] { manager->ClosePort(0); });
    EXPECT_EQ(e.Result().code, 18);
    // Unlike a normal close, which keeps the device assigned, this failure empties the slot. The
    // handle is closed even though the call throws, so the caller has nothing left to release.
    EXPECT_FALSE(manager->IsAssigned(0));
    EXPECT_EQ(driver->OpenHandles(kA), 0);
}

// --- power ----------------------------------------------------------------------------------

TEST_F(Manager, Suspend_SilencesReadsButNotWrites_ResumeReopensOnlyMarkedSlots)
{
    OpenA();
    Plug(kB);
    manager->UpdateDeviceList(); // kB assigned, not open
    // At this moment slot 0 is open and slot 1 is merely assigned, and that difference decides
    // which port is opened again on resume.
    driver->Power(Driver::EPowerEvent::Suspend);
    ASSERT_TRUE(NotificationsHandled());

    ASSERT_TRUE(driver->CompleteRead(kA, Frame(9)));
    manager->WriteAsync(0, Frame(2).data(), 18, 0x77);
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    EXPECT_EQ(stream.Count(EKind::Read), 0u) << "reads are not reported while suspended";
    EXPECT_FALSE(driver->ReadPending(kA)) << "nor restarted";

    // A slot opened after the suspend is not marked: its ended read cycle
    // is not restarted at resume.
    CRecordingStream late;
    manager->OpenPort(1, &late);
    PastOpening();
    // Ends kB's read cycle without a report or a restart, so a read pending on kB after the resume
    // could come only from a reopening.
    ASSERT_TRUE(driver->CompleteRead(kB, {}, ENODEV));
    ASSERT_TRUE(CompletionsHandled());
    ASSERT_FALSE(driver->ReadPending(kB));

    driver->Power(Driver::EPowerEvent::ResumeAutomatic);
    ASSERT_TRUE(PumpUntil([&] { return driver->ReadPending(kA); }));
    EXPECT_EQ(driver->Opens(kA, true), 2) << "opened anew: the sleep may have ended its transfers";
    EXPECT_EQ(driver->OpenHandles(kA), 1);
    EXPECT_FALSE(driver->ReadPending(kB));
    EXPECT_EQ(driver->Opens(kB, true), 1);
    ASSERT_TRUE(driver->CompleteRead(kA, Frame(10)));
    // The count is 1 and not 2: the frame that completed during the suspend is not delivered late.
    // The absence of errors shows that the reopening itself was silent.
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Read) == 1; }));
    EXPECT_TRUE(stream.Of(EKind::Error).empty());
    // `late` is a local of this test while the manager belongs to the fixture and outlives it, so
    // the port is closed before the stream goes away.
    manager->ClosePort(1);
}

TEST_F(Manager, ResumeWhenThePortCannotOpenAgain_ClearErrorUnlessTheDeviceLeft)
{
    struct SCase {
        const char* what;
        std::function<void(CFakeDriver&)> duringSleep;
        std::vector<std::string> errors; // "code detail" the stream hears
    } cases[] = {
        {"the device left", [](CFakeDriver& d) { d.Unplug(kA, false); }, {}},
        {"the open fails",
         [](CFakeDriver& d) {
             SFakeDevice device = Instrument();
             device.portOpen = Driver::EOpenStatus::Failed;
             device.openError = EIO;
             d.SetDevice(kA, device);
         },
         {"1 " + std::to_string(EIO)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver = std::make_shared<CFakeDriver>();
        Driver::Install(driver);
        CRecordingStream s;
        Plug(kA);
        Start();
        manager->UpdateDeviceList();
        Open(kA, s);
        driver->Power(Driver::EPowerEvent::Suspend);
        // The suspend must be handled before the device changes, so that the slot is already
        // marked when the resume tries to reopen it.
        ASSERT_TRUE(NotificationsHandled());
        c.duringSleep(*driver);
        driver->Power(Driver::EPowerEvent::ResumeAutomatic);
        ASSERT_TRUE(PumpUntil([&] { return !manager->IsOpen(0); }));
        std::vector<std::string> errors;
        for (const auto& e : s.Of(EKind::Error))
            errors.push_back(std::to_string(e.result.code) + " " + std::to_string(e.result.detail));
        // A device that left during the sleep gives no error here, since the removal found by the
        // scan below tells the stream. A failed open is reported with code 1 and the driver's
        // error number, because the device is still listed.
        EXPECT_EQ(errors, c.errors);
        EXPECT_FALSE(manager->IsOpen(0));
        EXPECT_EQ(driver->OpenHandles(kA), 0);
        EXPECT_THROW(manager->WriteAsync(0, Frame(1).data(), 18, 0), XUSBException);

        // Either way the stream hears of the device's removal.
        driver->Unplug(kA, false);
        manager->UpdateDeviceList();
        EXPECT_EQ(s.Count(EKind::Removed), 1u);
        manager.reset();
    }
}

// --- writes ---------------------------------------------------------------------------------

TEST_F(Manager, WriteAsync_CopiesTheFrameAndReportsItsCompletion)
{
    OpenA();
    std::vector<uint8_t> frame = Frame(0x5A, 30);
    // The returned sequence number and the caller's tag both come back in the completion report,
    // so a caller can match a report to its write by either.
    const int32_t sequence = manager->WriteAsync(0, frame.data(), 30, 0xBEEF);
    frame.assign(30, 0); // the caller's buffer is free at once
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    const auto done = stream.Of(EKind::Written)[0];
    EXPECT_EQ(done.result.code, 0);
    EXPECT_EQ(done.length, 30);
    EXPECT_EQ(done.tag, 0xBEEFu);
    EXPECT_EQ(done.sequence, sequence);
    // The driver must have got the original bytes, not the zeros written into the caller's buffer
    // after the call.
    EXPECT_EQ(driver->Written(kA), (std::vector<std::vector<uint8_t>>{Frame(0x5A, 30)}));
}

TEST_F(Manager, WriteCompletedWithAnError_IsReportedWithCode8)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    manager->WriteAsync(0, Frame(1).data(), 18, 1);
    ASSERT_TRUE(driver->CompleteWrite(kA, EIO));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Written)[0].result.code, 8);
    EXPECT_EQ(stream.Of(EKind::Written)[0].result.detail, static_cast<uint32_t>(EIO));
    // Clearing a halt is the answer to a stall, EPIPE. Other errors such as EIO are final at once,
    // and the frame is not sent again.
    EXPECT_EQ(driver->WriteHaltsCleared(kA), 0);
}

TEST_F(Manager, StalledWrite_HaltClearedAndTheFrameSentAgain_AStallRightAfterIsTheFailure)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    const int32_t sequence = manager->WriteAsync(0, Frame(0x61).data(), 18, 0x61);
    ASSERT_TRUE(driver->CompleteWrite(kA, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return driver->WriteHaltsCleared(kA) == 1 && driver->WritePending(kA); }));
    // The same frame appears twice, since the manager keeps its copy until the write is finished
    // and sends it again after clearing the halt. The caller sees one write, with its original tag
    // and sequence number.
    EXPECT_EQ(driver->Written(kA), (std::vector<std::vector<uint8_t>>{Frame(0x61), Frame(0x61)}));
    EXPECT_EQ(stream.Count(EKind::Written), 0u) << "nothing is lost yet";
    ASSERT_TRUE(driver->CompleteWrite(kA));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    const auto done = stream.Of(EKind::Written)[0];
    EXPECT_EQ(done.result.code, 0);
    EXPECT_EQ(done.tag, 0x61u);
    EXPECT_EQ(done.sequence, sequence);

    // Each write may have its halt cleared once; a second stall in a row
    // ends it with the failure, and the next write goes out again.
    manager->WriteAsync(0, Frame(0x62).data(), 18, 0x62);
    ASSERT_TRUE(driver->CompleteWrite(kA, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return driver->WriteHaltsCleared(kA) == 2 && driver->WritePending(kA); }));
    ASSERT_TRUE(driver->CompleteWrite(kA, EPIPE));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 2; }));
    EXPECT_EQ(stream.Of(EKind::Written)[1].result.code, 8);
    EXPECT_EQ(stream.Of(EKind::Written)[1].result.detail, static_cast<uint32_t>(EPIPE));
    // Still 2: one clearing for the first frame and one for the second. The second stall in a row
    // was answered with code 8 instead of a third clearing.
    EXPECT_EQ(driver->WriteHaltsCleared(kA), 2);
    ASSERT_NO_THROW(manager->WriteAsync(0, Frame(0x63).data(), 18, 0x63));
    // Five transfers from three calls: 0x61 twice, 0x62 twice and 0x63 once.
    EXPECT_EQ(driver->Written(kA).size(), 5u);
}

TEST_F(Manager, WriteAsyncDuringAnOutstandingWrite_ReturnsAfterItCompleted)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    const int32_t first = manager->WriteAsync(0, Frame(1).data(), 18, 1);
    // The device finishes the first write once the second is being made:
    // whether that is before or while WriteAsync waits, the first write's
    // completion is handled inside the call (nothing is pumped here), and
    // only then does the second go out.
    std::promise<void> writing;
    std::thread device([&] {
        writing.get_future().wait();
        driver->CompleteWrite(kA);
    });
    // The device thread is released before the call, because WriteAsync holds this thread until
    // the first write is done. Released afterwards, the device could not complete that write and
    // the call would time out.
    writing.set_value();
    const int32_t second = manager->WriteAsync(0, Frame(2).data(), 18, 2);
    device.join();
    EXPECT_EQ(second, first + 1);
    // Nothing was pumped by the test, so this report was delivered from within the second
    // WriteAsync. Callers must expect their stream to be called while they are inside a send.
    EXPECT_EQ(stream.Count(EKind::Written), 1u) << "the first write was done before the second started";
    EXPECT_EQ(driver->Written(kA).size(), 2u);
}

TEST_F(Manager, WriteAsyncBehindAWriteThatNeverCompletes_FailsWithCode8_LaterOnesAtOnce)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    manager->WriteAsync(0, Frame(1).data(), 18, 1);
    // The second write waits for the first, gives up with ETIMEDOUT and is not handed to the
    // driver. The first stays outstanding and still owes its completion.
    const XUSBException e = Caught([&] { manager->WriteAsync(0, Frame(2).data(), 18, 2); });
    EXPECT_EQ(e.Result().code, 8);
    EXPECT_EQ(e.Result().detail, static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(driver->Written(kA).size(), 1u);

    // While it stays pending, later sends fail without waiting again.
    const auto before = std::chrono::steady_clock::now();
    for (const bool sync : {false, true}) {
        const XUSBException again = Caught([&] {
            if (sync)
                manager->WriteSync(0, Frame(3).data(), 18);
            else
                manager->WriteAsync(0, Frame(3).data(), 18, 3);
        });
        EXPECT_EQ(again.Result().detail, static_cast<uint32_t>(ETIMEDOUT));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(CUSBMan::kWriteWaitMs))
        << "a later send waited for the stuck write again";

    // The backend ends the stuck write at its bound; sending works again.
    ASSERT_TRUE(driver->CompleteWrite(kA, ETIMEDOUT));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Written)[0].result.code, 8);
    EXPECT_EQ(stream.Of(EKind::Written)[0].result.detail, static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(stream.Of(EKind::Written)[0].tag, 1u);
    ASSERT_NO_THROW(manager->WriteAsync(0, Frame(4).data(), 18, 4));
    // Two frames in total: the one that was stuck and the one just sent. The refused sends left
    // nothing queued that could go out later.
    EXPECT_EQ(driver->Written(kA).size(), 2u);
}

TEST_F(Manager, WriteSync_ReturnsTheBytesAndItsCompletionIsReportedWithTag0)
{
    OpenA();
    EXPECT_EQ(manager->WriteSync(0, Frame(3, 22).data(), 22), 22);
    // The result was already returned to the caller, yet the stream hears of the completion too.
    // Tag 0 marks it, so callers of WriteAsync do well to use other tags if they need to tell the
    // two apart.
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Written)[0].tag, 0u);
}

TEST_F(Manager, WriteSyncDuringAnOutstandingWrite_FailsWithCode8)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    manager->WriteAsync(0, Frame(1).data(), 18, 1);
    // The earlier write is left uncompleted, so the pipe is still busy. The call fails and its
    // frame must not reach the driver.
    const XUSBException e = Caught([&] { manager->WriteSync(0, Frame(2).data(), 18); });
    EXPECT_EQ(e.Result().code, 8);
    EXPECT_EQ(driver->Written(kA).size(), 1u);
}

TEST_F(Manager, WriteSyncThatDoesNotFinish_FailsAndIsReportedLaterWithTag0)
{
    OpenA();
    driver->SetAutoCompleteWrites(false);
    // Here the frame does reach the driver and only its completion is missing. The failure
    // therefore does not mean that nothing was sent: the later report may still show success for
    // the same write.
    const XUSBException e = Caught([&] { manager->WriteSync(0, Frame(2).data(), 18); });
    EXPECT_EQ(e.Result().code, 8);
    EXPECT_EQ(e.Result().detail, static_cast<uint32_t>(ETIMEDOUT));
    ASSERT_TRUE(driver->CompleteWrite(kA));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Written) == 1; }));
    EXPECT_EQ(stream.Of(EKind::Written)[0].tag, 0u);
    EXPECT_EQ(stream.Of(EKind::Written)[0].length, 18);
}

TEST_F(Manager, WritesThatCannotGo_AreRefusedBeforeTheDriver)
{
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    // The device is assigned, but its port is not open. The same error number is used as for a
    // device that is gone.
    EXPECT_EQ(Caught([&] { manager->WriteAsync(0, Frame(1).data(), 18, 1); }).Result().detail,
              static_cast<uint32_t>(ENODEV)) << "not open";
    manager->OpenPort(0, &stream);
    // One byte over the limit. The port is open by now, so the size is the one reason left to
    // refuse the write.
    std::vector<uint8_t> huge(CUSBMan::kBufferSize + 1);
    EXPECT_EQ(Caught([&] { manager->WriteAsync(0, huge.data(), static_cast<uint32_t>(huge.size()), 1); })
                  .Result().detail,
              static_cast<uint32_t>(EMSGSIZE));
    EXPECT_EQ(Caught([&] { manager->WriteSync(0, huge.data(), static_cast<uint32_t>(huge.size())); }).Result().code,
              8);
    // Covers the three refused calls together: none of them got as far as the driver.
    EXPECT_TRUE(driver->Written(kA).empty());
}

// --- interrupt packets -------------------------------------------------------------------

TEST_F(Manager, InterruptPackets_AreReportedWhole)
{
    OpenA();
    driver->QueueInterrupts(kA, 3, 1, 5);
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Interrupt) == 3; }));
    const auto packets = stream.Of(EKind::Interrupt);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].result.code, 0);
        EXPECT_EQ(packets[i].length, 16);
        ASSERT_EQ(packets[i].data.size(), 16u);
        // The packets carry the numbers 1, 2 and 3 in their first byte, starting at the value
        // given to QueueInterrupts, so this checks their order as well as their content.
        EXPECT_EQ(packets[i].data[0], i + 1);
        EXPECT_EQ(packets[i].data[15], 0);
    }
}

TEST_F(Manager, DrainAtOpen_StopsAfter1024Packets)
{
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    // Queued before the port is opened, so the opening finds a backlog. It discards the first 1024
    // packets without reporting them, and the remaining 1500 - 1024 = 476 reach the stream.
    driver->QueueInterrupts(kA, 1500, 0);
    Open(kA, stream);
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Interrupt) == 1500 - 1024; }));
    // Packets are numbered from 0, so the first one reported is number 1024, whose low byte is 0.
    // This shows that the oldest packets were dropped and not the newest.
    EXPECT_EQ(stream.Of(EKind::Interrupt)[0].data[0], static_cast<uint8_t>(1024 & 0xFF));
    EXPECT_EQ(driver->QueuedInterrupts(kA), 0u);
}

TEST_F(Manager, InterruptFailure_IsReportedWithCode9AndNoData)
{
    OpenA();
    driver->SetInterruptError(kA, EIO);
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Interrupt) == 1; }));
    const auto report = stream.Of(EKind::Interrupt)[0];
    // Interrupt failures have a code of their own, 9, but arrive as the same kind of report as
    // packets. A stream must check the code before it looks at the data, which is empty here.
    EXPECT_EQ(report.result.code, 9);
    EXPECT_EQ(report.result.detail, static_cast<uint32_t>(EIO));
    EXPECT_EQ(report.length, 0);
    EXPECT_TRUE(report.data.empty());
}

TEST_F(Manager, InterruptPipeStoppedBeforeOpening_PortStillOpensAndHearsOfItOnce)
{
    Plug(kA);
    Start();
    manager->UpdateDeviceList();
    driver->SetInterruptError(kA, EIO);
    // The pipe already fails when the opening drains it. Frames do not depend on that pipe, so the
    // opening succeeds and the failure is passed on as a report.
    ASSERT_NO_THROW(Open(kA, stream));
    EXPECT_TRUE(manager->IsOpen(0));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Interrupt) == 1; }));
    // The pipe stays stopped; more events bring no more reports.
    driver->SetInterruptError(kA, EIO);
    driver->SetInterruptError(kA, EIO);
    // Twice more round the listener thread: once it has started a round
    // after those two, and then finished it, whatever they made it queue is
    // on the GUI thread's queue.
    for (int round = 0; round < 2; ++round) {
        // Read before the event is raised, so the wait ends on a read made after this point and
        // not on an earlier one.
        const int reads = driver->InterruptReads(kA);
        driver->SetInterruptError(kA, EIO);
        ASSERT_TRUE(PumpUntil([&] { return driver->InterruptReads(kA) > reads; }));
    }
    ASSERT_TRUE(NotificationsHandled());
    EXPECT_EQ(stream.Count(EKind::Interrupt), 1u);
    EXPECT_EQ(stream.Of(EKind::Interrupt)[0].result.code, 9);

    // Frames still flow, and the next opening of the port is not refused.
    ASSERT_TRUE(driver->CompleteRead(kA, Frame(0x47)));
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Read) == 1; }));
    manager->ClosePort(0);
    ASSERT_NO_THROW(Open(kA, stream));
    // The count goes from 1 to 2: the limit of one report starts afresh with each opening, so a
    // new user of the port learns that the pipe is stopped.
    ASSERT_TRUE(PumpUntil([&] { return stream.Count(EKind::Interrupt) == 2; })) << "once per opening";
}

TEST_F(Manager, DeviceWithoutEvents_RegistersNone)
{
    OpenA(Instrument(4)); // product ids 3, 4 and 5 report no interrupt events
    EXPECT_FALSE(driver->EventRegistered(kA));
    // Closing has to cope with an event that was never registered: it must not throw as it does
    // when unregistering fails.
    manager->ClosePort(0);
    EXPECT_EQ(driver->OpenHandles(kA), 0);
}

// --- shutdown ---------------------------------------------------------------------------

TEST_F(Manager, Shutdown_ClosesAPortLeftOpen)
{
    OpenA();
    // Destroys the manager with the port open and a read pending. No ClosePort call is needed
    // beforehand, as the shutdown releases the handle itself.
    manager.reset();
    EXPECT_EQ(driver->OpenHandles(kA), 0);
}
