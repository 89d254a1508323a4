// The Windows backend against a model of the instrument's kernel driver:
// real completion port, real events, the notifier's real window.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "app/setup/system_driver.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/codec/frame.h"
#include "usb/device_info.h"
#include "usb/device_query.h"
#include "usb/driver/driver_event.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "usb/driver/win32/kernel_interface.h"
#include "usb/driver/win32/win32_test_rig.h"

using namespace Brom::USB::Driver;
using LumoTest::CKernelDriverModel;

namespace {

class Win32Driver : public ::testing::Test {
protected:
    // Instruments outlive the model, which outlives the backend.
    std::vector<std::shared_ptr<Lumo::Emulator::CInstrument>> instruments;
    CKernelDriverModel model;
    std::shared_ptr<CWin32Driver> driver;
    LumoTest::CRecordingListener listener;
    /// The service bound to the devices Plug() plugs in.
    std::string service = CKernelDriverModel::kDriverName;

    void TearDown() override
    {
        if (driver)
            driver->SetListener(nullptr);
        driver.reset();
    }

    int Plug(const std::string& scenario = "normal", int interfaceClass = 0, const std::string& instance = "LQ7L0001")
    {
        instruments.push_back(LumoTest::MakeInstrument(scenario));
        return model.AddDevice(instruments.back(), interfaceClass, instance, service);
    }

    void Start()
    {
        int32_t error = 0;
        driver = CWin32Driver::Create(model.Api(), error);
        ASSERT_TRUE(driver) << ErrorText(error);
        driver->SetListener(&listener);
    }

    std::vector<std::string> List(int interfaceClass = 0)
    {
        std::vector<std::string> paths;
        int32_t error = 0;
        EXPECT_TRUE(driver->Enumerate(interfaceClass, paths, error)) << ErrorText(error);
        return paths;
    }

    // The port of the first device of class 0, joined to the completion port.
    Handle OpenPort(uint32_t key = 0x105)
    {
        const auto paths = List();
        if (paths.empty()) {
            ADD_FAILURE() << "no device listed";
            return kInvalidHandle;
        }
        const SOpenResult opened = driver->Open(paths.front(), true);
        EXPECT_EQ(opened.status, EOpenStatus::Ok) << ErrorText(opened.error);
        EXPECT_EQ(driver->Associate(opened.handle, key), 0);
        return opened.handle;
    }

    SCompletion Next()
    {
        SCompletion c;
        EXPECT_TRUE(LumoTest::WaitCompletion(*driver, c)) << "no completion";
        return c;
    }

