// The program's command line: options, values, scenario texts and errors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup/command_line.h"

namespace {

using Args = std::vector<std::string>;
using Lumo::Emulator::EScenario;
using Lumo::Emulator::ESpeed;

// An empty argument list is valid input: the parser returns true, with headless, emulate and help
// false and no trace file.
TEST(CommandLine, NoArguments_OpensTheWindowOnRealUsb)
{
    SCommandLine cmd;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(Args{}, cmd, error)) << error;
    EXPECT_FALSE(cmd.headless);
    EXPECT_FALSE(cmd.emulate);
    EXPECT_FALSE(cmd.help);
    EXPECT_TRUE(cmd.traceFile.empty());
}

// Each row lists the fields compared, so an option that also changed one of the others would fail
// here. Rows without --emulate still fill in Normal and Real, but those two are compared only when
// an instrument is expected.
TEST(CommandLine, ValidForms_AreParsed)
{
    struct SCase {
        Args args;
        bool headless;
        bool emulate;
        EScenario scenario;
        ESpeed speed;
        std::string trace;
        bool help;
    } cases[] = {
        {{"--headless"}, true, false, EScenario::Normal, ESpeed::Real, "", false},
        {{"--emulate"}, false, true, EScenario::Normal, ESpeed::Real, "", false},
        {{"--headless", "--emulate=normal,speed=fast", "--trace", "t.txt"}, true, true, EScenario::Normal,
         ESpeed::Fast, "t.txt", false},
        {{"--emulate=small-messages,speed=fast", "--trace=wire.log"}, false, true, EScenario::SmallMessages,
         ESpeed::Fast, "wire.log", false},
        {{"--emulate=unplug,phase=data,chunk=3", "--headless"}, true, true, EScenario::Unplug, ESpeed::Real, "",
         false},
        {{"--help"}, false, false, EScenario::Normal, ESpeed::Real, "", true},
        {{"-h", "--headless"}, true, false, EScenario::Normal, ESpeed::Real, "", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A new struct for each row, since the parser fills in the caller's: a value from the row
        // before could otherwise hide a field left unset.
        SCommandLine cmd;
        std::string error;
        ASSERT_TRUE(ParseCommandLine(c.args, cmd, error)) << error;
        EXPECT_EQ(cmd.headless, c.headless);
        EXPECT_EQ(cmd.emulate, c.emulate);
        // Stops the test on a wrong count, because the lines below read element 0 and an empty
        // list has none.
        ASSERT_EQ(cmd.scenarios.size(), c.emulate ? 1u : 0u);
        if (c.emulate) {
            EXPECT_EQ(cmd.scenarios[0].scenario, c.scenario);
            EXPECT_EQ(cmd.scenarios[0].speed, c.speed);
        }
        EXPECT_EQ(cmd.traceFile, c.trace);
        EXPECT_EQ(cmd.help, c.help);
    }
}

// The parser must return false and put the quoted part somewhere in its error text; the rest of
// the wording is free. A --trace followed by another option lacks its value: --headless is not
// taken as the file name.
TEST(CommandLine, BadForms_AreErrorsNamingTheCulprit)
{
    struct SCase {
        Args args;
        std::string errorPart;
    } cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"--headles"}, "--headles"},
        {{"-x"}, "-x"},
        {{"image.bin"}, "image.bin"},
        {{"--trace"}, "--trace needs a file name"},
        {{"--trace", "--headless"}, "--trace needs a file name"},
        {{"--trace="}, "--trace needs a file name"},
        {{"--emulate=warp-speed"}, "warp-speed"},
        {{"--emulate=normal,speed=ludicrous"}, "speed"},
        {{"--emulate=normal,chunk=3"}, "chunk"},
        {{"--emulate="}, "bad scenario"},
        {{"--emulatex"}, "--emulatex"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SCommandLine cmd;
        // True is the opposite of what a run without options gives, so a parser that cleared the
        // struct before failing would be caught by the last check of the loop.
        cmd.headless = true; // untouched on failure
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, cmd, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_TRUE(cmd.headless);
    }
}

