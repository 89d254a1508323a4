#include "usb/driver/emulated/emulated_install.h"

namespace Brom::USB::Driver {

bool InstallEmulatedInstrument(std::string_view scenario, SEmulatedSetup& out, std::string& error)
{
    Lumo::Emulator::SScenario parsed;
    if (!Lumo::Emulator::ParseScenario(scenario, parsed, error))
        return false;
    SEmulatedSetup setup;
    setup.instrument = std::make_shared<Lumo::Emulator::CInstrument>(parsed);
    setup.driver = std::make_shared<CEmulatedDriver>();
    setup.driver->AddDevice(setup.instrument);
    Install(setup.driver);
    out = std::move(setup);
    return true;
}

} // namespace Brom::USB::Driver
