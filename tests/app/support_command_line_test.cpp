// The support commands on the command line: which options go with which.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup/command_line.h"

namespace {

// Runs every combination through the parser and compares only accepted or refused, then checks one
// accepted line's fields. The value forms "--report r.txt" and "--report=r.txt" both have to work,
// while a following option must not be swallowed as the file name.
TEST(SupportCommandLine, AcceptedAndRefusedCombinations)
{
    struct SCase {
        std::vector<std::string> args;
        bool ok;
    };
    const SCase cases[] = {
        {{"--doctor"}, true},
        {{"--doctor", "--json"}, true},
        {{"--doctor", "--emulate=busy", "--image", "x.bin"}, true},
        {{"--history"}, true},
        {{"--history", "--json"}, true},
        {{"--report", "r.txt"}, true},
        {{"--report=r.txt", "--emulate"}, true},
        {{"--report"}, false},                    // no file
        {{"--report", "--doctor"}, false},        // an option is no file name
        {{"--doctor", "--history"}, false},       // one at a time
        {{"--doctor", "--report", "r.txt"}, false},
        {{"--doctor", "--device", "1-2"}, false}, // update options
        {{"--doctor", "--check"}, false},
        {{"--doctor", "--list"}, false},
        {{"--doctor", "--headless"}, false},
        {{"--history", "--emulate"}, false},
        {{"--history", "--trace", "t.txt"}, false},
        {{"--report", "r.txt", "--json"}, false},
    };
    for (const SCase& c : cases) {
        // The arguments joined again, only to name the failing case in the messages.
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        // Fresh for each case, so an option or error left by the case before cannot affect this
        // one.
        SCommandLine parsed;
        std::string error;
        EXPECT_EQ(ParseCommandLine(c.args, parsed, error), c.ok) << joined << error;
        if (c.ok) {
            EXPECT_FALSE(parsed.headless) << joined << "(the support commands are not an update run)";
        } else {
            // A refusal has to come with a text, as the bare result would not tell the user which
            // option was wrong.
            EXPECT_FALSE(error.empty()) << joined;
        }
    }
    SCommandLine parsed;
    std::string error;
    // Asserted, because the fields read below mean something only after a successful parse.
    ASSERT_TRUE(ParseCommandLine({"--report=out/report.txt"}, parsed, error));
    EXPECT_EQ(parsed.reportFile, "out/report.txt");
    EXPECT_FALSE(parsed.doctor);
}

// Looks for "--report FILE" with its placeholder, so the usage has to show that this option takes
// a value.
TEST(SupportCommandLine, UsageNamesTheThree)
{
    const std::string usage = CommandLineUsage("lumo-update");
    for (const char* option : {"--doctor", "--history", "--report FILE"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

} // namespace
