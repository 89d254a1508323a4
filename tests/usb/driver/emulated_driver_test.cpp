// The emulated driver backend on real threads, through IDriver: listing,
// opening, transfers and their completions on the completion thread,
// cancellation, interrupt packets with their event, device-change and power
// callbacks, and the --emulate installer.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "emulator/device/instrument_inspection.h"
#include "emulator/conversation.h"
#include "emulator/raw_frame.h"
#include "emulator/test_image.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "usb/device_query.h"

using namespace Brom::USB::Driver;
using namespace LumoTest;
using namespace std::chrono_literals;
using Lumo::Emulator::CInstrument;

namespace {

constexpr auto kBound = 10s; // guards against a hang only

// Builds an instrument from a scenario text. A text that does not parse marks the test as failed
// but does not stop it; an instrument is still returned.
std::shared_ptr<CInstrument> MakeInstrument(const std::string& text = "normal,speed=fast")
{
    Lumo::Emulator::SScenario s;
    std::string error;
    EXPECT_TRUE(Lumo::Emulator::ParseScenario(text, s, error)) << error;
    return std::make_shared<CInstrument>(s);
}

// Runs WaitCompletion on its own thread, as the transport's completion
// thread does, and keeps what arrives.
class CCompletionThread {
public:
    explicit CCompletionThread(IDriver& driver) : m_driver(driver)
    {
        m_thread = std::thread([this] { Run(); });
    }
    // The thread is normally blocked in WaitCompletion, so it has to be woken before the join. The
    // driver must outlive this object, hence tests declare it after the driver.
    ~CCompletionThread()
    {
        m_driver.WakeCompletion();
        m_thread.join();
    }
    // Waits until `count` completions arrived; returns them.
    std::vector<SCompletion> WaitFor(size_t count, std::chrono::milliseconds bound = kBound)
    {
        // `count` is the total since construction, not since the last call, so a second transfer
        // is awaited with 2. When the bound runs out the list is returned as it is, so callers
        // check its size first.
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, bound, [&] { return m_seen.size() >= count; });
        return m_seen;
    }
    std::thread::id Id() const { return m_thread.get_id(); }
    bool AllOnThisThread() const { return m_allOnThread; }

private:
    void Run()
    {
        for (;;) {
            SCompletion c;
            int32_t error = 0;
            // Both a failed wait and a wake-up end the loop; a wake-up is not stored and so does
            // not count as a completion.
            if (!m_driver.WaitCompletion(c, error) || c.wake)
                return;
            // The lock is taken only after the blocking wait. Held across it, WaitFor could not
            // look at the list until the next completion.
            std::lock_guard lock(m_mutex);
            m_allOnThread = m_allOnThread && std::this_thread::get_id() == m_thread.get_id();
            m_seen.push_back(c);
            m_cv.notify_all();
        }
    }

    IDriver& m_driver;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SCompletion> m_seen;
    std::atomic<bool> m_allOnThread{true};
    std::thread m_thread;
};

// Counts device-change and power callbacks and notes their threads.
class CListener final : public IDriverListener {
public:
    void OnDeviceChange() override
    {
        std::lock_guard lock(m_mutex);
        ++m_changes;
        m_threads.push_back(std::this_thread::get_id());
        m_cv.notify_all();
    }
    void OnPowerEvent(EPowerEvent event) override
    {
        std::lock_guard lock(m_mutex);
        m_power.push_back(event);
        m_threads.push_back(std::this_thread::get_id());
        m_cv.notify_all();
    }
    // Counts from the creation of the listener. A test that expects a second pair of changes
    // therefore waits for 4, not 2.
    bool WaitChanges(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_changes >= count; });
    }
    bool WaitPower(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_power.size() >= count; });
    }
    int Changes()
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    std::vector<EPowerEvent> Power()
    {
        std::lock_guard lock(m_mutex);
        return m_power;
    }
    // Returns a copy, because a backend thread may append while the test walks the list.
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_changes = 0;
    std::vector<EPowerEvent> m_power;
    std::vector<std::thread::id> m_threads;
};