    // Sends a version query and takes the reply frame into `buffer`.
    void ExchangeVersionQuery(Handle port, std::vector<uint8_t>& buffer, SCompletion& read, SCompletion& write)
    {
        buffer.assign(49152, 0);
        ASSERT_EQ(driver->SubmitRead(port, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
        const auto query = LumoTest::VersionQueryFrame();
        ASSERT_EQ(driver->SubmitWrite(port, query.data(), static_cast<uint32_t>(query.size())), 0);
        for (int i = 0; i < 2; ++i) {
            const SCompletion c = Next();
            (c.transfer == ETransfer::Read ? read : write) = c;
        }
    }
};

// What the backend does the same over the instrument's kernel driver and
// over WinUSB: each case runs once with each bound service.
class Win32DriverEitherService : public Win32Driver, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { service = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BoundService, Win32DriverEitherService,
                         ::testing::Values(CKernelDriverModel::kDriverName, CKernelDriverModel::kWinUsb),
                         [](const auto& info) { return std::string(info.param); });

/// Takes the backend's completions on a thread of its own, as the
/// transport's completion thread does (WinUSB's interrupt packets arrive
/// through the completion port too).
class CCompletionPump {
public:
    explicit CCompletionPump(CWin32Driver& driver) : m_driver(driver), m_thread([this] { Run(); }) {}
    ~CCompletionPump()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_driver.WakeCompletion();
        m_thread.join();
    }

private:
    void Run()
    {
        for (;;) {
            SCompletion c;
            int32_t error = 0;
            if (!m_driver.WaitCompletion(c, error))
                return;
            std::lock_guard lock(m_mutex);
            if (c.wake && m_stop)
                return;
        }
    }

    CWin32Driver& m_driver;
    std::mutex m_mutex;
    bool m_stop = false;
    std::thread m_thread;
};

// --- listing ------------------------------------------------------------------

TEST_F(Win32Driver, ListsEachInterfaceClassWithItsPathsAndLocations)
{
    Plug("normal", 0, "LQ7L0001");
    // A longer path than the first: the detail buffer has to grow for it.
    Plug("normal", 0, "LQ7L-WITH-A-MUCH-LONGER-INSTANCE-NAME-0002");
    Plug("normal", 3, "DZ01");
    Start();

    const auto generic = List(0);
    ASSERT_EQ(generic.size(), 2u);
    EXPECT_EQ(generic[0], model.DevicePath(0) + "|1");
    EXPECT_EQ(generic[1], model.DevicePath(1) + "|1");
    EXPECT_EQ(driver->Location(generic[0]), "1-1");
    EXPECT_EQ(driver->Location(generic[1]), "1-2");
    EXPECT_TRUE(List(1).empty());
    EXPECT_TRUE(List(2).empty());
    const auto dozoz = List(3);
    ASSERT_EQ(dozoz.size(), 1u);
    EXPECT_NE(dozoz[0].find("{4958e289-1165-45f0-b079-775b87368e2d}"), std::string::npos) << dozoz[0];

    std::vector<std::string> paths;
    int32_t error = 0;
    EXPECT_FALSE(driver->Enumerate(4, paths, error));
    EXPECT_EQ(error, EINVAL);
    model.FailNext(CKernelDriverModel::ECall::GetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(driver->Enumerate(0, paths, error));
    EXPECT_EQ(error, ENOMEM);
}

// Windows keeps an interface's path when its device comes back; the
// backend's path must change, or a reboot between two scans goes unseen.
TEST_F(Win32Driver, ADeviceThatLeftAndCameBackGetsANewPath)
{
    Plug();
    Start();
    const auto before = List();
    ASSERT_EQ(before.size(), 1u);
    const std::string devicePath = model.DevicePath(0);

    // Gone and back between two listings: only the removal message tells.
    HandsOn(*instruments[0]).Unplug();
    HandsOn(*instruments[0]).Plug();
    ASSERT_TRUE(listener.WaitDeviceChanges(2));
    EXPECT_EQ(model.DevicePath(0), devicePath);
    const auto after = List();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], devicePath + "|2");
    const SOpenResult stale = driver->Open(before[0], false);
    EXPECT_EQ(stale.status, EOpenStatus::Failed);
    EXPECT_EQ(stale.error, ENODEV);

    // Missing from one listing: its next appearance is a new arrival too.
    driver->SetListener(nullptr);
    HandsOn(*instruments[0]).Unplug();
    EXPECT_TRUE(List().empty());
    HandsOn(*instruments[0]).Plug();
    const auto again = List();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], devicePath + "|3");
    // Listed twice while it stays: the same path.
    EXPECT_EQ(List(), again);
}

// --- opening --------------------------------------------------------------------

