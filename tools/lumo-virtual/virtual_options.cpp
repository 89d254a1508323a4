/*
 * Turns the argument list into options followed by a command. Options are read from the left until
 * "--" or the first argument that does not begin with "-"; the rest becomes the command,
 * untouched. Results gather in a local object that replaces the caller's only after every check
 * has passed.
 */
#include "lumo-virtual/virtual_options.h"

namespace Lumo::Virtual {

bool ParseVirtualOptions(const std::vector<std::string>& args, SVirtualOptions& out, std::string& error)
{
    SVirtualOptions o;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the text after the first "=", so "--state=a=b" gives "a=b", or else consumes the
        // next argument whatever it looks like: "--state --cut-power" names a file "--cut-power".
        // Advancing i does not disturb a, which stays bound to the option itself.
        auto value = [&](std::string& into) {
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                into = a.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                into = args[++i];
            } else {
                error = a + " needs a value";
                return false;
            }
            // Catches both "--state=" and an empty next argument. Without a "=", eq is npos and
            // substr returns the whole option name.
            if (into.empty()) {
                error = a.substr(0, eq) + " needs a value";
                return false;
            }
            return true;
        };
        // Steps past the separator, so it does not become the command's first word.
        if (a == "--") {
            ++i;
            break;
        }
        // Parsing continues after this, so a later unknown option still fails the whole line.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--scenario" || a.rfind("--scenario=", 0) == 0) {
            if (!value(o.scenarioText))
                return false;
        } else if (a == "--state" || a.rfind("--state=", 0) == 0) {
            if (!value(o.stateFile))
                return false;
        } else if (a == "--cut-power") {
            o.cutPower = true;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            break; // the command
        }
    }
    // i is at the command's first word, or at the end when there is none, which leaves the command
    // empty.
    o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    std::string why;
    // Runs on the default text too, so scenario is filled in even when the option was not given.
    if (!Emulator::ParseScenario(o.scenarioText, o.scenario, why)) {
        error = "--scenario: " + why;
        return false;
    }
    if (o.command.empty() && !o.help) {
        error = "no command to run (lumo-virtual [options] -- COMMAND [ARGS...])";
        return false;
    }
    out = std::move(o);
    return true;
}

std::string VirtualUsage()
{
    return "Usage: lumo-virtual [--scenario S] [--state FILE] [--cut-power] -- COMMAND [ARGS...]\n"
           "Plugs an emulated Lumo Q7L into a virtual USB bus (umockdev) and runs COMMAND,\n"
           "which reaches it through libusb as it would a real one, e.g.\n"
           "  lumo-virtual --state q7l.state -- lumo-update --headless\n"
           "\n"
           "  --scenario S   the instrument's scenario, as lumo-update's --emulate=S\n"
           "                 (default: normal, with a real instrument's timing)\n"
           "  --state FILE   keep what the instrument keeps without power (flash, boot\n"
           "                 mode, versions, serial number) in FILE across runs; a missing\n"
           "                 FILE is a factory-fresh instrument\n"
           "  --cut-power    when COMMAND ends, the instrument loses power at once\n"
           "                 instead of finishing what it was doing\n"
           "  --help         this text\n"
           "\n"
           "Exit code: COMMAND's (128+N when a signal N ended it); 125 when lumo-virtual\n"
           "itself fails (bad option or state file, no umockdev, the state not saved);\n"
           "126 when COMMAND cannot be started, 127 when it is not found.\n";
}

} // namespace Lumo::Virtual