// Gives each test its own driver with one plugged instrument at index 0. Members are destroyed in
// reverse order, so the driver goes first and the instrument, which the test also holds, after it.
class EmulatedDriverTest : public ::testing::Test {
protected:
    void SetUp() override { instrument = MakeInstrument(); driver.AddDevice(instrument); }

    // Enumerates anew on each call, because the path contains the address and that changes when
    // the instrument reboots. An empty string means nothing is listed, and opening it fails.
    std::string Path()
    {
        std::vector<std::string> paths;
        int32_t error = 0;
        EXPECT_TRUE(driver.Enumerate(0, paths, error));
        return paths.empty() ? std::string() : paths.front();
    }
    // Opens the port for transfers and ties it to key 42, which comes back in each of its
    // completions. Transfers are refused until Associate has been called.
    Handle OpenPort()
    {
        const SOpenResult r = driver.Open(Path(), true);
        EXPECT_EQ(r.status, EOpenStatus::Ok);
        EXPECT_EQ(driver.Associate(r.handle, 42), 0);
        return r.handle;
    }

    std::shared_ptr<CInstrument> instrument;
    CEmulatedDriver driver;
};

} // namespace

// --- listing and opening ---

TEST_F(EmulatedDriverTest, Enumerate_ListsEachDeviceUnderItsClassWithItsAddress)
{
    const std::string path = Path();
    // A path is the device's index in the driver followed by its current address.
    EXPECT_EQ(path, "emu:0@" + std::to_string(instrument->Address()));
    auto second = MakeInstrument("update-mode,speed=fast");
    // The index runs across classes: the second device is number 1 although it is the only one in
    // class 2.
    EXPECT_EQ(driver.AddDevice(second, 2), 1);
    std::vector<std::string> paths;
    int32_t error = 0;
    for (int cls = 0; cls < kInterfaceClassCount; ++cls) {
        ASSERT_TRUE(driver.Enumerate(cls, paths, error));
        // Classes without a device still enumerate successfully and give an empty list.
        const size_t expected = cls == 0 || cls == 2 ? 1 : 0;
        EXPECT_EQ(paths.size(), expected) << cls;
    }
    ASSERT_TRUE(driver.Enumerate(2, paths, error));
    EXPECT_EQ(paths.front(), "emu:1@" + std::to_string(second->Address()));
    // A class number outside the range is an error, unlike a valid class that has no devices.
    EXPECT_FALSE(driver.Enumerate(4, paths, error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(driver.Enumerate(-1, paths, error));
    HandsOn(*instrument).Unplug();
    // The unplugged device disappears from the list, and the call itself still succeeds.
    ASSERT_TRUE(driver.Enumerate(0, paths, error));
    EXPECT_TRUE(paths.empty());
}

TEST_F(EmulatedDriverTest, Open_BadOrStalePaths_Fail)
{
    const std::string address = std::to_string(instrument->Address());
    struct SCase {
        std::string path;
        int32_t error;
    };
    // Malformed paths and unknown indexes give ENOENT. Only a well-formed path to an existing
    // index with an address that is not current gives ENODEV, which is what a path kept from
    // before a reboot runs into.
    const SCase cases[] = {
        {"", ENOENT},
        {"usb:1-1:0@2", ENOENT},
        {"emu:", ENOENT},
        {"emu:0", ENOENT},
        {"emu:0@", ENOENT},
        {"emu:x@" + address, ENOENT},
        {"emu:0@" + address + "x", ENOENT},
        {"emu:0@0", ENOENT},
        {"emu:1@" + address, ENOENT},
        {"emu:0@99", ENODEV},
    };
    for (const auto& c : cases) {
        for (bool forPort : {false, true}) {
            const SOpenResult r = driver.Open(c.path, forPort);
            EXPECT_EQ(r.status, EOpenStatus::Failed) << c.path;
            EXPECT_EQ(r.error, c.error) << c.path;
            EXPECT_EQ(r.handle, kInvalidHandle) << c.path;
        }
    }
}

TEST_F(EmulatedDriverTest, Open_WithoutPermission_IsNoPermissionWithEacces)
{
    // The refusal is set by device index and applies to query and port opens alike.
    driver.SetPermissionDenied(0, true);
    for (bool forPort : {false, true}) {
        const SOpenResult r = driver.Open(Path(), forPort);
        EXPECT_EQ(r.status, EOpenStatus::NoPermission);
        EXPECT_EQ(r.error, EACCES);
    }
    driver.SetPermissionDenied(0, false);
    EXPECT_EQ(driver.Open(Path(), false).status, EOpenStatus::Ok);
}

TEST_F(EmulatedDriverTest, Open_PortIsExclusive_QueryIsNot)
{
    const SOpenResult first = driver.Open(Path(), true);
    ASSERT_EQ(first.status, EOpenStatus::Ok);
    const SOpenResult second = driver.Open(Path(), true);
    // Being held is reported with a status of its own, so a caller can tell a busy port from a
    // failed open.
    EXPECT_EQ(second.status, EOpenStatus::HeldByOther);
    EXPECT_EQ(second.error, EBUSY);
    EXPECT_EQ(driver.Open(Path(), false).status, EOpenStatus::Ok);
    EXPECT_EQ(driver.Close(first.handle), 0);
    EXPECT_EQ(driver.Open(Path(), true).status, EOpenStatus::Ok);
    // The port is open again at this point, but under another handle; the closed one stays invalid
    // and cannot close its successor.
    EXPECT_EQ(driver.Close(first.handle), EBADF);
}

TEST_F(EmulatedDriverTest, Transfers_NeedAnAssociatedPortHandle)
{
    std::vector<uint8_t> buffer(64);
    const SOpenResult query = driver.Open(Path(), false);
    // A query handle is valid but not meant for transfers, hence EINVAL; a handle that does not
    // exist gives EBADF.
    EXPECT_EQ(driver.SubmitRead(query.handle, buffer.data(), 64), EINVAL);
    EXPECT_EQ(driver.Associate(query.handle, 1), EINVAL);
    const SOpenResult port = driver.Open(Path(), true);
    // Even a port handle is refused until it is associated, since its completions would have no
    // key to carry.
    EXPECT_EQ(driver.SubmitWrite(port.handle, buffer.data(), 18), EINVAL);
    EXPECT_EQ(driver.SubmitRead(kInvalidHandle, buffer.data(), 64), EBADF);
    ASSERT_EQ(driver.Associate(port.handle, 1), 0);
    EXPECT_EQ(driver.SubmitRead(port.handle, buffer.data(), 64), 0);
    // A port takes one outstanding read at a time. The second is refused at once and does not
    // disturb the first.
    EXPECT_EQ(driver.SubmitRead(port.handle, buffer.data(), 64), EBUSY);
    driver.Close(port.handle);
}

// --- completions ---

TEST_F(EmulatedDriverTest, ReadAndWrite_CompleteOnTheCompletionThreadWithTheKey)
{
    CCompletionThread completions(driver);
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(49152);
    // The read is submitted before the request, so that a buffer is waiting when the reply
    // arrives.
    ASSERT_EQ(driver.SubmitRead(port, buffer.data(), 49152), 0);
    const auto frame = CtrlQryVersion();
    ASSERT_EQ(driver.SubmitWrite(port, frame.data(), 18), 0);
    const auto seen = completions.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(completions.AllOnThisThread());
    int reads = 0, writes = 0;
    // The write and the read may complete in either order, so they are counted by kind and not by
    // position.
    for (const auto& c : seen) {
        EXPECT_EQ(c.key, 42u);
        EXPECT_EQ(c.error, 0);
        if (c.transfer == ETransfer::Write) {
            ++writes;
            EXPECT_EQ(c.bytes, 18u);
        } else {
            ++reads;
            EXPECT_EQ(c.bytes, 32u); // CRpyVersion
        }
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 1);
    // The buffer may be inspected now because the read has completed; until then it belongs to the
    // driver.
    EXPECT_TRUE(FrameIntact(std::span(buffer).first(32)));
    driver.Close(port);
}

TEST_F(EmulatedDriverTest, CancelAndClose_CompleteTheOutstandingReadWithEcanceled)
{
    CCompletionThread completions(driver);
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(64);
    // No request is sent, so nothing can complete this read except the cancel.
    ASSERT_EQ(driver.SubmitRead(port, buffer.data(), 64), 0);
    ASSERT_EQ(driver.Cancel(port), 0);
    auto seen = completions.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, ECANCELED);
    EXPECT_EQ(seen[0].bytes, 0u);
    // Cancelling ends the transfer, not the handle: the port accepts a new read right away.
    ASSERT_EQ(driver.SubmitRead(port, buffer.data(), 64), 0);
    ASSERT_EQ(driver.Close(port), 0);
    // The total is 2 because the cancelled read is still in the list; the one ended by Close is at
    // index 1.
    seen = completions.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].error, ECANCELED);
}

