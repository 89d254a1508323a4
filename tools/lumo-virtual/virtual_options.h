#pragma once
// lumo-virtual's command line:
//   lumo-virtual [--scenario S] [--state FILE] [--cut-power] -- COMMAND [ARGS...]
//   --scenario S   the emulated instrument's scenario (as lumo-update's
//                  --emulate=S); default "normal", with a real instrument's timing
//   --state FILE   keep the instrument's flash, boot mode and versions in FILE
//                  across runs (read at start; missing = factory-fresh)
//   --cut-power    when COMMAND ends, the instrument loses power at once
//                  instead of finishing what it was doing
//   --help
// "--" may be left out when COMMAND does not start with "-".

#include <string>
#include <vector>

#include "emulator/scenario/scenario.h"

namespace Lumo::Virtual {

struct SVirtualOptions {
    bool help = false;
    std::string scenarioText = "normal";
    Emulator::SScenario scenario;
    std::string stateFile; ///< empty: no state kept
    bool cutPower = false;
    std::vector<std::string> command;
};

/// Parses the arguments after the program name. False with a one-line
/// reason for an unknown option, a missing value, a bad scenario or no
/// command (unless --help).
bool ParseVirtualOptions(const std::vector<std::string>& args, SVirtualOptions& out, std::string& error);

/// The usage text, ending in a newline.
std::string VirtualUsage();

} // namespace Lumo::Virtual
