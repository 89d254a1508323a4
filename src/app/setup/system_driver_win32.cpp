#include "app/setup/system_driver.h"

#include "usb/driver/win32/win32_api.h"
#include "usb/driver/win32/win32_driver.h"

// Real instruments on Windows: the instrument's kernel driver, reached through
// the system's own SetupAPI, file and completion-port functions.
std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error)
{
    return Brom::USB::Driver::CWin32Driver::Create(Brom::USB::Driver::SystemWin32Api(), error);
}

std::vector<std::string> InstrumentsWithoutDriver(Brom::USB::Driver::IDriver& driver)
{
    auto* win32 = dynamic_cast<Brom::USB::Driver::CWin32Driver*>(&driver);
    if (!win32)
        return {}; // the emulated instrument
    std::vector<Brom::USB::Driver::CWin32Driver::SUnserved> unserved;
    int32_t error = 0;
    if (!win32->UnservedInstruments(unserved, error))
        return {};
    std::vector<std::string> lines;
    for (const auto& u : unserved)
        lines.push_back(u.devicePath + (u.service.empty() ? std::string(" (no driver)") : " (driver " + u.service + ")"));
    return lines;
}