TEST_F(EmulatedDriverTest, WriteTheDeviceNaks_WaitsUntilCancelledOrItsBound)
{
    // The fixture's driver already lists the ordinary instrument, so this scenario gets its own
    // driver. It is declared before `completions`, which has to stop its thread while the driver
    // still exists.
    instrument = MakeInstrument("nak-out,n=1,speed=fast");
    CEmulatedDriver nakking;
    nakking.AddDevice(instrument);
    std::vector<std::string> paths;
    int32_t error = 0;
    ASSERT_TRUE(nakking.Enumerate(0, paths, error));
    ASSERT_EQ(paths.size(), 1u);
    const SOpenResult opened = nakking.Open(paths[0], true);
    ASSERT_EQ(opened.status, EOpenStatus::Ok);
    ASSERT_EQ(nakking.Associate(opened.handle, 42), 0);
    CCompletionThread completions(nakking);
    const auto frame = CtrlQryVersion();

    // Cancelled while the device refuses it.
    ASSERT_EQ(nakking.SubmitWrite(opened.handle, frame.data(), 18), 0);
    EXPECT_EQ(nakking.SubmitWrite(opened.handle, frame.data(), 18), EBUSY) << "one write at a time";
    ASSERT_EQ(nakking.Cancel(opened.handle), 0);
    auto seen = completions.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transfer, ETransfer::Write);
    EXPECT_EQ(seen[0].error, ECANCELED);

    // Left alone: it ends at its bound, as the libusb backend's does.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(nakking.SubmitWrite(opened.handle, frame.data(), 18), 0);
    // The write needs its full timeout to fail, so the hang guard is added on top of it and does
    // not replace it.
    seen = completions.WaitFor(2, std::chrono::milliseconds(kWriteTimeoutMs) + kBound);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].error, ETIMEDOUT);
    EXPECT_EQ(seen[1].bytes, 0u);
    // The clock was read before the submit, so a write given up too early would show here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWriteTimeoutMs));
    EXPECT_TRUE(Inspect(*instrument).ReceivedFrames().empty()) << "the device took nothing";
    EXPECT_EQ(nakking.Close(opened.handle), 0);
}