TEST_P(Win32DriverEitherService, OpensExclusivelyAndTellsAHeldDeviceFromAMissingOne)
{
    Plug();
    Plug("busy", 2, "PB01");
    Start();
    const std::string path = List().front();

    const SOpenResult query = driver->Open(path, false);
    ASSERT_EQ(query.status, EOpenStatus::Ok);
    EXPECT_EQ(model.OpenHandles(), 1u);
    // A second opener meets the first one's exclusive hold.
    const SOpenResult second = driver->Open(path, true);
    EXPECT_EQ(second.status, EOpenStatus::HeldByOther);
    EXPECT_EQ(second.error, EACCES);
    EXPECT_EQ(driver->Close(query.handle), 0);
    EXPECT_EQ(driver->Close(query.handle), EBADF);
    EXPECT_EQ(model.OpenHandles(), 0u);

    const SOpenResult port = driver->Open(path, true);
    ASSERT_EQ(port.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->Close(port.handle), 0);

    // Another program holds the Patchbox's interface.
    const auto patchbox = List(2);
    ASSERT_EQ(patchbox.size(), 1u);
    EXPECT_EQ(driver->Open(patchbox[0], true).status, EOpenStatus::HeldByOther);

    struct SCase {
        std::string path;
        DWORD failure;
        EOpenStatus status;
        int32_t error;
    };
    const SCase cases[] = {
        {"no such path", 0, EOpenStatus::Failed, ENOENT},
        {model.DevicePath(0), 0, EOpenStatus::Failed, ENOENT}, // no arrival number
        {path, ERROR_FILE_NOT_FOUND, EOpenStatus::Failed, ENOENT},
        {path, ERROR_SHARING_VIOLATION, EOpenStatus::HeldByOther, EBUSY},
        {path, ERROR_GEN_FAILURE, EOpenStatus::Failed, EPIPE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path + " / " + std::to_string(c.failure));
        if (c.failure != 0)
            model.FailNext(CKernelDriverModel::ECall::CreateFile, c.failure);
        const SOpenResult r = driver->Open(c.path, true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(model.OpenHandles(), 0u);
}

// --- identity and control transfers ------------------------------------------------

TEST_P(Win32DriverEitherService, TheTransportsQueryReadsTheInstrumentThroughTheControlCodes)
{
    Plug();
    Start();
    Brom::USB::CUSBDeviceInfo info(0);
    int32_t error = 0;
    ASSERT_EQ(Brom::USB::QueryDevice(*driver, List().front(), 0, info, error), Brom::USB::EQueryResult::Queried);
    EXPECT_EQ(info.productId, 12);
    EXPECT_EQ(info.firmwareKind, 0);
    EXPECT_EQ(info.osVersion, instruments[0]->Scenario().osVersion);
    EXPECT_EQ(info.maxMessageSize, instruments[0]->MaxMessageSize());
    EXPECT_NE(info.serialNumber, "(unknown)");
    EXPECT_NE(info.productName, "Tessel Generic USB Driver");
    EXPECT_EQ(info.location, "1-1");
    EXPECT_EQ(model.OpenHandles(), 0u);

    const SOpenResult opened = driver->Open(List().front(), false);
    ASSERT_EQ(opened.status, EOpenStatus::Ok);
    std::string name;
    EXPECT_EQ(driver->DriverName(opened.handle, name), 0);
    EXPECT_EQ(name, GetParam()); // the driver's answer, or WinUSB's service
    // The device descriptor, asked for more than it has: 18 bytes come back.
    uint8_t data[64] = {};
    EXPECT_EQ(driver->Control(opened.handle, {0x80, 6, 0x0100, 0, 64}, data, error), 18);
    EXPECT_EQ(data[0], 18);
    EXPECT_EQ(data[10] | (data[11] << 8), 12);
    // A request the device does not know stalls.
    EXPECT_EQ(driver->Control(opened.handle, {0xC0, 0x7F, 0, 0, 2}, data, error), -1);
    EXPECT_EQ(error, EPIPE);
    driver->Close(opened.handle);
}

TEST_P(Win32DriverEitherService, AStalledRequestForTheLargestMessageLeavesTheQueryToItsDefault)
{
    Plug("max-message-stall");
    Start();
    Brom::USB::CUSBDeviceInfo info(0);
    int32_t error = 0;
    ASSERT_EQ(Brom::USB::QueryDevice(*driver, List().front(), 0, info, error), Brom::USB::EQueryResult::Queried);
    EXPECT_EQ(info.maxMessageSize, 0u);
    EXPECT_EQ(info.productId, 12); // the rest still answered
}

// --- bulk transfers --------------------------------------------------------------

TEST_P(Win32DriverEitherService, AWriteAndItsReplyCompleteOnTheCompletionPortWithTheHandlesKey)
{
    Plug();
    Start();
    const Handle port = OpenPort(0x2A07);
    std::vector<uint8_t> buffer;
    SCompletion read, write;
    ExchangeVersionQuery(port, buffer, read, write);

    EXPECT_EQ(write.key, 0x2A07u);
    EXPECT_EQ(write.error, 0);
    EXPECT_EQ(write.bytes, 18u);
    EXPECT_EQ(read.key, 0x2A07u);
    EXPECT_EQ(read.error, 0);
    Lumo::Emulator::SFrame frame;
    ASSERT_EQ(Lumo::Emulator::ParseFrame({buffer.data(), read.bytes}, frame), Lumo::Emulator::EFrameCheck::Ok);
    EXPECT_EQ(frame.protocol, 7u);

    // One read at a time; the next may start once the last has completed.
    uint8_t other[64];
    const size_t idle = model.PendingReads(); // WinUSB's interrupt read
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    EXPECT_EQ(driver->SubmitRead(port, other, sizeof other), EBUSY);
    EXPECT_EQ(model.PendingReads(), idle + 1);
    EXPECT_EQ(driver->Close(port), 0);
    EXPECT_EQ(Next().error, ECANCELED);
}

TEST_F(Win32Driver, TransfersNeedAPortHandleJoinedToTheCompletionPort)
{
    Plug();
    Start();
    const std::string path = List().front();
    uint8_t buffer[64];
    const SOpenResult query = driver->Open(path, false);
    ASSERT_EQ(query.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->Associate(query.handle, 1), EINVAL);
    EXPECT_EQ(driver->SubmitRead(query.handle, buffer, sizeof buffer), EINVAL);
    driver->Close(query.handle);

    const SOpenResult port = driver->Open(path, true);
    ASSERT_EQ(port.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->SubmitWrite(port.handle, buffer, 18), EINVAL); // not joined yet
    model.FailNext(CKernelDriverModel::ECall::Associate, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(driver->Associate(port.handle, 1), EINVAL);
    EXPECT_EQ(driver->Associate(port.handle, 1), 0);
    EXPECT_EQ(driver->SubmitRead(77, buffer, sizeof buffer), EBADF);
    driver->Close(port.handle);
}

// A start the driver refuses leaves nothing out: no completion, no busy pipe.
TEST_P(Win32DriverEitherService, ARefusedStartIsReportedAndLeavesThePipeFree)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    const size_t idle = model.PendingReads(); // WinUSB's interrupt read
    std::vector<uint8_t> buffer(49152);
    struct SCase {
        CKernelDriverModel::ECall call;
        DWORD failure;
        int32_t error;
    };
    const SCase cases[] = {
        {CKernelDriverModel::ECall::ReadFile, ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {CKernelDriverModel::ECall::ReadFile, ERROR_INVALID_PARAMETER, EINVAL},
        {CKernelDriverModel::ECall::WriteFile, ERROR_DEVICE_NOT_CONNECTED, ENODEV},
        {CKernelDriverModel::ECall::WriteFile, ERROR_SEM_TIMEOUT, ETIMEDOUT},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.failure);
        model.FailNext(c.call, c.failure);
        const bool reading = c.call == CKernelDriverModel::ECall::ReadFile;
        const int32_t r = reading ? driver->SubmitRead(port, buffer.data(), 49152)
                                  : driver->SubmitWrite(port, buffer.data(), 18);
        EXPECT_EQ(r, c.error);
    }
    EXPECT_EQ(model.PendingReads(), idle);
    SCompletion read, write;
    ExchangeVersionQuery(port, buffer, read, write);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(write.error, 0);
    driver->Close(port);
}

TEST_P(Win32DriverEitherService, CancelEndsTheOutstandingReadAndAWakeUpIsNoTransfer)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    const size_t idle = model.PendingReads(); // WinUSB's interrupt read
    std::vector<uint8_t> buffer(49152);
    EXPECT_EQ(driver->Cancel(port), 0); // nothing out
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    EXPECT_EQ(driver->Cancel(port), 0);
    const SCompletion cancelled = Next();
    EXPECT_EQ(cancelled.transfer, ETransfer::Read);
    EXPECT_EQ(cancelled.error, ECANCELED);
    EXPECT_EQ(cancelled.bytes, 0u);
    EXPECT_EQ(model.PendingReads(), idle); // the bulk read only

    driver->WakeCompletion();
    SCompletion wake;
    int32_t error = 0;
    ASSERT_TRUE(driver->WaitCompletion(wake, error));
    EXPECT_TRUE(wake.wake);
    driver->Close(port);
}

// The device NAKs every bulk OUT transfer: neither driver gives up on its
// own, so the backend does, after kWriteTimeoutMs, with ETIMEDOUT; the pipe
// then takes the next write. A write cancelled before its bound is cancelled.
TEST_P(Win32DriverEitherService, AWriteTheDeviceNaksEndsTimedOutAtItsBound)
{
    Plug("nak-out,n=1");
    Start();
    const Handle port = OpenPort();
    const auto query = LumoTest::VersionQueryFrame();
    const auto size = static_cast<uint32_t>(query.size());

    ASSERT_EQ(driver->SubmitWrite(port, query.data(), size), 0);
    EXPECT_EQ(driver->SubmitWrite(port, query.data(), size), EBUSY) << "one write at a time";
    EXPECT_EQ(model.PendingWrites(), 1u);
    ASSERT_EQ(driver->Cancel(port), 0);
    SCompletion c = Next();
    EXPECT_EQ(c.transfer, ETransfer::Write);
    EXPECT_EQ(c.error, ECANCELED);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->SubmitWrite(port, query.data(), size), 0);
    SCompletion timedOut;
    ASSERT_TRUE(LumoTest::WaitCompletion(*driver, timedOut, std::chrono::seconds(kWriteTimeoutMs / 1000 + 20)))
        << "the write never ended";
    EXPECT_EQ(timedOut.transfer, ETransfer::Write);
    EXPECT_EQ(timedOut.error, ETIMEDOUT);
    EXPECT_EQ(timedOut.bytes, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWriteTimeoutMs));
    EXPECT_EQ(model.PendingWrites(), 0u);

    // The pipe is free: the next write starts (and is refused in turn).
    ASSERT_EQ(driver->SubmitWrite(port, query.data(), size), 0);
    EXPECT_EQ(driver->Close(port), 0);
    EXPECT_EQ(Next().error, ECANCELED);
}

