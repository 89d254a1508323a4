// The headless session's own decisions: giving up when nothing happens, and
// keeping to the instrument it was given when several are plugged in.
#include <gtest/gtest.h>

#include <memory>

#include "app/terminal/device_list.h"
#include "app/terminal/headless_session.h"
#include "engine/image_test_support.h"
#include "app/resources/embedded_image.h"
#include "support/pump.h"
#include "usb/driver/driver.h"
#include "support/emulated_setup.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"

namespace {

TEST(HeadlessSession, NoInstrumentWithinTheQuietLimit_EndsWithNoInstrument)
{
    // A driver with nothing plugged in.
    auto driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    // The session reaches USB through the installed driver, so this comes before the session is
    // created. The driver is taken out again after the inner block has destroyed the session.
    Brom::USB::Driver::Install(driver);
    {
        ImageTest::CRecordingProgress display;
        CHeadlessSession::SOptions options;
        // The limit is short to keep the test quick, and it reappears in the failure text as
        // "within 1 s".
        options.quietLimit = std::chrono::seconds(1);
        CHeadlessSession session(display, EmbeddedOsImage(), options);
        int finished = 0;
        session.SetOnFinished([&] { ++finished; });
        std::string error;
        // A missing instrument is no start failure: Start succeeds and the session waits for one
        // to be plugged in.
        ASSERT_TRUE(session.Start(error)) << error;
        // Checked before any pumping, so both calls must have been made within Start itself.
        EXPECT_EQ(display.calls, (std::vector<std::string>{"version: v1.12",
                                                           "message: Please connect your Lumo Q7L to the USB port."}));
        // The 30 s are only the test's own patience; the session should give up after its 1 s
        // limit.
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return finished > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::NoInstrument);
        EXPECT_EQ(session.ExitCode(), 3);
        EXPECT_EQ(session.FailureText(), "ERROR: No Lumo Q7L ready within 1 s.");
    }
    Brom::USB::Driver::Install(nullptr);
}

TEST(HeadlessSession, DamagedImage_FailsAtStartWithTheCheckText)
{
    auto driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    Brom::USB::Driver::Install(driver);
    {
        const auto image = EmbeddedOsImage();
        // A copy, because the embedded image is shared with the other tests and must stay intact.
        // It is declared before the session and so outlives it.
        std::vector<uint8_t> damaged(image.begin(), image.end());
        // Flipping all bits changes the byte whatever its value was, so the checksum cannot match
        // by chance.
        damaged[0x20 + 724 + 0x900] ^= 0xFF;
        ImageTest::CRecordingProgress display;
        CHeadlessSession session(display, damaged, {});
        std::string error;
        // The image is checked before any USB work is waited for: the failure comes back from
        // Start directly, with no pumping and no finished callback.
        EXPECT_FALSE(session.Start(error));
        EXPECT_EQ(error, "ERROR: OS BinFile seems broken. Checksum does not match.");
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::Failed);
    }
    Brom::USB::Driver::Install(nullptr);
}