TEST_F(EmulatedDriverTest, ReplyLongerThanTheReadBuffer_CompletesWithEoverflow)
{
    CCompletionThread completions(driver);
    const Handle port = OpenPort();
    // The version reply is 32 bytes, as the test above shows, so it cannot fit into 20. The read
    // fails with EOVERFLOW and does not pass off a cut reply as success.
    std::vector<uint8_t> buffer(20);
    ASSERT_EQ(driver.SubmitRead(port, buffer.data(), 20), 0);
    const auto frame = CtrlQryVersion();
    ASSERT_EQ(driver.SubmitWrite(port, frame.data(), 18), 0);
    const auto seen = completions.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    // Either completion may come first, so the read is picked by its kind.
    const auto& read = seen[0].transfer == ETransfer::Read ? seen[0] : seen[1];
    EXPECT_EQ(read.error, EOVERFLOW);
    driver.Close(port);
}

TEST_F(EmulatedDriverTest, Removal_CompletesTheReadWithEnodevAndFailsLaterCalls)
{
    CCompletionThread completions(driver);
    const Handle port = OpenPort();
    std::vector<uint8_t> buffer(64);
    ASSERT_EQ(driver.SubmitRead(port, buffer.data(), 64), 0);
    HandsOn(*instrument).Unplug();
    const auto seen = completions.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, ENODEV);
    // After the removal the handle still exists but cannot be used: submits fail directly with
    // ENODEV and queue no completion.
    EXPECT_EQ(driver.SubmitRead(port, buffer.data(), 64), ENODEV);
    EXPECT_EQ(driver.SubmitWrite(port, buffer.data(), 18), ENODEV);
    int32_t error = 0;
    const SSetupPacket setup{0xC0, 4, 0, 0, 2};
    // Control reports failure as -1 with the reason in `error`, whereas the submits return the
    // code itself.
    EXPECT_EQ(driver.Control(port, setup, buffer.data(), error), -1);
    EXPECT_EQ(error, ENODEV);
    // Closing still succeeds after the device has left, so a caller can always clean up its
    // handle.
    EXPECT_EQ(driver.Close(port), 0);
}

