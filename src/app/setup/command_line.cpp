/*
 * Turns the program's arguments into an SCommandLine, builds the help text and keeps the chosen
 * options for the window. ParseCommandLine reads the arguments into a local result, gives each
 * emulated instrument its serial number, refuses options that do not go together, and only then
 * settles whether the run is headless and fills the caller's object. A failure returns false with
 * one line in error. The help text is written by hand except for the scenario list, which comes
 * from the emulator's own tables, so a new option has to be added to the parser and to the text.
 */
#include "app/setup/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string_view>

namespace {

SCommandLine g_programCommandLine;

constexpr std::string_view kEmulate = "--emulate";

// Appends to scenarioTexts and scenarios together, so that entry i of one describes entry i of the
// other. A text that does not parse changes neither list.
bool AddScenario(std::string_view text, SCommandLine& out, std::string& error)
{
    Lumo::Emulator::SScenario scenario;
    std::string why;
    if (!Lumo::Emulator::ParseScenario(text, scenario, why)) {
        error = "bad scenario '" + std::string(text) + "': " + why;
        return false;
    }
    out.emulate = true;
    out.scenarioTexts.emplace_back(text);
    out.scenarios.push_back(scenario);
    return true;
}

/// An option with a value, as "--name VALUE" or "--name=VALUE". Returns
/// false when `arg` is not this option; sets `error` when it is but has no
/// usable value.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view name, const char* what,
               std::string& value, std::string& error)
{
    const std::string_view arg = args[i];
    if (arg == name) {
        // A following argument that begins with two dashes counts as a missing value, so "--trace
        // --json" is an error. One dash is let through ("--wait -5" reaches the range check), and
        // "--trace=--json" does name a file "--json", because the form with '=' has no such test.
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
            error = std::string(name) + " needs " + what;
            return true;
        }
        // Moves the caller's loop index onto the value, so that the loop does not read it again as
        // an argument of its own.
        value = args[++i];
        return true;
    }
    // The character after the name has to be '=': "--tracefile" also starts with "--trace", but
    // has 'f' there and ends up as an unknown option. The size is compared first so that the index
    // stays inside the text.
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = std::string(arg.substr(name.size() + 1));
        if (value.empty())
            error = std::string(name) + " needs " + what;
        return true;
    }
    return false;
}

} // namespace