// The device halts its bulk IN pipe before a reply; the reply waits in the
// device until the host clears the halt.
TEST_P(Win32DriverEitherService, AStalledReadFailsAndClearingTheHaltLetsTheReplyThrough)
{
    Plug("stall-in,n=1");
    Start();
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer;
    SCompletion read, write;
    ExchangeVersionQuery(port, buffer, read, write);
    EXPECT_EQ(write.error, 0);
    EXPECT_EQ(read.error, EPIPE);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_FALSE(IsDeviceGone(read.error));

    ASSERT_EQ(driver->ClearHalt(port, ETransfer::Read), 0);
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    EXPECT_EQ(driver->ClearHalt(port, ETransfer::Read), EBUSY); // not under a read
    const SCompletion reply = Next();
    EXPECT_EQ(reply.error, 0);
    Lumo::Emulator::SFrame frame;
    EXPECT_EQ(Lumo::Emulator::ParseFrame({buffer.data(), reply.bytes}, frame), Lumo::Emulator::EFrameCheck::Ok);
    driver->Close(port);
}

TEST_P(Win32DriverEitherService, UnpluggedDuringARead_TheReadEndsAsGoneAndSoDoesEverythingAfter)
{
    Plug();
    Start();
    const std::string path = List().front();
    const Handle port = OpenPort();
    CDriverEvent event;
    ASSERT_EQ(driver->RegisterEvent(port, &event), 0);
    std::vector<uint8_t> buffer(49152);
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);

    HandsOn(*instruments[0]).Unplug();
    const SCompletion gone = Next();
    EXPECT_EQ(gone.transfer, ETransfer::Read);
    EXPECT_EQ(gone.error, ENODEV);
    EXPECT_TRUE(IsDeviceGone(gone.error));
    EXPECT_TRUE(listener.WaitDeviceChanges(1));
    // WinUSB's interrupt read ends through the completion port too.
    std::optional<CCompletionPump> pump;
    if (service == CKernelDriverModel::kWinUsb)
        pump.emplace(*driver);

    EXPECT_EQ(driver->SubmitWrite(port, buffer.data(), 18), ENODEV);
    EXPECT_EQ(driver->SubmitRead(port, buffer.data(), 49152), ENODEV);
    // The interrupt pipe died with it: its event was set, the queue says so.
    CDriverEvent* events[] = {&event};
    int32_t error = 0;
    EXPECT_EQ(CDriverEvent::WaitAny(events, 10000, error), 0);
    uint8_t packet[16];
    EXPECT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), -1);
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(driver->UnregisterEvent(port, &event), 0);
    EXPECT_EQ(driver->Close(port), 0);
    EXPECT_EQ(model.OpenHandles(), 0u);

    EXPECT_TRUE(List().empty());
    HandsOn(*instruments[0]).Plug();
    const auto back = List();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0], path);
    EXPECT_EQ(driver->Open(back[0], true).status, EOpenStatus::Ok);
}

