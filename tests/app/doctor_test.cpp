// The doctor's decisions over emulated instruments (the driver the program
// installs for --emulate) and given host facts and lock answers: what blocks
// an update and what only warns, and that the instruments receive nothing.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/support/doctor.h"
#include "app/setup/driver_setup.h"
#include "app/resources/embedded_image.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "support/emulated_setup.h"

namespace {

// Answers of a host that grants both the sleep and the lid-switch lock. Input() starts from these,
// and a test about a refusal replaces input.locks before it runs the doctor.
SSleepLockProbe Granted()
{
    SSleepLockProbe locks;
    locks.reachable = true;
    locks.service = "logind on the system bus";
    locks.sleep.granted = true;
    locks.lidSwitch.granted = true;
    return locks;
}

// A plain host with a readable udev setup and no virtualization set, so that a test adds just the
// fact it is about. The rule file listed here leads to no udev-rule finding in the emulated runs,
// since Input() passes no bus survey.
SHostFacts Host()
{
    SHostFacts host;
    host.system = "Debian GNU/Linux 12 (bookworm)";
    host.hasUdev = true;
    host.udevRules = {SUdevRuleFile{"/usr/lib/udev/rules.d/70-lumo-q7l.rules", true, ""}};
    host.groups = {"users"};
    return host;
}

/// The emulated instruments of `scenarios`, installed as --emulate does,
/// and the doctor's input over them.
class Doctor : public ::testing::Test {
protected:
    // Runs even after an ASSERT has ended a test early, so an installed driver does not carry over
    // into the next test.
    void TearDown() override { UninstallDriver(setup); }

    // Installs the scenarios into the fixture's `setup` and describes them to the doctor. The
    // input borrows the driver as a raw pointer, so it may be used only until
    // UninstallDriver(setup). A failed installation is an EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    SDoctorInput Input(const std::vector<std::string>& scenarios)
    {
        std::string error;
        EXPECT_TRUE(LumoTest::InstallEmulated(scenarios, setup, error)) << error;
        SDoctorInput input;
        input.driver = setup.driver.get();
        input.emulated = true;
        input.host = Host();
        input.locks = Granted();
        input.image = EmbeddedOsImage();
        return input;
    }

    // Findings of one check in the order the doctor gave them, empty when it reported none.
    // Callers take the first with at(0), which throws on an empty result and so fails the test
    // instead of reading past the end.
    static std::vector<SDoctorFinding> Of(const std::vector<SDoctorFinding>& findings, const std::string& check)
    {
        std::vector<SDoctorFinding> out;
        std::copy_if(findings.begin(), findings.end(), std::back_inserter(out),
                     [&](const SDoctorFinding& f) { return f.check == check; });
        return out;
    }

