/*
 * Turns scenario texts into emulated instruments plugged into one fresh driver, then installs that
 * driver. All texts are parsed before anything is built, and the result is gathered in a local
 * setup that reaches `out` only after the install, so a bad text leaves `out` untouched.
 */
#include "usb/driver/emulated/emulated_install.h"

namespace Brom::USB::Driver {

bool InstallEmulatedInstrument(std::string_view scenario, SEmulatedSetup& out, std::string& error)
{
    return InstallEmulatedInstruments({std::string(scenario)}, out, error);
}

bool InstallEmulatedInstruments(const std::vector<std::string>& scenarios, SEmulatedSetup& out,
                                std::string& error)
{
    std::vector<Lumo::Emulator::SScenario> parsed(scenarios.size());
    for (size_t i = 0; i < scenarios.size(); ++i) {
        std::string why;
        if (!Lumo::Emulator::ParseScenario(scenarios[i], parsed[i], why)) {
            error = scenarios.size() == 1 ? why : "'" + scenarios[i] + "': " + why;
            return false;
        }
        parsed[i].serialNumber = Lumo::Emulator::SerialNumberFor(parsed[i], i);
    }
    SEmulatedSetup setup;
    setup.driver = std::make_shared<CEmulatedDriver>();
    for (const Lumo::Emulator::SScenario& scenario : parsed) {
        auto instrument = std::make_shared<Lumo::Emulator::CInstrument>(scenario);
        setup.driver->AddDevice(instrument);
        setup.instruments.push_back(std::move(instrument));
    }
    // An empty list still installs a driver, one without devices, and leaves `instrument` null.
    if (!setup.instruments.empty())
        setup.instrument = setup.instruments.front();
    Install(setup.driver);
    out = std::move(setup);
    return true;
}

} // namespace Brom::USB::Driver