TEST_F(EmulatedDriverTest, WakeCompletion_ReturnsAWakeUp)
{
    // The wake-up is sent before anyone waits and must not be lost; the wait below then returns at
    // once. It returns true, so only `wake` tells it from a transfer.
    driver.WakeCompletion();
    SCompletion c;
    int32_t error = 0;
    ASSERT_TRUE(driver.WaitCompletion(c, error));
    EXPECT_TRUE(c.wake);
}

// A whole update with real threads on both sides, for ThreadSanitizer: the
// completion thread, a listener thread draining interrupt packets, the
// instrument's thread and the notifier.
TEST_F(EmulatedDriverTest, UpdateOverRealThreads_EndsWithTheImageInstalled)
{
    CListener listener;
    driver.SetListener(&listener);
    CCompletionThread completions(driver);
    std::vector<uint8_t> buffer(49152);
    // Running total of completions expected so far, since WaitFor counts from the start of the
    // test. Each request adds two.
    size_t done = 0;
    Handle port = OpenPort();
    // One request, its write and read completions.
    auto request = [&](const std::vector<uint8_t>& frame, bool reply) -> std::vector<uint8_t> {
        EXPECT_EQ(driver.SubmitRead(port, buffer.data(), 49152), 0);
        EXPECT_EQ(driver.SubmitWrite(port, frame.data(), static_cast<uint32_t>(frame.size())), 0);
        done += reply ? 2 : 1;
        auto seen = completions.WaitFor(done);
        // A request without a reply leaves its read outstanding, so the read is cancelled and its
        // completion counted too. After the 20 version requests `done` is 40; the reboot request
        // waits for 41, its write, and then for 42. The read may also end through the removal,
        // which gives the one completion just the same.
        if (!reply) {
            driver.Cancel(port);
            seen = completions.WaitFor(++done);
            return {};
        }
        // The last two completions belong to this request. Which of them is the read varies, so
        // both are looked at.
        for (size_t i = seen.size() - 2; i < seen.size(); ++i)
            if (seen[i].transfer == ETransfer::Read)
                return std::vector<uint8_t>(buffer.begin(), buffer.begin() + seen[i].bytes);
        return {};
    };
    CDriverEvent stop, packets;
    ASSERT_EQ(driver.RegisterEvent(port, &packets), 0);
    std::atomic<int> drained{0};
    std::thread listenerThread([&] {
        // `stop` comes first because the lowest index wins: once it is set, the thread ends even
        // if packets are signalled too.
        std::array<CDriverEvent*, 2> events{&stop, &packets};
        for (;;) {
            int32_t error = 0;
            if (CDriverEvent::WaitAny(events, -1, error) != 1)
                return;
            uint8_t packet[16];
            int32_t n = 0;
            // Several packets may share one signal, so the queue is read until it is empty (0) or
            // has failed (-1). One read per signal would leave packets behind.
            while ((n = driver.ReadInterruptPacket(port, packet, 16, error)) > 0)
                ++drained;
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i)
            HandsOn(*instrument).SendInterruptPacket(std::array<uint8_t, 16>{static_cast<uint8_t>(i)});
    });
    // Requests while packets arrive.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(request(CtrlQryVersion(), true).size(), 32u);
    sender.join();
    // The sender has finished, but the listener may still be draining. This polls for roughly a
    // second at least before the count is checked.
    for (int i = 0; i < 1000 && drained.load() < 50; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(drained.load(), 50);
    // Into update mode.
    request(CtrlReqReboot(4), false);
    // One reboot makes two changes, the removal and the arrival.
    ASSERT_TRUE(listener.WaitChanges(2));
    // The listener thread uses the port and both events, so it is stopped and joined before the
    // event is unregistered and the port closed.
    stop.Set();
    listenerThread.join();
    driver.UnregisterEvent(port, &packets);
    driver.Close(port);
    // The instrument should have settled before its path is read again; the old handle belongs to
    // the device that left.
    HandsOn(*instrument).WaitIdle();
    port = OpenPort();
    const auto image = BuildTestImage(120, 3, 30000);
    const auto info = request(ItQryInfo(), true);
    ASSERT_GE(info.size(), 30u);
    // The value the device reports here is handed back when the transfer begins.
    const uint32_t flash = U32At(info, 18);
    ASSERT_EQ(ItResult(request(ItReqErase(0, 0, 0), true), 9), 0);
    ASSERT_EQ(ItResult(request(ItReqXfrBegin(0, 0, flash, static_cast<uint32_t>(image.size())), true), 3), 0);
    // Sends the image in blocks of 4096 bytes with a shorter last one. A size of 30000, for
    // instance, would take seven full blocks and one of 1328 bytes.
    for (size_t at = 0; at < image.size(); at += 4096) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, image.size() - at));
        ASSERT_EQ(ItResult(request(ItReqXfrData(image.data() + at, n), true), 5), 0);
    }
    // The sum covers the whole image and not just the last block, so a lost or swapped-in block
    // would not match.
    ASSERT_EQ(ItResult(request(ItReqXfrEnd(Sum16(image)), true), 7), 0);
    request(CtrlReqReboot(0), false);
    // Two changes from the first reboot and two from this one.
    ASSERT_TRUE(listener.WaitChanges(4));
    driver.Close(port);
    // The listener lives on this stack and goes before the driver does, so it has to be taken away
    // first.
    driver.SetListener(nullptr);
    HandsOn(*instrument).WaitIdle();
    // The version has to be the 120 and 3 the image was built with, reported after the instrument
    // has rebooted.
    EXPECT_EQ(Inspect(*instrument).ReportedVersion(), (Lumo::Emulator::SSoftwareVersion{120, 3}));
}