// --- interrupt packets ------------------------------------------------------------

// The 64-bit driver takes the event's handle in 4 bytes from a native
// process and in 8 (zero-extended) from a 32-bit one under WOW64; it
// refuses any other length.
TEST_F(Win32Driver, InterruptPacketsArriveThroughTheRegisteredEventInEitherRegistrationForm)
{
    for (const bool wow64 : {false, true}) {
        SCOPED_TRACE(wow64 ? "WOW64" : "native");
        driver.reset();
        instruments.clear();
        Plug();
        model.SetWow64(wow64);
        Start();
        EXPECT_EQ(driver->WideEventRegistration(), wow64);
        const Handle port = OpenPort();
        CDriverEvent event;
        ASSERT_EQ(driver->RegisterEvent(port, &event), 0);
        EXPECT_EQ(model.LastRegistrationSize(), wow64 ? 8u : 4u);

        const uint8_t sent[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5A};
        HandsOn(*instruments.back()).SendInterruptPacket(sent);
        HandsOn(*instruments.back()).SendInterruptPacket(sent);
        CDriverEvent* events[] = {&event};
        int32_t error = 0;
        ASSERT_EQ(CDriverEvent::WaitAny(events, 10000, error), 0);
        uint8_t packet[16] = {};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), 16);
            EXPECT_EQ(std::memcmp(packet, sent, 16), 0);
        }
        EXPECT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), 0); // queue empty

        EXPECT_EQ(driver->UnregisterEvent(port, &event), 0);
        EXPECT_EQ(driver->UnregisterEvent(port, &event), EINVAL); // no longer registered
        EXPECT_EQ(driver->RegisterEvent(port, nullptr), EINVAL);
        driver->Close(port);
    }
}

