/*
 * Chooses one USB driver for the process, emulated or real, and keeps in SDriverSetup the
 * references needed to take it out again. InstallDriver() hands over to InstallEmulatedDriver()
 * for --emulate; UninstallDriver() undoes either.
 */
#include "app/setup/driver_setup.h"

#include "app/setup/system_driver.h"
#include "emulator/device/instrument.h"
#include "usb/driver/driver.h"
#include "usb/driver/emulated/emulated_driver.h"

bool InstallDriver(const SCommandLine& commandLine, SDriverSetup& out, std::string& error)
{
    if (commandLine.emulate) {
        InstallEmulatedDriver(commandLine.scenarios, out);
        return true;
    }
    int32_t code = 0;
    std::shared_ptr<Brom::USB::Driver::IDriver> driver = CreateSystemDriver(code);
    if (!driver) {
        error = "ERROR: Unable to start USB: " + Brom::USB::Driver::ErrorText(code);
        return false;
    }
    // Comes before the move below, which leaves `driver` null.
    Brom::USB::Driver::Install(driver);
    out.driver = std::move(driver);
    // Clears what an earlier emulated setup may have left in `out`.
    out.emulated.reset();
    out.instrument.reset();
    out.instruments.clear();
    return true;
}

void InstallEmulatedDriver(const std::vector<Lumo::Emulator::SScenario>& scenarios, SDriverSetup& out)
{
    // Built aside, so that `out` keeps an earlier driver alive until the new one is installed.
    SDriverSetup setup;
    setup.emulated = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    setup.driver = setup.emulated;
    for (const Lumo::Emulator::SScenario& scenario : scenarios) {
        auto instrument = std::make_shared<Lumo::Emulator::CInstrument>(scenario);
        setup.emulated->AddDevice(instrument);
        setup.instruments.push_back(std::move(instrument));
    }
    if (!setup.instruments.empty())
        setup.instrument = setup.instruments.front();
    Brom::USB::Driver::Install(setup.driver);
    out = std::move(setup);
}

void UninstallDriver(SDriverSetup& setup)
{
    // Leaves a driver alone that something else has installed since.
    if (setup.driver && Brom::USB::Driver::Current() == setup.driver)
        Brom::USB::Driver::Install(nullptr);
    setup.driver.reset();
    setup.emulated.reset();
    setup.instrument.reset();
    setup.instruments.clear();
}