// --- interrupt packets ---

TEST_F(EmulatedDriverTest, InterruptPackets_QueueAndSignalTheRegisteredEvent)
{
    const Handle port = OpenPort();
    CDriverEvent stop, event;
    // `stop` is never set, so a result of 1 can only come from the packets.
    std::array<CDriverEvent*, 2> events{&stop, &event};
    ASSERT_EQ(driver.RegisterEvent(port, &event), 0);
    const std::array<uint8_t, 16> one{1, 2, 3}, two{4, 5, 6};
    HandsOn(*instrument).SendInterruptPacket(one);
    HandsOn(*instrument).SendInterruptPacket(two);
    int32_t error = 0;
    // One wait is enough for both packets: the event tells that something is queued, not how much.
    ASSERT_EQ(CDriverEvent::WaitAny(events, 5000, error), 1);
    uint8_t packet[16] = {};
    ASSERT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), 16);
    EXPECT_EQ(packet[0], 1);
    ASSERT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), 16);
    EXPECT_EQ(packet[0], 4);
    // An empty queue gives 0, which is not an error.
    EXPECT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), 0);
    // Unregistered: packets still queue, the event stays quiet.
    ASSERT_EQ(driver.UnregisterEvent(port, &event), 0);
    HandsOn(*instrument).SendInterruptPacket(one);
    EXPECT_EQ(CDriverEvent::WaitAny(events, 0, error), CDriverEvent::kTimeout);
    // There is no wait before this read, so the packet has to be in the queue by the time
    // SendInterruptPacket returns.
    EXPECT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), 16);
    driver.Close(port);
}

TEST_F(EmulatedDriverTest, InterruptPacketsSentBeforeOpen_AreDeliveredAfterRegistering)
{
    const std::array<uint8_t, 16> early{9};
    // No handle is open yet, so this packet has to be kept until a port is opened and an event
    // registered.
    HandsOn(*instrument).SendInterruptPacket(early);
    const Handle port = OpenPort();
    CDriverEvent event;
    std::array<CDriverEvent*, 1> events{&event};
    ASSERT_EQ(driver.RegisterEvent(port, &event), 0);
    int32_t error = 0;
    EXPECT_EQ(CDriverEvent::WaitAny(events, 5000, error), 0);
    uint8_t packet[16] = {};
    EXPECT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), 16);
    EXPECT_EQ(packet[0], 9);
    driver.Close(port);
}