TEST_F(Win32Driver, PacketsQueuedBeforeTheRegistrationSetTheEventAtOnce)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    const uint8_t sent[16] = {7};
    HandsOn(*instruments[0]).SendInterruptPacket(sent);
    int32_t error = 0;
    uint8_t packet[16];
    // Queued with nobody to tell.
    for (int i = 0; i < 1000 && model.QueuedInterruptPackets() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(model.QueuedInterruptPackets(), 1u);
    CDriverEvent event;
    ASSERT_EQ(driver->RegisterEvent(port, &event), 0);
    CDriverEvent* events[] = {&event};
    EXPECT_EQ(CDriverEvent::WaitAny(events, 10000, error), 0);
    EXPECT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), 16);
    model.FailNext(CKernelDriverModel::ECall::DeviceIoControl, ERROR_GEN_FAILURE);
    EXPECT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), -1);
    EXPECT_EQ(error, EPIPE);
    driver->Close(port);
}

// --- WinUSB --------------------------------------------------------------------------

// WinUSB answers none of the driver's own questions: the driver's name is the
// bound service, string indices and the interface number come from the
// descriptors, and the OUT pipe is told to end a transfer that fills its
// last packet with a zero-length packet.
TEST_F(Win32Driver, AWinUsbInstrumentIsAnsweredFromItsServiceAndDescriptors)
{
    service = CKernelDriverModel::kWinUsb;
    Plug();
    Start();
    const std::string path = List().front();
    const SOpenResult query = driver->Open(path, false);
    ASSERT_EQ(query.status, EOpenStatus::Ok);
    std::string name;
    EXPECT_EQ(driver->DriverName(query.handle, name), 0);
    EXPECT_EQ(name, "WinUSB");
    const auto device = instruments[0]->DeviceDescriptor();
    const auto config = instruments[0]->ConfigurationDescriptor();
    struct SCase {
        EStringIndex which;
        uint8_t expected;
    };
    for (const SCase& c : {SCase{EStringIndex::Manufacturer, device[14]}, SCase{EStringIndex::Product, device[15]},
                           SCase{EStringIndex::Serial, device[16]}, SCase{EStringIndex::Interface, config[9 + 8]}}) {
        uint8_t index = 0xEE;
        EXPECT_EQ(driver->StringIndex(query.handle, c.which, index), 0);
        EXPECT_EQ(index, c.expected) << static_cast<int>(c.which);
    }
    uint16_t number = 0xFFFF;
    EXPECT_EQ(driver->InterfaceNumber(query.handle, number), 0);
    EXPECT_EQ(number, config[9 + 2]);
    EXPECT_FALSE(model.ShortPacketTerminate(0)); // a query writes nothing
    EXPECT_EQ(driver->Close(query.handle), 0);

    const Handle port = OpenPort();
    EXPECT_TRUE(model.ShortPacketTerminate(0));
    EXPECT_EQ(driver->Close(port), 0);
    EXPECT_EQ(model.OpenHandles(), 0u);
}

// WinUSB lets one program have the device: a refusal at WinUsb_Initialize
// is another program holding it; any other failure leaves no handle open.
TEST_F(Win32Driver, AWinUsbInitializeThatIsRefusedClosesTheFileAndSaysWhy)
{
    service = CKernelDriverModel::kWinUsb;
    Plug();
    Start();
    const std::string path = List().front();
    struct SCase {
        DWORD failure;
        EOpenStatus status;
        int32_t error;
    };
    for (const SCase& c : {SCase{ERROR_ACCESS_DENIED, EOpenStatus::HeldByOther, EACCES},
                           SCase{ERROR_GEN_FAILURE, EOpenStatus::Failed, EPIPE},
                           SCase{ERROR_DEVICE_NOT_CONNECTED, EOpenStatus::Failed, ENODEV}}) {
        SCOPED_TRACE(c.failure);
        model.FailNext(CKernelDriverModel::ECall::WinUsbInitialize, c.failure);
        const SOpenResult r = driver->Open(path, true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(model.OpenHandles(), 0u);
    }
    EXPECT_EQ(driver->Open(path, true).status, EOpenStatus::Ok);
}

// WinUSB keeps no interrupt packets: the backend keeps a read of the
// interrupt pipe out from the port's association on, and a cancel of the
// bulk transfers leaves it running.
TEST_F(Win32Driver, WinUsbsInterruptPipeIsReadIntoTheQueueAndOutlivesABulkCancel)
{
    service = CKernelDriverModel::kWinUsb;
    Plug();
    Start();
    const Handle port = OpenPort();
    CCompletionPump pump(*driver);
    CDriverEvent event;
    ASSERT_EQ(driver->RegisterEvent(port, &event), 0);
    const uint8_t sent[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5A};
    CDriverEvent* events[] = {&event};
    int32_t error = 0;
    uint8_t packet[16] = {};
    std::vector<uint8_t> buffer(49152);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HandsOn(*instruments[0]).SendInterruptPacket(sent);
        HandsOn(*instruments[0]).SendInterruptPacket(sent);
        for (int i = 0; i < 2; ++i) {
            int32_t n = 0;
            for (int wait = 0; wait < 100 && (n = driver->ReadInterruptPacket(port, packet, sizeof packet, error)) == 0;
                 ++wait)
                CDriverEvent::WaitAny(events, 100, error);
            ASSERT_EQ(n, 16);
            EXPECT_EQ(std::memcmp(packet, sent, 16), 0);
        }
        EXPECT_EQ(driver->ReadInterruptPacket(port, packet, sizeof packet, error), 0);
        // A bulk read started and cancelled: the interrupt pipe goes on.
        ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
        ASSERT_EQ(driver->Cancel(port), 0);
    }
    EXPECT_EQ(driver->UnregisterEvent(port, &event), 0);
    EXPECT_EQ(driver->UnregisterEvent(port, &event), EINVAL);
    EXPECT_EQ(driver->Close(port), 0);
}

