#pragma once
// The USB driver a run of the program uses, as its command line chooses: the
// emulated instrument with --emulate[=SCENARIO], the platform's backend for
// real instruments otherwise (system_driver.h). Shared by the window and the
// headless run. GUI thread, before the USB transport
// starts.

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace Brom::USB::Driver {
class IDriver;
}
namespace Lumo::Emulator {
class CInstrument;
}

/// The installed driver, and the emulated instruments behind it (if any).
struct SDriverSetup {
    std::shared_ptr<Brom::USB::Driver::IDriver> driver;
    /// The first emulated instrument, or null.
    std::shared_ptr<Lumo::Emulator::CInstrument> instrument;
    /// Every emulated instrument, in plug-in order.
    std::vector<std::shared_ptr<Lumo::Emulator::CInstrument>> instruments;
};

/// Installs the process-wide driver for `commandLine`. Returns false with a
/// one-line error when the USB driver cannot start or the scenario is bad; nothing is
/// installed then.
bool InstallDriver(const SCommandLine& commandLine, SDriverSetup& out, std::string& error);

/// Takes the driver out again (after the transport has stopped) and lets go
/// of it.
void UninstallDriver(SDriverSetup& setup);
