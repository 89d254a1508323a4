// The doctor over the real libusb backend and bus survey, with the emulated
// instrument served as a USB device by umockdev (run under
// umockdev-wrapper): no permission, held by another process, a kernel driver
// bound, and that the instrument receives nothing but requests that read.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/support/doctor.h"
#include "app/resources/embedded_image.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/umockdev/umockdev_device.h"
#include "emulator/device/usb_identity.h"
#include "usb/driver/libusb/libusb_driver.h"
#include "usb/driver/libusb/libusb_survey.h"
#include "usb/libusb/file_access.h"

namespace {

using namespace std::chrono_literals;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::CUmockdevDevice;
using Lumo::Emulator::EScenario;
using Lumo::Emulator::ESpeed;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::SScenario;
using Lumo::Emulator::SSetup;

/// The instrument as the bus sees it, with a record of what the host sent:
/// every control request's setup and every bulk OUT transfer. Passes
/// everything on to the instrument itself.
class CRecordingDevice final : public Lumo::Emulator::IUsbDeviceModel {
public:
    // Keeps a reference only, so the instrument has to outlive the recorder.
    explicit CRecordingDevice(CInstrument& instrument) : m_instrument(instrument) {}

    bool IsAttached() const override { return m_instrument.IsAttached(); }
    uint8_t BusNumber() const override { return m_instrument.BusNumber(); }
    uint8_t Address() const override { return m_instrument.Address(); }
    std::vector<uint8_t> DeviceDescriptor() const override { return m_instrument.DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() const override { return m_instrument.ConfigurationDescriptor(); }
    // Notes the setup before the instrument sees it, so a request that the instrument refuses is
    // on record too. The lock covers just the list and is released before the call goes on, so the
    // instrument is never entered with m_mutex held.
    EUsbStatus Control(uint8_t address, const SSetup& setup, std::span<const uint8_t> outData,
                       std::vector<uint8_t>& inData) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_controls.push_back(setup);
        }
        return m_instrument.Control(address, setup, outData, inData);
    }
    // Claims, releases and IN transfers are passed on without a record; ExpectNothingWritten()
    // judges control requests and bulk OUT transfers.
    EUsbStatus ClaimInterface(uint8_t address, uint8_t number) override
    {
        return m_instrument.ClaimInterface(address, number);
    }
    EUsbStatus ReleaseInterface(uint8_t address, uint8_t number) override
    {
        return m_instrument.ReleaseInterface(address, number);
    }
    // Counts the transfer whatever its length or outcome, so even an empty or refused one shows up
    // in the total.
    EUsbStatus BulkOut(uint8_t address, std::span<const uint8_t> data, bool zeroPacket) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_bulkOut;
        }
        return m_instrument.BulkOut(address, data, zeroPacket);
    }
    EUsbStatus BulkIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& frame) override
    {
        return m_instrument.BulkIn(address, maxLength, frame);
    }
    EUsbStatus InterruptIn(uint8_t address, size_t maxLength, std::vector<uint8_t>& packet) override
    {
        return m_instrument.InterruptIn(address, maxLength, packet);
    }
    // The observer is registered with the instrument itself, so its notifications do not pass
    // through this object.
    void AddObserver(Lumo::Emulator::IUsbDeviceObserver* observer) override { m_instrument.AddObserver(observer); }
    void RemoveObserver(Lumo::Emulator::IUsbDeviceObserver* observer) override
    {
        m_instrument.RemoveObserver(observer);
    }

    // Returns a copy made under the lock, so the caller can walk the list while further requests
    // are being recorded.
    std::vector<SSetup> Controls() const
    {
        std::lock_guard lock(m_mutex);
        return m_controls;
    }
    int BulkOutTransfers() const
    {
        std::lock_guard lock(m_mutex);
        return m_bulkOut;
    }

private:
    CInstrument& m_instrument;
    // Mutable because the const getters lock it as well.
    mutable std::mutex m_mutex;
    std::vector<SSetup> m_controls;
    int m_bulkOut = 0;
};