bool IsUsbPortText(const std::string& text)
{
    // <bus>-<port>[.<port>...]: digits, one dash after the bus, dots between ports.
    const size_t dash = text.find('-');
    // Refuses text without a dash, with nothing before it ("-2") or with nothing after it ("1-").
    if (dash == std::string::npos || dash == 0 || dash + 1 >= text.size())
        return false;
    for (size_t i = 0; i < dash; ++i) {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can have for bytes above 127.
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    // True while the last character read was a digit, so a dot is accepted only after one. "1-2.4"
    // ends on a digit and passes; "1-2." ends with false; "1-.2" and "1-2..4" fail at the dot that
    // has no digit before it.
    bool digitBefore = false;
    for (size_t i = dash + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

// Parsed here rather than by wxCmdLineParser, which cannot say what these
// options say: an option's value there is never optional (--emulate alone
// would take the next argument as its scenario), an option takes the next
// argument as its value even when that is another option (--trace --json
// would trace into a file named "--json"), a bare "--" ends the options
// instead of being refused, and its errors are printed, in its own words
// and without the leading dashes, rather than handed back as one line.
bool ParseCommandLine(const std::vector<std::string>& args, SCommandLine& out, std::string& error)
{
    // Filled in place of `out`, which is assigned only at the very end: after a failure the
    // caller's object is as it was.
    SCommandLine parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        std::string value;
        if (arg == "--headless") {
            parsed.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--version") {
            parsed.version = true;
        } else if (arg == "--list") {
            parsed.list = true;
        } else if (arg == "--check") {
            parsed.check = true;
        } else if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--allow-older") {
            parsed.allowOlder = true;
        } else if (arg == "--allow-reinstall") {
            parsed.allowReinstall = true;
        } else if (arg == kEmulate) {
            // A bare --emulate leaves the next argument alone: "--emulate busy" adds a normal
            // instrument and then fails on "busy" as an unexpected argument.
            if (!AddScenario("normal", parsed, error))
                return false;
        } else if (arg.starts_with(kEmulate) && arg.size() > kEmulate.size() && arg[kEmulate.size()] == '=') {
            // "--emulate=" passes an empty text on to ParseScenario, whereas the options read by
            // TakeValue refuse an empty value themselves.
            if (!AddScenario(arg.substr(kEmulate.size() + 1), parsed, error))
                return false;
        } else if (arg == "--doctor") {
            parsed.doctor = true;
        } else if (arg == "--history") {
            parsed.history = true;
        } else if (TakeValue(args, i, "--report", "a file name", value, error)) {
            // TakeValue returns true for its option even when the value is missing, so error is
            // what tells the two cases apart. The caller must therefore pass error in empty; old
            // text in it would make a good option fail.
            if (!error.empty())
                return false;
            parsed.reportFile = value;
        } else if (TakeValue(args, i, "--trace", "a file name", value, error)) {
            if (!error.empty())
                return false;
            // Given twice, an option with a value keeps the last one; only --emulate adds up.
            parsed.traceFile = value;
        } else if (TakeValue(args, i, "--image", "a file name", value, error)) {
            if (!error.empty())
                return false;
            parsed.imageFile = value;
        } else if (TakeValue(args, i, "--device", "a serial number or a USB port", value, error)) {
            if (!error.empty())
                return false;
            // Stored as typed: whether it is a serial number or a USB port is not examined here.
            parsed.device = value;
        } else if (TakeValue(args, i, "--wait", "a number of seconds", value, error)) {
            if (!error.empty())
                return false;
            int seconds = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // from_chars stops at the first character that does not belong to the number, so "30s"
            // leaves end short of the text's end and is refused. A number too large for int sets
            // ec, and "0" or "-5" fails the lower bound. The upper bound, 86400 seconds, is one
            // day.
            if (ec != std::errc{} || end != value.data() + value.size() || seconds < 1 || seconds > 86400) {
                error = "--wait needs a number of seconds from 1 to 86400, not '" + value + "'";
                return false;
            }
            parsed.waitSeconds = seconds;
        } else if (arg.starts_with("-")) {
            // Has to come after all known options, since it catches everything left that begins
            // with a dash. A switch written with a value, such as "--list=1", ends here too.
            error = "unknown option '" + std::string(arg) + "'";
            return false;
        } else {
            error = "unexpected argument '" + std::string(arg) + "'";
            return false;
        }
    }

    std::set<uint32_t> serials;
    for (size_t i = 0; i < parsed.scenarios.size(); ++i) {
        Lumo::Emulator::SScenario& scenario = parsed.scenarios[i];
        // Runs after the loop, when all scenarios are known, and passes each one's position along.
        // The number is written back, so later code finds one in every scenario.
        scenario.serialNumber = Lumo::Emulator::SerialNumberFor(scenario, i);
        // insert reports false for a number already in the set. Numbers must differ because
        // --device picks an instrument by its serial number.
        if (!serials.insert(*scenario.serialNumber).second) {
            error = "two emulated instruments with serial number " + std::to_string(*scenario.serialNumber);
            return false;
        }
    }
    // Options not tested here may accompany --list: "--list --json" passes, and so do --emulate,
    // --trace and --wait.
    if (parsed.list && (parsed.check || !parsed.device.empty() || !parsed.imageFile.empty() || parsed.allowOlder ||
                        parsed.allowReinstall)) {
        error = "--list takes no --check, --device, --image, --allow-older or --allow-reinstall";
        return false;
    }
    if (parsed.check && (parsed.allowOlder || parsed.allowReinstall)) {
        error = "--check installs nothing: it takes no --allow-older or --allow-reinstall";
        return false;
    }
    // The support commands: one at a time, and none with an update option.
    const int support = int(parsed.doctor) + int(parsed.history) + int(!parsed.reportFile.empty());
    if (support > 1) {
        error = "--doctor, --history and --report go one at a time";
        return false;
    }
    // What all three commands refuse comes first; the last two conditions differ by command.
    // --history also refuses --emulate and --image, and --report refuses --json, while "--doctor
    // --image FILE --json" passes.
    if (support == 1 && (parsed.list || parsed.check || parsed.headless || !parsed.device.empty() || parsed.allowOlder ||
                         parsed.allowReinstall ||
                         !parsed.traceFile.empty() || (parsed.history && (parsed.emulate || !parsed.imageFile.empty())) ||
                         (!parsed.reportFile.empty() && parsed.json))) {
        error = "--doctor and --report take only --image and --emulate (and --doctor --json), --history only --json";
        return false;
    }
    // These options make sense only in the terminal, so "--check" alone runs headless. --image,
    // --trace, --emulate and --wait do not switch: with them the window still opens. The test of
    // support keeps "--doctor --json" and "--history --json" out of the headless run.
    if ((parsed.check || parsed.json || !parsed.device.empty() || parsed.allowOlder || parsed.allowReinstall) &&
        support == 0)
        parsed.headless = true;
    out = std::move(parsed);
    return true;
}

// Skips argv[0], the program's name. Without further arguments the list is empty, which parses
// successfully and leaves the defaults.
bool ParseCommandLine(int argc, char** argv, SCommandLine& out, std::string& error)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return ParseCommandLine(args, out, error);
}