// --- teardown ------------------------------------------------------------------------

// A driver slow to finish a cancelled request may write into its OVERLAPPED
// and buffer until it does: Close returns only after that, and the
// completion still comes out of the port afterwards.
TEST_P(Win32DriverEitherService, CloseWaitsForACancelledReadThatFinishesLate)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(49152);
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    model.DelayCancellation(300);
    EXPECT_EQ(driver->Close(port), 0);
    EXPECT_EQ(model.PendingReads(), 0u); // the model has finished with it
    EXPECT_EQ(model.OpenHandles(), 0u);
    const SCompletion c = Next();
    EXPECT_EQ(c.transfer, ETransfer::Read);
    EXPECT_EQ(c.error, ECANCELED);
}

// The destructor waits the same way for a handle left open.
TEST_P(Win32DriverEitherService, TheDestructorWaitsForACancelledReadThatFinishesLate)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(49152);
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    model.DelayCancellation(300);
    driver->SetListener(nullptr);
    driver.reset();
    EXPECT_EQ(model.PendingReads(), 0u);
    EXPECT_EQ(model.OpenHandles(), 0u);
}

// A cancel that never finishes: Close gives up after its bound with
// ETIMEDOUT, closes the handle (the device can be opened again) and keeps
// the request's memory for good; the destructor does not wait for it again.
TEST_P(Win32DriverEitherService, CloseGivesUpOnACancelThatNeverFinishes)
{
    Plug();
    Start();
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(49152);
    ASSERT_EQ(driver->SubmitRead(port, buffer.data(), 49152), 0);
    model.DelayCancellation(-1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(driver->Close(port), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(CWin32Driver::kCloseBoundMs - 100));
    EXPECT_EQ(model.OpenHandles(), 0u);
    EXPECT_GE(model.PendingReads(), 1u); // still the model's
    model.DelayCancellation(0);
    const SOpenResult again = driver->Open(List().front(), true);
    EXPECT_EQ(again.status, EOpenStatus::Ok);
    EXPECT_EQ(driver->Close(again.handle), 0);
}

// --- instruments Windows sees but no driver of ours serves ------------------------------

TEST_F(Win32Driver, UnservedInstrumentsAreThoseNoInterfaceClassListsWithTheirService)
{
    Plug("normal", 0, "LQ7L0001");                                                  // the driver's
    service = CKernelDriverModel::kWinUsb;
    Plug("normal", 0, "LQ7L0002");                                                  // WinUSB
    service = "";
    Plug("normal", CKernelDriverModel::kNoInterfaceClass, "LQ7L0003");             // no driver
    service = "usbccgp";
    Plug("normal", CKernelDriverModel::kNoInterfaceClass, "LQ7L0004");             // another driver
    service = "";
    Plug("normal", 0, "LQ7L0005");                                                  // service unreadable
    Start();

    const auto listed = List(0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], model.DevicePath(0) + "|1");
    EXPECT_EQ(listed[1], model.DevicePath(1) + "|1");

    std::vector<CWin32Driver::SUnserved> unserved;
    int32_t error = 0;
    ASSERT_TRUE(driver->UnservedInstruments(unserved, error)) << ErrorText(error);
    ASSERT_EQ(unserved.size(), 3u);
    EXPECT_EQ(unserved[0].devicePath, model.DevicePath(4));
    EXPECT_EQ(unserved[0].service, "");
    EXPECT_EQ(unserved[1].devicePath, model.UsbDevicePath(2));
    EXPECT_EQ(unserved[1].service, "");
    EXPECT_EQ(unserved[2].devicePath, model.UsbDevicePath(3));
    EXPECT_EQ(unserved[2].service, "usbccgp");

    // Unplugged, they are gone from the answer; a listing that fails says so.
    for (size_t n = 2; n < instruments.size(); ++n)
        HandsOn(*instruments[n]).Unplug();
    ASSERT_TRUE(driver->UnservedInstruments(unserved, error));
    EXPECT_TRUE(unserved.empty());
    model.FailNext(CKernelDriverModel::ECall::GetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(driver->UnservedInstruments(unserved, error));
    EXPECT_EQ(error, ENOMEM);
}

// The program's question over the backend: one line for each instrument
// without our driver, saying where Windows lists it and what is bound.
TEST_F(Win32Driver, InstrumentsWithoutDriverAreNamedWithWhatIsBoundToThem)
{
    Plug("normal", 0, "LQ7L0001");
    Start();
    EXPECT_TRUE(InstrumentsWithoutDriver(*driver).empty());
    service = "";
    Plug("normal", CKernelDriverModel::kNoInterfaceClass, "LQ7L0002");
    service = "usbccgp";
    Plug("normal", CKernelDriverModel::kNoInterfaceClass, "LQ7L0003");
    EXPECT_EQ(InstrumentsWithoutDriver(*driver),
              (std::vector<std::string>{model.UsbDevicePath(1) + " (no driver)",
                                        model.UsbDevicePath(2) + " (driver usbccgp)"}));
    // Another backend cannot tell.
    CEmulatedDriver emulated;
    emulated.AddDevice(instruments[1]);
    EXPECT_TRUE(InstrumentsWithoutDriver(emulated).empty());
}

// --- notifications ----------------------------------------------------------------

TEST_F(Win32Driver, PowerBroadcastsReachTheListenerAndOthersDoNot)
{
    Start();
    EXPECT_EQ(model.NotificationRegistrations(), 4u);
    const HWND window = driver->NotifierWindow();
    ASSERT_NE(window, nullptr);
    PostMessageA(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
    PostMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    PostMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ASSERT_TRUE(listener.WaitPowerEvents(2));
    EXPECT_EQ(listener.PowerEvents(),
              (std::vector<EPowerEvent>{EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic}));

    // The system's broadcast that the device tree changed.
    const int before = listener.DeviceChanges();
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_EQ(listener.DeviceChanges(), before + 1);

    driver->SetListener(nullptr);
    driver.reset();
    EXPECT_EQ(model.NotificationRegistrations(), 0u);
}

TEST_F(Win32Driver, ArrivalAndRemovalOfARegisteredClassAreHeard)
{
    Start();
    Plug("normal", 2, "PB07"); // plugged in while the backend runs
    ASSERT_TRUE(listener.WaitDeviceChanges(1));
    EXPECT_EQ(List(2).size(), 1u);
    HandsOn(*instruments[0]).Unplug();
    ASSERT_TRUE(listener.WaitDeviceChanges(2));
    EXPECT_TRUE(List(2).empty());
}

} // namespace

namespace {

// The system's own functions: where no instrument driver is installed, the
// backend starts, lists nothing and its completion port works.
TEST(Win32DriverOnTheSystem, StartsAndListsNothingWithoutTheInstrumentsDriver)
{
    int32_t error = 0;
    const auto driver = CWin32Driver::Create(SystemWin32Api(), error);
    ASSERT_TRUE(driver) << ErrorText(error);
    EXPECT_NE(driver->NotifierWindow(), nullptr);
    EXPECT_FALSE(driver->WideEventRegistration()); // a 64-bit program
    for (int interfaceClass = 0; interfaceClass < kInterfaceClassCount; ++interfaceClass) {
        std::vector<std::string> paths{"left over"};
        EXPECT_TRUE(driver->Enumerate(interfaceClass, paths, error)) << ErrorText(error);
        EXPECT_TRUE(paths.empty());
    }
    driver->WakeCompletion();
    SCompletion wake;
    ASSERT_TRUE(driver->WaitCompletion(wake, error));
    EXPECT_TRUE(wake.wake);
    EXPECT_EQ(driver->Open("\\\\?\\usb#vid_2b5f&pid_000c#none#{86289eb8-0641-44b6-871b-f7be9e51fe95}|1", true).status,
              EOpenStatus::Failed);
}

} // namespace