TEST_F(EmulatedDriverTest, InterruptEvent_SignalsTheRemovalAndTheReadFails)
{
    const Handle port = OpenPort();
    CDriverEvent event;
    std::array<CDriverEvent*, 1> events{&event};
    ASSERT_EQ(driver.RegisterEvent(port, &event), 0);
    HandsOn(*instrument).Unplug();
    int32_t error = 0;
    // No packet was sent, so the signal can only come from the removal. Without it a listener
    // blocked with no timeout would never learn that the device is gone.
    ASSERT_EQ(CDriverEvent::WaitAny(events, 5000, error), 0);
    uint8_t packet[16];
    EXPECT_EQ(driver.ReadInterruptPacket(port, packet, 16, error), -1);
    EXPECT_EQ(error, ENODEV);
    driver.Close(port);
}

// --- notifications ---

TEST_F(EmulatedDriverTest, DeviceChanges_CallBackOnABackendThread)
{
    CListener listener;
    driver.SetListener(&listener);
    // Waiting for each change before causing the next shows that the removal and the arrival are
    // reported separately.
    HandsOn(*instrument).Unplug();
    ASSERT_TRUE(listener.WaitChanges(1));
    HandsOn(*instrument).Plug();
    ASSERT_TRUE(listener.WaitChanges(2));
    for (const auto id : listener.Threads())
        EXPECT_NE(id, std::this_thread::get_id());
    driver.SetListener(nullptr);
    // Read after the listener was taken away, so the unplug and plug that follow must not raise
    // it.
    const int before = listener.Changes();
    HandsOn(*instrument).Unplug();
    HandsOn(*instrument).Plug();
    HandsOn(*instrument).WaitIdle();
    // Nothing reaches a listener that was taken away (give the notifier a
    // chance to run: it is behind a queue).
    CListener other;
    driver.SetListener(&other);
    // Serves as a marker: it is queued behind the changes above, so once it arrives they have been
    // dealt with. `other` may have seen some of them, which is not checked.
    driver.InjectPowerEvent(EPowerEvent::Suspend);
    ASSERT_TRUE(other.WaitPower(1));
    EXPECT_EQ(listener.Changes(), before);
    driver.SetListener(nullptr);
}

TEST_F(EmulatedDriverTest, RebootOfTheInstrument_IsARemovalAndAnArrival)
{
    CListener listener;
    driver.SetListener(&listener);
    const std::string before = Path();
    const Handle port = OpenPort();
    const auto frame = CtrlReqReboot(4);
    ASSERT_EQ(driver.SubmitWrite(port, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    // The instrument leaves and returns by itself; the test only writes the request.
    ASSERT_TRUE(listener.WaitChanges(2));
    HandsOn(*instrument).WaitIdle();
    // The device returns under a new address, so a path from before the reboot no longer opens it.
    EXPECT_NE(Path(), before);
    EXPECT_FALSE(Path().empty());
    driver.Close(port);
    driver.SetListener(nullptr);
}

TEST_F(EmulatedDriverTest, PowerEvents_AreInjectedAndCalledBack)
{
    CListener listener;
    driver.SetListener(&listener);
    driver.InjectPowerEvent(EPowerEvent::Suspend);
    driver.InjectPowerEvent(EPowerEvent::ResumeAutomatic);
    // Injecting only queues the event; the callback comes from another thread, so the test has to
    // wait before it looks.
    ASSERT_TRUE(listener.WaitPower(2));
    // The order must hold as well, since a resume delivered before its suspend would mislead the
    // listener.
    EXPECT_EQ(listener.Power(), (std::vector<EPowerEvent>{EPowerEvent::Suspend, EPowerEvent::ResumeAutomatic}));
    for (const auto id : listener.Threads())
        EXPECT_NE(id, std::this_thread::get_id());
    driver.SetListener(nullptr);
}

