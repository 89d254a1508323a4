#pragma once
// Sets the process up with an emulated instrument instead of real USB: what
// the command line's --emulate=SCENARIO does.

#include <memory>
#include <string>
#include <string_view>

#include "emulator/instrument.h"
#include "usb/driver/emulated/emulated_driver.h"

namespace Brom::USB::Driver {

struct SEmulatedSetup {
    std::shared_ptr<CEmulatedDriver> driver;
    std::shared_ptr<Lumo::Emulator::CInstrument> instrument;
};

/// Parses `scenario` (NAME[,key=value...]), builds one instrument from it,
/// plugs it into a new emulated driver and installs that driver process-wide
/// (Install). GUI thread, before the USB transport starts. On a bad scenario
/// returns false with a one-line `error` and installs nothing.
bool InstallEmulatedInstrument(std::string_view scenario, SEmulatedSetup& out, std::string& error);

} // namespace Brom::USB::Driver
