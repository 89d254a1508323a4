// The driver a run installs for --emulate: the instruments the command line
// parsed, plugged into the emulated backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/setup/driver_setup.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "support/emulated_setup.h"
#include "usb/device_query.h"
#include "usb/driver/driver.h"

using namespace Brom::USB::Driver;

TEST(EmulatedInstall, GoodScenario_InstallsADriverWithOneInstrument)
{
    SDriverSetup setup;
    std::string error;
    ASSERT_TRUE(LumoTest::InstallEmulated({"update-mode,speed=fast"}, setup, error)) << error;
    // Current gives the driver installed for the whole process, so this shows that the driver
    // handed back in setup is the one in use.
    EXPECT_EQ(Current(), setup.driver);
    EXPECT_EQ(Current()->BackendName(), "emulated");
    std::vector<std::string> paths;
    int32_t code = 0;
    ASSERT_TRUE(Current()->Enumerate(0, paths, code));
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_EQ(Inspect(*setup.instrument).Mode(), Lumo::Emulator::EMode::Update);
    // Takes the process-wide driver out again so that it does not carry over into the next test.
    Install(nullptr);
}

TEST(EmulatedInstall, SeveralScenarios_EachInstrumentInItsOwnPortWithItsOwnSerialNumber)
{
    SDriverSetup setup;
    std::string error;
    ASSERT_TRUE(LumoTest::InstallEmulated({"normal,speed=fast", "update-mode,speed=fast,serial=77", "busy"}, setup,
                                         error))
        << error;
    ASSERT_EQ(setup.instruments.size(), 3u);
    EXPECT_EQ(setup.instrument, setup.instruments[0]);
    EXPECT_EQ(Inspect(*setup.instruments[1]).Mode(), Lumo::Emulator::EMode::Update);
    std::vector<std::string> paths;
    int32_t code = 0;
    ASSERT_TRUE(Current()->Enumerate(0, paths, code));
    // The count must be 3 before the loop, since its index also reads the three serials below.
    ASSERT_EQ(paths.size(), 3u);
    // Q7L and the serial padded to eight digits: 77 becomes Q7L00000077. The third instrument
    // names no serial and gets 142857 + 2, its place counted from 0.
    const char* serials[] = {"Q7L00142857", "Q7L00000077", "Q7L00142859"};
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // Ports are numbered from 1 in plug-in order, so index 0 sits at 1-1.
        EXPECT_EQ(Current()->Location(paths[i]), "1-" + std::to_string(i + 1));
        Brom::USB::CUSBDeviceInfo info;
        int32_t openError = 0;
        ASSERT_EQ(Brom::USB::QueryDevice(*Current(), paths[i], 0, info, openError), Brom::USB::EQueryResult::Queried);
        EXPECT_EQ(info.serialNumber, serials[i]);
        EXPECT_EQ(info.location, "1-" + std::to_string(i + 1));
    }
    // The port stays when the instrument reboots; the path does not.
    HandsOn(*setup.instruments[0]).Unplug();
    HandsOn(*setup.instruments[0]).Plug();
    std::vector<std::string> after;
    ASSERT_TRUE(Current()->Enumerate(0, after, code));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[0], paths[0]);
    EXPECT_EQ(Current()->Location(after[0]), "1-1");
    // For these two texts the driver knows no port and answers with an empty string.
    EXPECT_EQ(Current()->Location("emu:9@2"), "");
    EXPECT_EQ(Current()->Location("usb:1-2:0@3"), "");
    Install(nullptr);
}

TEST(EmulatedInstall, BadScenario_IsAnErrorAndInstallsNothing)
{
    // Starts without a driver, so that one left by an earlier test cannot be mistaken below for
    // one installed by the bad scenario.
    Install(nullptr);
    SDriverSetup setup;
    std::string error;
    EXPECT_FALSE(LumoTest::InstallEmulated({"normal,wobble=1"}, setup, error));
    EXPECT_NE(error.find("wobble"), std::string::npos);
    EXPECT_EQ(Current(), nullptr);
    EXPECT_EQ(setup.driver, nullptr);
}