/// Another program that has the instrument's device node open.
class CHoldingProcess {
public:
    // Opens the node before the fork, so the child inherits the descriptor and holds the device
    // from its first moment. The parent then closes its own copy, which leaves the child as the
    // holder. If the open or the fork fails, Pid() is not positive, and the test checks for that.
    explicit CHoldingProcess(const std::string& node)
    {
        const int fd = ::open(node.c_str(), O_RDWR);
        if (fd < 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Sets the name that /proc shows for the process. Linux keeps at most 15 characters of
            // it; these 11 fit, so the test can look for the full name.
            prctl(PR_SET_NAME, "lumo-holder", 0, 0, 0);
            // The child must never return from here, or it would go on running the tests as a
            // second copy of the program. pause() comes back after a handled signal, hence the
            // loop.
            for (;;)
                pause();
        }
        ::close(fd);
    }
    ~CHoldingProcess()
    {
        // The check matters beyond skipping a failed start: kill() with -1 would signal every
        // process this user may signal. waitpid() then reaps the child, so that no zombie with its
        // name stays in /proc.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A scenario at fast speed with all other settings left at their defaults; a test adjusts the copy
// it gets before passing it to Start().
SScenario Fast(EScenario which = EScenario::Normal)
{
    SScenario s;
    s.scenario = which;
    s.speed = ESpeed::Fast;
    return s;
}

// Stacks the emulated instrument, the recorder and the mock bus under the real libusb driver and
// survey. A test calls Start(), arranges the obstacle it is about on `bus`, calls Run() and then
// checks both the findings and what reached the instrument.
class DoctorOnUsb : public ::testing::Test {
protected:
    // The order is fixed: each emulator layer takes a reference to the one before it, and the
    // driver and survey are created once the device is on the bus.
    void Start(const SScenario& scenario = Fast())
    {
        instrument = std::make_unique<CInstrument>(scenario);
        recorder = std::make_unique<CRecordingDevice>(*instrument);
        bus = std::make_unique<CUmockdevDevice>(*recorder);
        int32_t error = 0;
        driver = Brom::USB::Driver::CLibusbDriver::Create({}, error);
        ASSERT_TRUE(driver);
        survey = Brom::USB::Driver::CLibusbSurvey::Create(Brom::USB::Driver::kMakerVendorId, error);
        ASSERT_TRUE(survey);
    }

    // Undoes Start() from the top down, so that nothing outlives what it refers to. It may run
    // twice, as in the kernel driver test, because resetting an empty pointer does nothing.
    void TearDown() override
    {
        survey.reset();
        driver.reset();
        bus.reset();
        recorder.reset();
        instrument.reset();
    }

    // Builds a new input on each call, so a test can run the doctor repeatedly. Host facts and
    // lock answers are fixed here to keep the real machine out of the result; only the driver and
    // the survey look at the bus. udev is present but no rule file is listed, which is what yields
    // the udev-rule warning.
    std::vector<SDoctorFinding> Run()
    {
        SDoctorInput input;
        input.driver = driver.get();
        input.survey = survey.get();
        input.host.hasUdev = true;
        input.host.groups = {"users"};
        input.locks.reachable = true;
        input.locks.sleep.granted = true;
        input.locks.lidSwitch.granted = true;
        input.image = EmbeddedOsImage();
        return CDoctor(std::move(input)).Run();
    }

    // First finding of a check, or null. The pointer leads into `findings`, so that vector has to
    // stay alive and unchanged while it is used.
    static const SDoctorFinding* Find(const std::vector<SDoctorFinding>& findings, const std::string& check)
    {
        const auto it = std::find_if(findings.begin(), findings.end(),
                                     [&](const SDoctorFinding& f) { return f.check == check; });
        return it == findings.end() ? nullptr : &*it;
    }

    /// Nothing but requests that read reached the instrument.
    void ExpectNothingWritten() const
    {
        EXPECT_EQ(recorder->BulkOutTransfers(), 0);
        EXPECT_TRUE(Inspect(*instrument).ReceivedFrames().empty());
        // Bit 7 of bmRequestType is the direction, set when data flows to the host. 0xA1 & 0x80
        // gives 0x80 and passes; 0x21 & 0x80 gives 0 and is reported as a write.
        for (const SSetup& setup : recorder->Controls())
            EXPECT_NE(setup.bmRequestType & 0x80, 0) << "an OUT control request " << int(setup.bRequest);
    }

    // Declared from the bottom layer up: members are destroyed in reverse, which matches the order
    // in TearDown().
    std::unique_ptr<CInstrument> instrument;
    std::unique_ptr<CRecordingDevice> recorder;
    std::unique_ptr<CUmockdevDevice> bus;
    std::unique_ptr<Brom::USB::Driver::CLibusbDriver> driver;
    std::unique_ptr<Brom::USB::Driver::CLibusbSurvey> survey;
};

TEST_F(DoctorOnUsb, ReadyInstrument_SpeedHubsAccess_AndOnlyReadingRequests)
{
    Start();
    const std::vector<SDoctorFinding> findings = Run();
    EXPECT_EQ(CDoctor::ExitCode(findings), 0) << CDoctor::FormatText(findings);
    const SDoctorFinding* found = Find(findings, "instrument");
    ASSERT_TRUE(found) << CDoctor::FormatText(findings);
    EXPECT_EQ(found->level, EDoctorLevel::Ok);
    EXPECT_NE(found->text.find("high speed (480 Mbit/s)"), std::string::npos) << found->text;
    EXPECT_NE(found->text.find("directly on the computer's port"), std::string::npos) << found->text;
    EXPECT_NE(found->text.find("OS mode"), std::string::npos) << found->text;
    ASSERT_TRUE(Find(findings, "permission"));
    EXPECT_EQ(Find(findings, "permission")->level, EDoctorLevel::Ok);
    ASSERT_TRUE(Find(findings, "kernel-driver"));
    EXPECT_EQ(Find(findings, "kernel-driver")->level, EDoctorLevel::Ok);
    // Without an installed rule: a warning with the way to install it.
    ASSERT_TRUE(Find(findings, "udev-rule"));
    EXPECT_EQ(Find(findings, "udev-rule")->level, EDoctorLevel::Warning);
    // Without at least one recorded request, the direction check in ExpectNothingWritten() would
    // pass with nothing to look at.
    EXPECT_FALSE(recorder->Controls().empty()) << "the instrument was asked who it is";
    ExpectNothingWritten();
}

TEST_F(DoctorOnUsb, NoPermission_AProblemWhoseFixInstallsTheRule)
{
    Start();
    // Mode 0 takes every permission off the node, but root may open it all the same; the override
    // below has to be dropped as well for the open to be refused.
    ASSERT_TRUE(bus->SetNodeMode(0));
    std::vector<SDoctorFinding> findings;
    {
        // Limited to this block, so that the run alone lacks the privilege and the later checks
        // and TearDown() have it again. `findings` is declared outside to survive the block.
        LumoTest::CWithoutFileOverride asUser;
        ASSERT_TRUE(asUser.Ok());
        findings = Run();
    }
    const SDoctorFinding* permission = Find(findings, "permission");
    ASSERT_TRUE(permission) << CDoctor::FormatText(findings);
    EXPECT_EQ(permission->level, EDoctorLevel::Problem);
    EXPECT_NE(permission->text.find(bus->DevNode()), std::string::npos) << permission->text;
    EXPECT_NE(permission->fix.find("70-lumo-q7l.rules"), std::string::npos) << permission->fix;
    EXPECT_EQ(CDoctor::ExitCode(findings), 1);
    ExpectNothingWritten();
}

TEST_F(DoctorOnUsb, HeldByAnotherProcess_NamedWithItsProcess)
{
    // Two halves make up the situation: the busy scenario stands for the refused claim, while the
    // process below merely has the node open, which gives the doctor a name to report.
    SScenario busy = Fast(EScenario::Busy);
    busy.claims = 1000;
    Start(busy);
    CHoldingProcess other(bus->DevNode());
    ASSERT_GT(other.Pid(), 0);
    const std::string name = "lumo-holder (process " + std::to_string(other.Pid()) + ")";
    // The child has set its name once /proc shows it.
    std::vector<SDoctorFinding> findings;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Runs at least once and repeats while the holder is absent or not yet shown under its new
    // name, for up to 10 s. A timeout is not reported here; the checks below then fail on the last
    // findings.
    do {
        findings = Run();
    } while ((!Find(findings, "holder") || Find(findings, "holder")->text.find(name) == std::string::npos) &&
             std::chrono::steady_clock::now() < end);
    const SDoctorFinding* holder = Find(findings, "holder");
    ASSERT_TRUE(holder) << CDoctor::FormatText(findings);
    EXPECT_EQ(holder->level, EDoctorLevel::Problem);
    EXPECT_NE(holder->text.find(name), std::string::npos) << holder->text;
    // The advice uses the bare name, whereas the finding's text also carries the process number.
    EXPECT_NE(holder->fix.find("Close lumo-holder"), std::string::npos) << holder->fix;
    EXPECT_EQ(CDoctor::ExitCode(findings), 1);
    ExpectNothingWritten();
}

TEST_F(DoctorOnUsb, KernelDriverBound_WarnsWhenItCanBeSetAside_BlocksWhenNot)
{
    // The same bound driver is a warning with exit code 0 when it can be detached, and a problem
    // with exit code 1 when it cannot.
    for (bool detachable : {true, false}) {
        SCOPED_TRACE(detachable ? "detachable" : "not detachable");
        Start();
        // Has to come after Start(), which creates the bus, and before Run(), which looks at it.
        bus->BindKernelDriver(Lumo::Emulator::kControlInterface, "usbhid", detachable);
        const std::vector<SDoctorFinding> findings = Run();
        const SDoctorFinding* kernel = Find(findings, "kernel-driver");
        ASSERT_TRUE(kernel) << CDoctor::FormatText(findings);
        EXPECT_EQ(kernel->level, detachable ? EDoctorLevel::Warning : EDoctorLevel::Problem) << kernel->text;
        EXPECT_EQ(CDoctor::ExitCode(findings), detachable ? 0 : 1) << CDoctor::FormatText(findings);
        // The probe gave the interface back to its kernel driver.
        EXPECT_TRUE(bus->KernelDriverBound(Lumo::Emulator::kControlInterface));
        ExpectNothingWritten();
        // Takes the whole stack down so that the next round starts with a new instrument and an
        // empty record; the fixture's own call after the last round finds nothing left to release.
        TearDown();
    }
}

} // namespace
