// The headless session's own decisions: giving up when nothing happens.
#include <gtest/gtest.h>

#include <memory>

#include "app/headless_session.h"
#include "engine/image_test_support.h"
#include "app/resources/embedded_image.h"
#include "support/pump.h"
#include "usb/driver/driver.h"
#include "usb/driver/emulated/emulated_driver.h"
#include "emulator/instrument.h"

namespace {

TEST(HeadlessSession, NoInstrumentWithinTheQuietLimit_Fails)
{
    // A driver with nothing plugged in.
    auto driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    Brom::USB::Driver::Install(driver);
    {
        ImageTest::CRecordingProgress display;
        CHeadlessSession::SOptions options;
        options.quietLimit = std::chrono::seconds(1);
        CHeadlessSession session(display, EmbeddedOsImage(), options);
        int finished = 0;
        session.SetOnFinished([&] { ++finished; });
        std::string error;
        ASSERT_TRUE(session.Start(error)) << error;
        EXPECT_EQ(display.calls, (std::vector<std::string>{"version: v1.12",
                                                           "message: Please connect your Lumo Q7L to the USB port."}));
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return finished > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::Failed);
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
        std::vector<uint8_t> damaged(image.begin(), image.end());
        damaged[0x20 + 724 + 0x900] ^= 0xFF;
        ImageTest::CRecordingProgress display;
        CHeadlessSession session(display, damaged, {});
        std::string error;
        EXPECT_FALSE(session.Start(error));
        EXPECT_EQ(error, "ERROR: OS BinFile seems broken. Checksum does not match.");
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::Failed);
    }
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
        driver->SetHolder(device, holder);
        ImageTest::CRecordingProgress display;
        CHeadlessSession session(display, EmbeddedOsImage(), {});
        int finished = 0;
        session.SetOnFinished([&] { ++finished; });
        std::string error;
        EXPECT_TRUE(session.Start(error)) << error;
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return finished > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(session.GetOutcome(), CHeadlessSession::EOutcome::Failed);
        text = session.FailureText();
    }
    Brom::USB::Driver::Install(nullptr);
    return text;
}

TEST(HeadlessSession, HeldByAnotherProgram_TheTextNamesItWhereTheSystemShowsIt)
{
    const std::string base = "ERROR: Unable to contact the Lumo Q7L connected to the USB-port. The instrument "
                             "appears to be in use by another application";
    EXPECT_EQ(HeldInstrumentFailure("other-tool (process 4242)"), base + ": other-tool (process 4242).");
    EXPECT_EQ(HeldInstrumentFailure(""), base + ".");
}

} // namespace
