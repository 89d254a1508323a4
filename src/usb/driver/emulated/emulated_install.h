#pragma once
// Sets the process up with an emulated instrument instead of real USB: what
// the command line's --emulate=SCENARIO does.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/instrument.h"
#include "usb/driver/emulated/emulated_driver.h"

namespace Brom::USB::Driver {

struct SEmulatedSetup {
    std::shared_ptr<CEmulatedDriver> driver;
    /// The first instrument (the only one of a single scenario).
    std::shared_ptr<Lumo::Emulator::CInstrument> instrument;
    /// Every instrument, in plug-in order: instrument k (from 0) is device k
    /// of the driver, in USB port 1-(k + 1).
    std::vector<std::shared_ptr<Lumo::Emulator::CInstrument>> instruments;
};

/// Parses `scenario` (NAME[,key=value...]), builds one instrument from it,
/// plugs it into a new emulated driver and installs that driver process-wide
/// (Install). GUI thread, before the USB transport starts. On a bad scenario
/// returns false with a one-line `error` and installs nothing.
bool InstallEmulatedInstrument(std::string_view scenario, SEmulatedSetup& out, std::string& error);

/// The same for several instruments plugged in at once, one per scenario
/// text; an instrument whose scenario names no serial number gets its own
/// (SerialNumberFor). On a bad scenario `error` names it, and nothing is
/// installed.
bool InstallEmulatedInstruments(const std::vector<std::string>& scenarios, SEmulatedSetup& out,
                                std::string& error);

} // namespace Brom::USB::Driver
