#pragma once
// The program's command line, read before the toolkit starts, shared by the
// window and the headless run:
//   --headless            update from the terminal, without a window
//   --emulate[=SCENARIO]  talk to the emulated instrument instead of USB
//                         (SCENARIO is NAME[,key=value...]; default "normal")
//   --trace FILE          write every frame, both directions, to FILE
//   --help                print the usage and exit
//   --version             print the tool's version and exit
// Anything else is an error: exit code kExitUsage.

#include <string>
#include <vector>

#include "emulator/scenario.h"

/// Exit code for a command line that cannot be run.
inline constexpr int kExitUsage = 2;

struct SCommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    bool emulate = false;
    /// The scenario text as given ("normal" when --emulate had none).
    std::string scenarioText = "normal";
    /// The parsed scenario; meaningful when `emulate` is set.
    Lumo::Emulator::SScenario scenario;
    /// Wire trace file; empty = no trace.
    std::string traceFile;
};

/// Parses the arguments after the program name. Returns false with a
/// one-line error text (no trailing newline) for an unknown option, a
/// missing or extra value, a stray argument or a bad scenario text.
bool ParseCommandLine(const std::vector<std::string>& args, SCommandLine& out, std::string& error);
/// The same for main's arguments (argv[0] is skipped).
bool ParseCommandLine(int argc, char** argv, SCommandLine& out, std::string& error);

/// The usage text, ending in a newline; `program` names the executable.
std::string CommandLineUsage(const std::string& program);

/// The command line the program was started with, kept by main() for the
/// application object (the window reads --emulate and --trace from here).
/// Main thread.
void SetProgramCommandLine(const SCommandLine& commandLine);
const SCommandLine& ProgramCommandLine();
