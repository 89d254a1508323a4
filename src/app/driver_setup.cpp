/*
 * Chooses between emulated instruments and the platform's USB driver, and fills an SDriverSetup
 * that holds the choice for the run. The caller keeps that setup and hands it back to
 * UninstallDriver at the end.
 */
#include "app/driver_setup.h"

#include "usb/driver/driver.h"
#include "usb/driver/emulated/emulated_install.h"
#include "app/system_driver.h"

bool InstallDriver(const SCommandLine& commandLine, SDriverSetup& out, std::string& error)
{
    if (commandLine.emulate) {
        Brom::USB::Driver::SEmulatedSetup setup;
        std::vector<std::string> scenarios = commandLine.scenarioTexts;
        if (scenarios.empty())
            scenarios.push_back(commandLine.scenarioText);
        if (!Brom::USB::Driver::InstallEmulatedInstruments(scenarios, setup, error)) {
            // The scenario is quoted only when there is just one; with several, the installer's
            // own text has to tell which is meant.
            error = "bad scenario " + (scenarios.size() == 1 ? "'" + scenarios.front() + "': " : std::string()) + error;
            return false;
        }
        out.driver = setup.driver;
        out.instrument = setup.instrument;
        out.instruments = setup.instruments;
        return true;
    }
    int32_t code = 0;
    std::shared_ptr<Brom::USB::Driver::IDriver> driver = CreateSystemDriver(code);
    if (!driver) {
        error = "ERROR: Unable to start USB: " + Brom::USB::Driver::ErrorText(code);
        return false;
    }
    Brom::USB::Driver::Install(driver);
    out.driver = std::move(driver);
    // Clears instruments that an earlier emulated setup may have left in the same structure.
    out.instrument.reset();
    out.instruments.clear();
    return true;
}

void UninstallDriver(SDriverSetup& setup)
{
    // A different driver installed since then stays in place; only the references held here are
    // dropped.
    if (setup.driver && Brom::USB::Driver::Current() == setup.driver)
        Brom::USB::Driver::Install(nullptr);
    setup.driver.reset();
    setup.instrument.reset();
    setup.instruments.clear();
}
