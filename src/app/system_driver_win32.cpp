#include "app/system_driver.h"

#include "usb/driver/win32/win32_api.h"
#include "usb/driver/win32/win32_driver.h"

// Real instruments on Windows: the instrument's kernel driver, reached through
// the system's own SetupAPI, file and completion-port functions.
std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error)
{
    return Brom::USB::Driver::CWin32Driver::Create(Brom::USB::Driver::SystemWin32Api(), error);
}
