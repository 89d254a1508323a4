// The program's command line: options, values, scenario texts and errors.
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace {

using Args = std::vector<std::string>;
using Lumo::Emulator::EScenario;
using Lumo::Emulator::ESpeed;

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
        SCommandLine cmd;
        std::string error;
        ASSERT_TRUE(ParseCommandLine(c.args, cmd, error)) << error;
        EXPECT_EQ(cmd.headless, c.headless);
        EXPECT_EQ(cmd.emulate, c.emulate);
        EXPECT_EQ(cmd.scenario.scenario, c.scenario);
        EXPECT_EQ(cmd.scenario.speed, c.speed);
        EXPECT_EQ(cmd.traceFile, c.trace);
        EXPECT_EQ(cmd.help, c.help);
    }
}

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
        cmd.headless = true; // untouched on failure
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, cmd, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_TRUE(cmd.headless);
    }
}

TEST(CommandLine, Usage_NamesEveryOptionAndScenario)
{
    const std::string usage = CommandLineUsage("lumo-update");
    for (const char* part : {"--headless", "--emulate[=SCENARIO]", "--trace FILE", "--help", "small-messages",
                             "stuck-in-os", "Usage: lumo-update"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

} // namespace