    // Owns the driver that the doctor's input points to, and gives access to the emulated
    // instruments, which the tests inspect after the run.
    SDriverSetup setup;
};

TEST_F(Doctor, OneReadyInstrument_NothingBlocks_AndNothingWasSentToIt)
{
    const std::vector<SDoctorFinding> findings = CDoctor(Input({"normal,serial=4242"})).Run();
    EXPECT_EQ(CDoctor::ExitCode(findings), 0) << CDoctor::FormatText(findings);
    const auto instrument = Of(findings, "instrument");
    ASSERT_EQ(instrument.size(), 1u);
    EXPECT_EQ(instrument[0].level, EDoctorLevel::Ok);
    // The scenario's number is padded to eight digits after the prefix: 4242 becomes Q7L00004242.
    EXPECT_NE(instrument[0].text.find("serial Q7L00004242"), std::string::npos) << instrument[0].text;
    EXPECT_NE(instrument[0].text.find("OS mode"), std::string::npos) << instrument[0].text;
    EXPECT_EQ(instrument[0].port, "1-1");
    EXPECT_EQ(Of(findings, "holder").at(0).level, EDoctorLevel::Ok);
    EXPECT_EQ(Of(findings, "image").at(0).level, EDoctorLevel::Ok);
    // No bus, node or udev rule behind an emulated instrument.
    EXPECT_TRUE(Of(findings, "udev-rule").empty());
    EXPECT_TRUE(Of(findings, "kernel-driver").empty());
    // Asked who it is, probed as a port, and sent no frame at all.
    EXPECT_TRUE(Inspect(*setup.instrument).ReceivedFrames().empty());
}

TEST_F(Doctor, Cases_LevelOfTheDecidingFindingAndExitCode)
{
    // `check` selects the findings to look at and `textHas` picks the deciding one among them,
    // while `exitCode` belongs to the whole run. A warning leaves the exit code at 0; a problem
    // makes it 1.
    struct SCase {
        const char* name;
        std::vector<std::string> scenarios;
        const char* check;
        EDoctorLevel level;
        int exitCode;
        const char* textHas;
    };
    const SCase cases[] = {
        {"no instrument", {}, "usb", EDoctorLevel::Problem, 1, "No instrument"},
        {"held by another program", {"busy,claims=1000"}, "holder", EDoctorLevel::Problem, 1, "Another program holds"},
        {"left in update mode", {"update-mode"}, "instrument", EDoctorLevel::Warning, 0, "Update mode"},
        {"several instruments", {"normal,serial=1", "normal,serial=2"}, "usb", EDoctorLevel::Warning, 0,
         "2 instruments are connected"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SDoctorFinding> findings = CDoctor(Input(c.scenarios)).Run();
        const auto deciding = Of(findings, c.check);
        // One check may report several findings, so the deciding one is found by its text and not
        // by its position.
        const auto match = std::find_if(deciding.begin(), deciding.end(), [&](const SDoctorFinding& f) {
            return f.text.find(c.textHas) != std::string::npos;
        });
        ASSERT_NE(match, deciding.end()) << CDoctor::FormatText(findings);
        EXPECT_EQ(match->level, c.level) << match->text;
        if (c.level == EDoctorLevel::Problem) {
            EXPECT_FALSE(match->fix.empty()) << "a problem comes with its fix";
        }
        EXPECT_EQ(CDoctor::ExitCode(findings), c.exitCode) << CDoctor::FormatText(findings);
        // With no instrument this loop has nothing to visit, so that case rests on the finding and
        // the exit code alone.
        for (const auto& instrument : setup.instruments)
            EXPECT_TRUE(Inspect(*instrument).ReceivedFrames().empty());
        // The next case installs into the same `setup`, so the old driver has to go first and the
        // structure starts empty. After the last case TearDown() calls UninstallDriver() once
        // more, on this empty setup.
        UninstallDriver(setup);
        setup = SDriverSetup{};
    }
}

// One input goes through three runs and is changed in between. The lock and container warnings
// stay in it throughout, so the exit code going from 0 to 1 comes from the image alone.
TEST_F(Doctor, HostAndImage_WarningsDoNotBlock_ABadImageDoes)
{
    SDoctorInput input = Input({"normal"});
    input.locks = SSleepLockProbe{};
    input.locks.error = "no system bus: refused";
    input.host.virtualization = "a container (docker)";
    std::vector<SDoctorFinding> findings = CDoctor(input).Run();
    EXPECT_EQ(CDoctor::ExitCode(findings), 0) << CDoctor::FormatText(findings);
    EXPECT_EQ(Of(findings, "sleep-lock").at(0).level, EDoctorLevel::Warning);
    // When the lock service cannot be asked, the sleep-lock warning stands for both locks; a
    // second finding for the lid would repeat the same cause.
    EXPECT_TRUE(Of(findings, "lid-lock").empty());
    EXPECT_EQ(Of(findings, "virtualization").at(0).level, EDoctorLevel::Warning);
    EXPECT_NE(Of(findings, "virtualization").at(0).text.find("docker"), std::string::npos);

    const std::vector<uint8_t> broken(1000, 0x5A);
    input.image = broken;
    findings = CDoctor(input).Run();
    EXPECT_EQ(Of(findings, "image").at(0).level, EDoctorLevel::Problem);
    EXPECT_EQ(CDoctor::ExitCode(findings), 1);

    // An image file that could not be read: no bytes, but the file's name and the reason. The
    // finding has to name the file so that the user knows which one is meant.
    input.image = {};
    input.imageFile = "missing.bin";
    input.imageError = "cannot read the OS image missing.bin: No such file or directory";
    findings = CDoctor(input).Run();
    EXPECT_NE(Of(findings, "image").at(0).text.find("missing.bin"), std::string::npos);
    EXPECT_EQ(CDoctor::ExitCode(findings), 1);
}

TEST_F(Doctor, Json_OneLinePerCheckThenTheResult)
{
    const std::vector<SDoctorFinding> findings = CDoctor(Input({"busy,claims=1000"})).Run();
    std::istringstream in(CDoctor::FormatJson(findings));
    std::vector<nlohmann::json> lines;
    // A line that is not valid JSON makes parse() throw, which fails the test; this also proves
    // that no object is spread over several lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    // One line for each finding plus the closing result line. ASSERT, because lines[0] and
    // lines.back() need a line to exist.
    ASSERT_EQ(lines.size(), findings.size() + 1);
    EXPECT_EQ(lines[0]["event"], "check");
    EXPECT_EQ(lines[0]["check"], "tool");
    const auto held = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l["check"] == "holder"; });
    ASSERT_NE(held, lines.end());
    EXPECT_EQ((*held)["level"], "problem");
    EXPECT_EQ((*held)["port"], "1-1");
    EXPECT_TRUE((*held)["fix"].is_string());
    EXPECT_EQ(lines.back()["event"], "result");
    // The held instrument counts as a single problem, although the output has a line for every
    // other check as well.
    EXPECT_EQ(lines.back()["problems"], 1);
    EXPECT_EQ(lines.back()["exitCode"], 1);
}

} // namespace
