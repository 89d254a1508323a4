// Scenario texts NAME[,key=value...]: every name exists, keys and values are
// checked, nothing unknown is silently ignored.

#include <gtest/gtest.h>

#include "emulator/scenario/scenario.h"

using namespace Lumo::Emulator;

TEST(ScenarioParse, EveryNameOfTheListParsesToItself)
{
    // The order counts as well as the names, because the lists are compared as vectors. A new
    // scenario has to be added here at the same position.
    const std::vector<std::string_view> expected = {
        "normal", "update-mode", "no-ui", "ui-no-text", "no-it", "stuck-in-os", "wrong-build",
        "refuse-erase", "refuse-begin", "refuse-data", "refuse-end", "drop-reply", "bad-crc",
        "unplug", "busy", "small-messages", "large-messages", "empty-flash-list", "slow",
        "no-interrupt", "no-serial-string", "messages-4096", "stall-in",
        "max-message-stall", "small-update-messages", "power-loss",
        "trace-first", "slow-boot", "no-serial-in-update-mode", "leave-with-errors",
        "stall-out", "nak-out"};
    const auto names = ScenarioNames();
    // ASSERT stops the test when the lists differ, so the loop below does run over the names the
    // parser knows.
    ASSERT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
    for (const auto name : expected) {
        SScenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(name, s, error)) << name << ": " << error;
        // Turning the parsed value back into text catches a name that parses but is mapped to a
        // neighbouring scenario.
        EXPECT_EQ(ScenarioName(s.scenario), name);
    }
}

// Other tests rely on these values when their scenario text leaves out the keys, for example the
// behaviour test of "normal", which expects version 110 and build 100.
TEST(ScenarioParse, Defaults_RealSpeedAndVersion110Build100)
{
    SScenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario("normal", s, error));
    EXPECT_EQ(s.speed, ESpeed::Real);
    EXPECT_EQ(s.osVersion, 110);
    EXPECT_EQ(s.osBuild, 100);
    EXPECT_EQ(s.flashMiB, 4u);
}

TEST(ScenarioParse, Keys_SetTheirFields)
{
    SScenario s;
    std::string error;
    // Several keys in one text, so this also shows that they are taken independently of each
    // other.
    ASSERT_TRUE(ParseScenario("unplug,phase=erase,chunk=3,speed=fast,version=112,build=182", s, error)) << error;
    EXPECT_EQ(s.scenario, EScenario::Unplug);
    EXPECT_EQ(s.phase, EPhase::Erase);
    EXPECT_EQ(s.chunk, 3u);
    EXPECT_EQ(s.speed, ESpeed::Fast);
    EXPECT_EQ(s.osVersion, 112);
    EXPECT_EQ(s.osBuild, 182);
    // `s` is used again for each text below. After each parse the test looks at the fields that
    // text names.
    ASSERT_TRUE(ParseScenario("refuse-end,times=2", s, error)) << error;
    EXPECT_EQ(s.times, 2u);
    ASSERT_TRUE(ParseScenario("power-loss,phase=reboot", s, error)) << error;
    EXPECT_EQ(s.scenario, EScenario::PowerLoss);
    EXPECT_EQ(s.phase, EPhase::Reboot);
    ASSERT_TRUE(ParseScenario("drop-reply,n=12", s, error));
    EXPECT_EQ(s.n, 12u);
    ASSERT_TRUE(ParseScenario("refuse-erase,block=0", s, error));
    // Zero is valid here because blocks count from 0, while n counts requests from 1 and refuses
    // 0.
    EXPECT_EQ(s.block, 0u);
    ASSERT_TRUE(ParseScenario("busy,claims=2", s, error));
    EXPECT_EQ(s.claims, 2u);
    ASSERT_TRUE(ParseScenario("slow,factor=2", s, error));
    EXPECT_EQ(s.factor, 2u);
    EXPECT_FALSE(s.serialNumber.has_value());
    // Without a serial key the number is 142857 plus the index, so instrument 2 gets 142859 and
    // several instruments can be told apart.
    EXPECT_EQ(SerialNumberFor(s, 0), 142857u);
    EXPECT_EQ(SerialNumberFor(s, 2), 142859u);
    ASSERT_TRUE(ParseScenario("large-messages,flash=64", s, error)) << error;
    EXPECT_EQ(s.flashMiB, 64u);
    ASSERT_TRUE(ParseScenario("busy,serial=99999999", s, error)) << error;
    EXPECT_EQ(s.serialNumber, 99999999u);
    // A number given in the text is used as it stands: the index 2 is not added.
    EXPECT_EQ(SerialNumberFor(s, 2), 99999999u);
}

TEST(ScenarioParse, BadTexts_AreClearErrors)
{
    // `mentions` is a part of the message and not the whole, so the wording around it may change
    // without breaking the test.
    struct SCase {
        const char* text;
        const char* mentions;
    };
    // Some cases depend on the scenario: phase=reboot is good for power-loss but not for unplug,
    // and times is good for refuse-end but not for unplug. Others are about form: a trailing comma
    // leaves an empty pair, and names are case-sensitive.
    const SCase cases[] = {
        {"", "unknown scenario"},
        {"Normal", "unknown scenario \"Normal\""},
        {"normal-ish", "unknown scenario"},
        {"normal,n=2", "takes no key \"n\""},
        {"normal,colour=red", "takes no key \"colour\""},
        {"drop-reply,n=0", "bad value \"0\" for key \"n\""},
        {"drop-reply,n=two", "bad value"},
        {"drop-reply,n=", "bad value"},
        {"normal,speed=warp", "bad value \"warp\""},
        {"normal,version=65535", "bad value"},
        {"unplug,phase=later", "bad value \"later\""},
        {"unplug,phase=reboot", "bad value \"reboot\""},
        {"unplug,times=1", "takes no key \"times\""},
        {"refuse-begin,times=0", "bad value \"0\""},
        {"normal,flash=0", "bad value \"0\" for key \"flash\""},
        {"normal,flash=1025", "bad value \"1025\""},
        {"normal,flash=16M", "bad value \"16M\""},
        {"normal,speed", "expected key=value"},
        {"normal,", "expected key=value"},
        {"normal,=fast", "expected key=value"},
        {"normal,speed=fast,speed=real", "given twice"},
    };
    for (const auto& c : cases) {
        SScenario s;
        // Differs from the default of 110, so a parser that resets the output or fills it in
        // before it finds the error is caught below.
        s.osVersion = 7;
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, s, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(s.osVersion, 7) << "output untouched on failure";
    }
}