namespace {

// One scenario per entry: its name, then what it does and the keys it takes
// besides the common ones, wrapped within 80 columns.
std::string ScenarioList()
{
    constexpr size_t kWidth = 79;
    constexpr size_t kIndent = 25;
    std::string list;
    const auto names = Lumo::Emulator::ScenarioNames();
    for (size_t i = 0; i < names.size(); ++i) {
        // Relies on ScenarioNames listing the names in the order of EScenario's values, counted
        // from 0. If the two drift apart, names appear beside the wrong summaries.
        const auto scenario = static_cast<Lumo::Emulator::EScenario>(i);
        std::string text(Lumo::Emulator::ScenarioSummary(scenario));
        const std::string_view keys = Lumo::Emulator::ScenarioKeys(scenario);
        if (!keys.empty()) {
            std::string shown(keys);
            // Puts a space after each comma, which also gives the wrapping below places to break:
            // "n,block" becomes "n, block". The search resumes two characters on, behind the comma
            // and the new space.
            for (size_t comma = shown.find(','); comma != std::string::npos; comma = shown.find(',', comma + 2))
                shown.replace(comma, 1, ", ");
            text += " (" + shown + ")";
        }
        std::string line = "  " + std::string(names[i]);
        // Pads the name to 25 characters, where the text begins. A name of up to 21 characters
        // fits with its two leading and two trailing spaces; a longer one pushes its first line to
        // the right but keeps the gap.
        line.resize(std::max(line.size() + 2, kIndent), ' ');
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.size();
            if (line.size() + end - start > kWidth) {
                // Looks backwards for the last space that keeps the line within 79 characters.
                // After a 25-character indent 54 are left, and a space at start + 54 still counts,
                // since it is not printed itself. When no space lies beyond start, the whole rest
                // goes on one line, however long.
                end = text.rfind(' ', start + (kWidth - line.size()));
                if (end == std::string::npos || end <= start)
                    end = text.size();
            }
            list += line + text.substr(start, end - start) + "\n";
            line = std::string(kIndent, ' ');
            // Steps over the space at the break, so that the next line does not begin with it; at
            // the end of the text start reaches its size and the loop stops.
            start = end < text.size() ? end + 1 : end;
        }
    }
    return list;
}

} // namespace

