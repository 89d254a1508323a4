/*
 * Turns the program's arguments into an SCommandLine, keeps one process-wide copy of it and builds
 * the usage text. Parsing fills a local structure that replaces the caller's only at the very end,
 * so a failed parse leaves the caller's options untouched and answers through the error text.
 * Scenario texts are checked by the emulator's own parser, and the usage lists the names the
 * emulator offers.
 */
#include "app/command_line.h"

#include <string_view>

namespace {

// Holds the defaults until SetProgramCommandLine copies other options in. ProgramCommandLine
// returns a reference to this object, so a later set also changes what earlier callers see.
SCommandLine g_programCommandLine;

constexpr std::string_view kEmulate = "--emulate";
constexpr std::string_view kTrace = "--trace";

// The emulate flag and the scenario text change only after the scenario has parsed.
bool SetScenario(std::string_view text, SCommandLine& out, std::string& error)
{
    std::string why;
    if (!Lumo::Emulator::ParseScenario(text, out.scenario, why)) {
        error = "bad scenario '" + std::string(text) + "': " + why;
        return false;
    }
    out.emulate = true;
    out.scenarioText = std::string(text);
    return true;
}

} // namespace

bool ParseCommandLine(const std::vector<std::string>& args, SCommandLine& out, std::string& error)
{
    SCommandLine parsed;
    // The default text is parsed up front, because a plain --emulate only sets the flag and still
    // needs a matching scenario.
    if (!Lumo::Emulator::ParseScenario(parsed.scenarioText, parsed.scenario, error))
        return false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--headless") {
            parsed.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--version") {
            parsed.version = true;
        } else if (arg == kEmulate) {
            // The scenario is left alone, so --emulate after --emulate=NAME keeps NAME.
            parsed.emulate = true;
        } else if (arg.starts_with(kEmulate) && arg[kEmulate.size()] == '=') {
            // The bare option was taken by the branch above, so the index after the prefix exists:
            // in "--emulate=x" the '=' is at 9 and the scenario starts at 10.
            if (!SetScenario(arg.substr(kEmulate.size() + 1), parsed, error))
                return false;
        } else if (arg == kTrace) {
            // "--trace --headless" is an error, not a trace into a file called --headless. A name
            // that begins with two dashes can be given as --trace=NAME.
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
                error = "--trace needs a file name";
                return false;
            }
            // The increment consumes the file name, which the loop would otherwise reject as a
            // stray argument.
            parsed.traceFile = args[++i];
        } else if (arg.starts_with(kTrace) && arg[kTrace.size()] == '=') {
            parsed.traceFile = std::string(arg.substr(kTrace.size() + 1));
            if (parsed.traceFile.empty()) {
                error = "--trace needs a file name";
                return false;
            }
        } else if (arg.starts_with("-")) {
            error = "unknown option '" + std::string(arg) + "'";
            return false;
        } else {
            error = "unexpected argument '" + std::string(arg) + "'";
            return false;
        }
    }
    out = std::move(parsed);
    return true;
}

bool ParseCommandLine(int argc, char** argv, SCommandLine& out, std::string& error)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return ParseCommandLine(args, out, error);
}

std::string CommandLineUsage(const std::string& program)
{
    std::string names;
    for (std::string_view name : Lumo::Emulator::ScenarioNames()) {
        if (!names.empty())
            names += ", ";
        names += name;
    }
    return "Usage: " + program + " [--headless] [--emulate[=SCENARIO]] [--trace FILE]\n"
           "Installs the embedded OS into a connected Lumo Q7L.\n"
           "\n"
           "  --headless            update from the terminal, without a window; exits 0\n"
           "                        once the update completed, 1 when it failed\n"
           "  --emulate[=SCENARIO]  use the emulated instrument instead of USB;\n"
           "                        SCENARIO is NAME[,key=value...], default normal\n"
           "                        (keys: speed=fast|real, version=N, build=N, and\n"
           "                        per scenario n, block, chunk, phase, claims, factor)\n"
           "  --trace FILE          write every frame sent and received to FILE\n"
           "  --help                show this text\n"
           "  --version             show the tool's version\n"
           "\n"
           "Scenarios: " + names + "\n";
}

void SetProgramCommandLine(const SCommandLine& commandLine)
{
    g_programCommandLine = commandLine;
}

const SCommandLine& ProgramCommandLine()
{
    return g_programCommandLine;
}
