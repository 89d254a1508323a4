/*
 * Turns each scenario into one --emulate= argument and hands the parsed result to InstallDriver; a
 * parse failure returns before that call.
 */
#include "support/emulated_setup.h"

namespace LumoTest {

bool InstallEmulated(const std::vector<std::string>& scenarios, SDriverSetup& setup, std::string& error)
{
    std::vector<std::string> args;
    for (const std::string& scenario : scenarios)
        args.push_back("--emulate=" + scenario);
    SCommandLine commandLine;
    if (!ParseCommandLine(args, commandLine, error))
        return false;
    return InstallDriver(commandLine, setup, error);
}

} // namespace LumoTest