// The rows expect headless from --check, from --device and from --json with --wait, but not from
// --list or from --image alone: naming an image file does not by itself select the headless run.
TEST(CommandLine, TerminalOptions_AreParsedAndImplyTheTerminalRun)
{
    struct SCase {
        Args args;
        bool headless;
        bool list;
        bool check;
        bool json;
        std::string device;
        std::string image;
        // Rows without --wait expect 60, the default in seconds.
        int wait;
        // The texts as stored, one for each --emulate. The bare option is stored as normal, so the
        // last row's three options give three texts.
        std::vector<std::string> scenarios;
    } cases[] = {
        {{"--list"}, false, true, false, false, "", "", 60, {}},
        {{"--check"}, true, false, true, false, "", "", 60, {}},
        {{"--json", "--wait", "5"}, true, false, false, true, "", "", 5, {}},
        {{"--device", "Q7L00142857"}, true, false, false, false, "Q7L00142857", "", 60, {}},
        {{"--device=1-2.4", "--image=os.bin"}, true, false, false, false, "1-2.4", "os.bin", 60, {}},
        {{"--image", "os.bin"}, false, false, false, false, "", "os.bin", 60, {}},
        {{"--emulate", "--emulate=busy,serial=3", "--emulate=update-mode"}, false, false, false, false, "", "", 60,
         {"normal", "busy,serial=3", "update-mode"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SCommandLine cmd;
        std::string error;
        ASSERT_TRUE(ParseCommandLine(c.args, cmd, error)) << error;
        EXPECT_EQ(cmd.headless, c.headless);
        EXPECT_EQ(cmd.list, c.list);
        EXPECT_EQ(cmd.check, c.check);
        EXPECT_EQ(cmd.json, c.json);
        EXPECT_EQ(cmd.device, c.device);
        EXPECT_EQ(cmd.imageFile, c.image);
        EXPECT_EQ(cmd.waitSeconds, c.wait);
        EXPECT_EQ(cmd.scenarioTexts, c.scenarios);
        EXPECT_EQ(cmd.emulate, !c.scenarios.empty());
    }
}

// Each --emulate plugs in one instrument: the command line holds each once,
// in plug-in order, with the serial number it is plugged in with.
TEST(CommandLine, EmulatedInstruments_AreHeldOnceEachWithTheirSerialNumbers)
{
    struct SInstrument {
        std::string text;
        EScenario scenario;
        uint32_t serial;
    };
    // An instrument without serial= gets 142857 plus its place in plug-in order, counted from 0
    // and including those with a number of their own. In the last row unplug is third, so it gets
    // 142857 + 2 = 142859 although the second one has serial 1.
    struct SCase {
        Args args;
        std::vector<SInstrument> instruments;
    } cases[] = {
        {{}, {}},
        {{"--headless"}, {}},
        {{"--emulate"}, {{"normal", EScenario::Normal, 142857}}},
        {{"--emulate=busy,serial=3"}, {{"busy,serial=3", EScenario::Busy, 3}}},
        {{"--emulate", "--emulate"}, {{"normal", EScenario::Normal, 142857}, {"normal", EScenario::Normal, 142858}}},
        {{"--emulate=update-mode,serial=9", "--headless", "--emulate"},
         {{"update-mode,serial=9", EScenario::UpdateMode, 9}, {"normal", EScenario::Normal, 142858}}},
        {{"--emulate=busy", "--emulate=normal,serial=1", "--emulate=unplug"},
         {{"busy", EScenario::Busy, 142857}, {"normal,serial=1", EScenario::Normal, 1},
          {"unplug", EScenario::Unplug, 142859}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SCommandLine cmd;
        std::string error;
        ASSERT_TRUE(ParseCommandLine(c.args, cmd, error)) << error;
        EXPECT_EQ(cmd.emulate, !c.instruments.empty());
        // The texts and the parsed scenarios match index for index; both lengths are checked
        // before the loop reads them by the expected count.
        ASSERT_EQ(cmd.scenarioTexts.size(), c.instruments.size());
        ASSERT_EQ(cmd.scenarios.size(), c.instruments.size());
        for (size_t i = 0; i < c.instruments.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cmd.scenarioTexts[i], c.instruments[i].text);
            EXPECT_EQ(cmd.scenarios[i].scenario, c.instruments[i].scenario);
            EXPECT_EQ(cmd.scenarios[i].serialNumber, std::optional<uint32_t>(c.instruments[i].serial));
        }
    }
}

// Some rows mark limits: a wait of 0 or 86401 seconds is refused, and so is a serial of 0 or of
// nine digits. In the last row busy is second and names no serial, so it would get 142857 + 1 =
// 142858, which the first instrument already holds; that clash is an error, not a move to the next
// free number.
TEST(CommandLine, TerminalOptionErrors_NameTheCulprit)
{
    struct SCase {
        Args args;
        std::string errorPart;
    } cases[] = {
        {{"--device"}, "--device needs a serial number or a USB port"},
        {{"--device="}, "--device needs"},
        {{"--image", "--check"}, "--image needs a file name"},
        {{"--wait", "soon"}, "--wait needs a number of seconds"},
        {{"--wait=0"}, "--wait needs"},
        {{"--wait=86401"}, "--wait needs"},
        {{"--list", "--device", "1-1"}, "--list takes no"},
        // --list goes with --json (a listing as JSON lines), not with what
        // only an update uses.
        {{"--list", "--allow-older"}, "--list takes no"},
        {{"--check", "--allow-reinstall"}, "--check installs nothing"},
        {{"--emulate=normal,serial=0"}, "serial"},
        {{"--emulate=normal,serial=100000000"}, "serial"},
        {{"--emulate=normal,serial=142858", "--emulate=busy"}, "two emulated instruments with serial number 142858"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SCommandLine cmd;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, cmd, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(CommandLine, UsbPortText_IsToldApartFromASerialNumber)
{
    // A port is a number, one dash, then numbers joined by single dots; the number after the dash
    // may be 0.
    for (const char* port : {"1-1", "1-2.4", "3-1.2.3.4", "12-0"})
        EXPECT_TRUE(IsUsbPortText(port)) << port;
    // What breaks the form: a number missing beside a dash or a dot, a letter, a second dash, or
    // no dash at all. Plain digits such as 142857 are therefore not a port.
    for (const char* other : {"", "Q7L00142857", "1-", "-1", "1-2.", "1-.2", "1-2..3", "a-1", "1-2-3", "142857"})
        EXPECT_FALSE(IsUsbPortText(other)) << other;
}

TEST(CommandLine, Usage_NamesEveryOptionAndScenario)
{
    const std::string usage = CommandLineUsage("lumo-update");
    // Each part is searched for on its own, so the order and layout of the help may change but not
    // these spellings. The program name passed in must appear in the Usage line.
    for (const char* part : {"--headless", "--emulate[=SCENARIO]", "--trace FILE", "--help", "small-messages",
                             "stuck-in-os", "Usage: lumo-update", "--list", "--device SERIAL|PORT", "--check",
                             "--image FILE", "--json", "--wait SECONDS", "Exit codes:"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

} // namespace
