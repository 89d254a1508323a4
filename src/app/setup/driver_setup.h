#pragma once
// The USB driver a run of the program uses, as its command line chooses: the
// emulated instruments with --emulate[=SCENARIO], the platform's backend for
// real instruments otherwise (system_driver.h). Shared by the window and the
// headless run. GUI thread, before the USB transport starts.

#include <memory>
#include <string>
#include <vector>

#include "app/setup/command_line.h"

namespace Brom::USB::Driver {
class IDriver;
class CEmulatedDriver;
}
namespace Lumo::Emulator {
class CInstrument;
}

/// The installed driver, and the emulated instruments behind it (if any).
struct SDriverSetup {
    std::shared_ptr<Brom::USB::Driver::IDriver> driver;
    /// The same driver when it is the emulated one, else null.
    std::shared_ptr<Brom::USB::Driver::CEmulatedDriver> emulated;
    /// The first emulated instrument, or null.
    std::shared_ptr<Lumo::Emulator::CInstrument> instrument;
    /// Every emulated instrument, in plug-in order: instrument k (from 0) is
    /// device k of the emulated driver, in USB port 1-(k + 1).
    std::vector<std::shared_ptr<Lumo::Emulator::CInstrument>> instruments;
};

/// Installs the process-wide driver for `commandLine`. Returns false with a
/// one-line error when the USB driver cannot start; nothing is installed
/// then. The scenarios are the ones the command line parsed.
bool InstallDriver(const SCommandLine& commandLine, SDriverSetup& out, std::string& error);

/// Plugs one instrument per scenario (in that order) into a new emulated
/// driver and installs that driver process-wide.
void InstallEmulatedDriver(const std::vector<Lumo::Emulator::SScenario>& scenarios, SDriverSetup& out);

/// Takes the driver out again (after the transport has stopped) and lets go
/// of it.
void UninstallDriver(SDriverSetup& setup);