/// Two instruments in OS mode; the session is given the second one, by
/// serial number or by USB port. The first must receive nothing at all,
/// while the second goes through both reboots (each at a new address) and
/// ends with the image in its flash.
TEST(HeadlessSession, ChosenInstrument_IsUpdatedAndTheOtherNeverTouched)
{
    // Each case picks the second instrument by a single key, so serial number and port are proved
    // to work independently.
    const struct {
        const char* serialNumber;
        const char* location;
    } cases[] = {
        {"Q7L00000002", ""},
        {"", "1-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serialNumber) + c.location);
        SDriverSetup setup;
        std::string error;
        // The order of the scenarios decides both index and port: the first instrument is on 1-1,
        // the second on 1-2. A scenario's serial=2 shows up as Q7L00000002.
        ASSERT_TRUE(LumoTest::InstallEmulated({"normal,speed=fast,serial=1", "normal,speed=fast,serial=2"}, setup,
                                              error))
            << error;
        const auto& other = *setup.instruments[0];
        const auto& chosen = *setup.instruments[1];
        // Taken before the session exists, so that any write to the other instrument would show in
        // the comparison at the end.
        const std::vector<uint8_t> otherFlash = Inspect(other).FlashContents();
        {
            ImageTest::CRecordingProgress display;
            CHeadlessSession::SOptions options;
            options.serialNumber = c.serialNumber;
            options.location = c.location;
            CHeadlessSession session(display, EmbeddedOsImage(), options);
            ASSERT_TRUE(session.Start(error)) << error;
            // The console test application offers no IUpdateFinished: the
            // instrument itself shows the update's end.
            ASSERT_TRUE(LumoTest::PumpUntil(
                [&] {
                    const auto v = Inspect(chosen).ReportedVersion();
                    // The first attach is the plugging in, and each of the two reboots adds one,
                    // which makes three. The version is checked as well, because attaching alone
                    // does not prove that the new OS is running.
                    return Inspect(chosen).AttachCount() >= 3 && v.version == 112 && v.build == 182;
                },
                std::chrono::seconds(60)));
            // The instrument can show the end before the session has reached its own verdict, so
            // the test asks only that it has not failed.
            EXPECT_NE(session.GetOutcome(), CHeadlessSession::EOutcome::Failed) << session.FailureText();
        }
        const auto image = EmbeddedOsImage();
        const std::vector<uint8_t> flash = Inspect(chosen).FlashContents();
        // The comparison below runs over the image's length and would read past the end of a
        // shorter flash, hence the ASSERT. Flash beyond the image is not compared.
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        // Four separate proofs that the instrument was left alone: no frame arrived, it did not
        // restart, its flash is unchanged and it is still in OS mode.
        EXPECT_TRUE(Inspect(other).ReceivedFrames().empty());
        EXPECT_EQ(Inspect(other).AttachCount(), 1u);
        EXPECT_EQ(Inspect(other).FlashContents(), otherFlash);
        EXPECT_EQ(Inspect(other).Mode(), Lumo::Emulator::EMode::Os);
        Brom::USB::Driver::Install(nullptr);
    }
}

/// An instrument this user may not open: without a choice the run ends at
/// once as "cannot open"; a run chosen for another instrument is not
/// disturbed by it.
TEST(HeadlessSession, InstrumentWithoutPermission_EndsTheRunOnlyWhenItMayBeTheRunsOwn)
{
    // The only instrument sits on port 1-1. A run chosen for 1-2 finds nothing of its own, ignores
    // the refusal and waits out the quiet limit.
    const struct {
        const char* location;
        CHeadlessSession::EOutcome outcome;
    } cases[] = {
        {"", CHeadlessSession::EOutcome::CannotOpen},
        {"1-1", CHeadlessSession::EOutcome::CannotOpen},
        {"1-2", CHeadlessSession::EOutcome::NoInstrument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        SDriverSetup setup;
        std::string error;
        ASSERT_TRUE(LumoTest::InstallEmulated({"normal,speed=fast"}, setup, error)) << error;
        // Set before the session starts, so that its very first attempt to open the instrument is
        // refused.
        setup.emulated->SetPermissionDenied(0, true);
        {
            ImageTest::CRecordingProgress display;
            CHeadlessSession::SOptions options;
            options.location = c.location;
            options.quietLimit = std::chrono::seconds(2);
            CHeadlessSession session(display, EmbeddedOsImage(), options);
            int finished = 0;
            session.SetOnFinished([&] { ++finished; });
            ASSERT_TRUE(session.Start(error)) << error;
            ASSERT_TRUE(LumoTest::PumpUntil([&] { return finished > 0; }, std::chrono::seconds(30)));
            EXPECT_EQ(session.GetOutcome(), c.outcome) << session.FailureText();
            if (c.outcome == CHeadlessSession::EOutcome::CannotOpen) {
                EXPECT_EQ(session.ExitCode(), 4);
                EXPECT_NE(session.FailureText().find("Permission denied"), std::string::npos)
                    << session.FailureText();
            }
        }
        // Holds in all three cases: an instrument that could not be opened, or was not meant, has
        // received nothing.
        EXPECT_TRUE(Inspect(*setup.instrument).ReceivedFrames().empty());
        Brom::USB::Driver::Install(nullptr);
    }
}

TEST(DeviceList, EveryInstrumentWithItsAccess_AndTheUdevHintWhenPermissionIsMissing)
{
    SDriverSetup setup;
    std::string error;
    ASSERT_TRUE(LumoTest::InstallEmulated(
                    {"normal,speed=fast", "busy,claims=1000,speed=fast", "update-mode,speed=fast,serial=5"}, setup,
                    error))
        << error;
    setup.emulated->SetPermissionDenied(0, true);
    std::vector<SListedDevice> devices;
    ASSERT_TRUE(ListDevices(*setup.driver, true, devices, error)) << error;
    // ASSERT, because the checks below index the list. Its order is that of the scenarios above.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].access, EDeviceAccess::NoPermission);
    EXPECT_EQ(devices[1].access, EDeviceAccess::HeldByOther);
    EXPECT_EQ(devices[2].access, EDeviceAccess::Usable);
    // Only the telling parts are compared here; the full line is pinned below for the usable
    // instrument.
    const std::string denied = DescribeListedDevice(devices[0]);
    EXPECT_NE(denied.find("port 1-1"), std::string::npos) << denied;
    EXPECT_NE(denied.find("no permission"), std::string::npos) << denied;
    EXPECT_NE(denied.find("udev rule"), std::string::npos) << denied;
    EXPECT_EQ(DescribeListedDevice(devices[2]),
              "Lumo Q7L  serial Q7L00000005  OS v0.30 build 36  mode Update  firmware Main  port 1-3  ready");
    // The probe leaves nothing open, and the choice takes queried instruments only.
    Brom::USB::SDeviceFilter filter{{12}, 0, {}, {}};
    // Without a port the filter needs details read from the instrument, and this one could not be
    // opened to read them.
    EXPECT_FALSE(IsUpdateCandidate(devices[0], filter));
    EXPECT_TRUE(IsUpdateCandidate(devices[2], filter));
    filter.location = "1-1";
    // Naming the port is enough to match the instrument that could not be queried, so a run chosen
    // for it can report the missing permission. The usable one on 1-3 drops out.
    EXPECT_TRUE(IsUpdateCandidate(devices[0], filter));
    EXPECT_FALSE(IsUpdateCandidate(devices[2], filter));
    Brom::USB::Driver::Install(nullptr);
}

/// The terminal run against an instrument that another program holds for
/// good: its failure text, with the holder when the platform names one.
std::string HeldInstrumentFailure(const std::string& holder)
{
    auto driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    Brom::USB::Driver::Install(driver);
    std::string text;
    {
        Lumo::Emulator::SScenario busy;
        busy.scenario = Lumo::Emulator::EScenario::Busy;
        busy.speed = Lumo::Emulator::ESpeed::Fast;
        busy.claims = 1000;
        const int device = driver->AddDevice(std::make_shared<Lumo::Emulator::CInstrument>(busy));
        // The holder belongs to the device index that AddDevice returned, and has to be known
        // before the session meets the instrument.
        driver->SetHolder(device, holder);
        ImageTest::CRecordingProgress display;
        CHeadlessSession session(display, EmbeddedOsImage(), {});
        int finished = 0;
        session.SetOnFinished([&] { ++finished; });
        std::string error;
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(session.Start(error)) << error;
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return finished > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::CannotOpen);
        // Copied out here because the session ends with this block.
        text = session.FailureText();
    }
    Brom::USB::Driver::Install(nullptr);
    return text;
}

TEST(HeadlessSession, HeldByAnotherProgram_TheTextNamesItWhereTheSystemShowsIt)
{
    const std::string base = "ERROR: Unable to contact the Lumo Q7L connected to the USB-port. The instrument "
                             "appears to be in use by another application";
    // A known holder follows a colon; with none the sentence simply ends in a full stop.
    EXPECT_EQ(HeldInstrumentFailure("other-tool (process 4242)"), base + ": other-tool (process 4242).");
    EXPECT_EQ(HeldInstrumentFailure(""), base + ".");
}

} // namespace
