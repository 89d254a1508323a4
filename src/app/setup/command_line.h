#pragma once
// The program's command line, read before the toolkit starts, shared by the
// window and the terminal run:
//   --headless            update from the terminal, without a window
//   --list                list the connected instruments and exit
//   --device SERIAL|PORT  the instrument to update (terminal run)
//   --check               compare the instrument's OS with the image (terminal run)
//   --allow-older         install an image older than the instrument's OS (terminal run)
//   --allow-reinstall     install the OS the instrument runs again (terminal run)
//   --image FILE          install FILE instead of the embedded OS image
//   --json                progress as JSON lines on stdout (terminal run)
//   --wait SECONDS        how long the terminal run waits for an instrument
//   --emulate[=SCENARIO]  talk to an emulated instrument instead of USB; given
//                         again, plugs in one more instrument per time
//   --trace FILE          write every frame, both directions, to FILE
//   --help                print the usage and exit
//   --version             print the tool's version and build and the OS image's version
//   --doctor              check what an update needs, write nothing to the instrument
//   --history             print the history of update attempts
//   --report FILE         write a support report (doctor, versions, history, trace)
// --device, --check, --json, --allow-older and --allow-reinstall imply
// --headless; --list goes with --json (a listing as JSON lines). Anything else is an error:
// exit code kExitUsage.

#include <string>
#include <vector>

#include "app/setup/exit_codes.h"
#include "emulator/scenario/scenario.h"

struct SCommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    bool list = false;
    bool check = false;
    bool json = false;
    bool allowOlder = false;
    bool allowReinstall = false;
    /// --emulate, given at least once: `scenarios` holds the instruments.
    bool emulate = false;
    /// One scenario text per emulated instrument, in plug-in order, as given
    /// ("normal" for a bare --emulate); empty without --emulate.
    std::vector<std::string> scenarioTexts;
    /// The same scenarios parsed, each with the serial number its instrument
    /// has (SerialNumberFor): what the driver setup plugs in. The only copy
    /// of each: the first instrument is scenarios.front().
    std::vector<Lumo::Emulator::SScenario> scenarios;
    /// --device: a serial number or a USB port ("1-2.4"); empty = any.
    std::string device;
    /// --image: the OS image file; empty = the embedded image.
    std::string imageFile;
    /// --wait: longest time the terminal run waits for an instrument, or for
    /// any progress, in seconds.
    int waitSeconds = 60;
    /// Wire trace file; empty = no trace.
    std::string traceFile;
    /// The support commands (support_main.h): --doctor, --history,
    /// --report FILE. Each runs alone, without a window.
    bool doctor = false;
    bool history = false;
    std::string reportFile;
};

/// Parses the arguments after the program name. Returns false with a
/// one-line error text (no trailing newline) for an unknown option, a
/// missing or extra value, a stray argument, a bad scenario text, two
/// emulated instruments with one serial number, or options that do not go
/// together (--list with an update option).
bool ParseCommandLine(const std::vector<std::string>& args, SCommandLine& out, std::string& error);
/// The same for main's arguments (argv[0] is skipped).
bool ParseCommandLine(int argc, char** argv, SCommandLine& out, std::string& error);

/// True when `text` reads as a USB port ("<bus>-<port>[.<port>...]") rather
/// than a serial number.
bool IsUsbPortText(const std::string& text);

/// The usage text, ending in a newline; `program` names the executable.
std::string CommandLineUsage(const std::string& program);

/// The command line the program was started with, kept by main() for the
/// application object (the window reads --emulate and --trace from here).
/// Main thread.
void SetProgramCommandLine(const SCommandLine& commandLine);
const SCommandLine& ProgramCommandLine();