std::string CommandLineUsage(const std::string& program)
{
    // Only the first line uses `program`. Defaults, limits and exit codes are plain text here, so
    // a change to any of them in the code needs the same change in this text.
    return "Usage: " + program + " [OPTION...]\n"
           "Installs the embedded OS (or --image FILE) into a connected Lumo Q7L.\n"
           "Without options it opens the window.\n"
           "\n"
           "  --headless            update from the terminal, without a window\n"
           "  --list                list the connected instruments (name, serial number,\n"
           "                        OS version and build, mode, firmware, USB port,\n"
           "                        access) and exit\n"
           "  --device SERIAL|PORT  update the instrument with this serial number, or\n"
           "                        the one plugged into this USB port (bus-port path\n"
           "                        as --list shows it, e.g. 1-2.4); without it the\n"
           "                        terminal run takes the one instrument connected and\n"
           "                        refuses to choose among several\n"
           "  --check               read the instrument's OS version and build, compare\n"
           "                        them with the image and exit; nothing is written\n"
           "  --allow-older         install the image even when it is older than the\n"
           "                        instrument's OS (otherwise refused, exit code 5)\n"
           "  --allow-reinstall     install the image even when the instrument runs it\n"
           "                        already (otherwise refused, exit code 6)\n"
           "  --image FILE          install FILE instead of the embedded OS image; the\n"
           "                        whole file is checked before anything is sent\n"
           "  --json                progress as JSON lines on stdout (docs/json.md);\n"
           "                        with --list, one JSON line per instrument\n"
           "  --wait SECONDS        how long the terminal run waits for an instrument,\n"
           "                        and for any progress of the update (default 60)\n"
           "  --emulate[=SCENARIO]  use an emulated instrument instead of USB;\n"
           "                        SCENARIO is NAME[,key=value...], default normal\n"
           "                        (keys: speed=fast|real, version=N, build=N,\n"
           "                        serial=N, flash=MiB (1 to 1024, default 4), and per\n"
           "                        scenario n, block, chunk, phase, claims, factor).\n"
           "                        Give it once per instrument to plug\n"
           "                        in several: --emulate=normal,serial=1\n"
           "                        --emulate=busy,serial=2 (instrument k sits in USB\n"
           "                        port 1-k; without serial=N each gets its own)\n"
           "  --trace FILE          write every frame sent and received to FILE, one\n"
           "                        line each: \"<microseconds> tx|rx <hex>\"\n"
           "  --doctor              check what an update needs (the instrument on USB,\n"
           "                        its mode, speed and hubs, permission and the udev\n"
           "                        rule, another program or a kernel driver holding\n"
           "                        it, the sleep locks, a VM or container, the image)\n"
           "                        and print ok, warning or problem for each, with the\n"
           "                        fix for a problem; nothing is written to the\n"
           "                        instrument. Exit 0 when nothing blocks an update\n"
           "  --history             the update attempts of this user, oldest first (a\n"
           "                        run that was killed shows as incomplete); with\n"
           "                        --json, one JSON object per attempt\n"
           "  --report FILE         write one plain-text file for a bug report: the\n"
           "                        doctor's findings, the versions of the tool and the\n"
           "                        system, the last runs and the wire trace of the last\n"
           "                        run that was started with --trace\n"
           "  --help                show this text\n"
           "  --version             show the tool's version and build and the OS\n"
           "                        version of the image it would install\n"
           "\n"
           "--device, --check, --json, --allow-older and --allow-reinstall run in the\n"
           "terminal, as --headless does. Ctrl-C stops the terminal run; once the\n"
           "instrument's flash is being erased, only a second Ctrl-C within 5 s does.\n"
           "\n"
           "Exit codes:\n"
           "   0  done: the update completed, or (--check) the instrument is up to date\n"
           "   1  the update failed\n"
           "   2  bad command line, several instruments without --device, a --device\n"
           "      that matches none of those connected, a --trace file that cannot be\n"
           "      written, an OS image that cannot be read or fails its check, or the\n"
           "      window without a display\n"
           "   3  no instrument ready in time\n"
           "   4  the instrument cannot be opened (no permission, or held by another\n"
           "      program)\n"
           "   5  the image is older than the instrument's OS: not installed\n"
           "   6  the instrument already runs the image's OS: not installed\n"
           "  10  (--check) an update is available: the image is newer, or the\n"
           "      instrument is in update mode\n"
           "  11  (--check) the image is older than the instrument's OS\n"
           " 130  stopped by Ctrl-C, SIGTERM or SIGHUP\n"
           "\n"
           "Scenarios of --emulate=NAME[,key=value...] (keys besides speed, version,\n"
           "build, serial and flash in brackets):\n" +
           ScenarioList();
}

void SetProgramCommandLine(const SCommandLine& commandLine)
{
    // Copies into the one global object, so a reference obtained earlier from ProgramCommandLine
    // stays valid and shows the new options. There is no lock: main calls this before it starts
    // the toolkit.
    g_programCommandLine = commandLine;
}

// Until SetProgramCommandLine has run, this refers to a default-constructed SCommandLine.
const SCommandLine& ProgramCommandLine()
{
    return g_programCommandLine;
}
