#include "app/setup/system_driver.h"

#include "usb/driver/libusb/libusb_driver.h"

std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error)
{
    return Brom::USB::Driver::CLibusbDriver::Create(Brom::USB::Driver::SLibusbOptions{}, error);
}

std::vector<std::string> InstrumentsWithoutDriver(Brom::USB::Driver::IDriver&)
{
    // libusb reaches every device of the maker it lists; one it may not open
    // is a permission, which the device list reports.
    return {};
}
