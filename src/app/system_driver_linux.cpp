/*
 * Starts the libusb backend with default options as the platform's instrument driver.
 */
#include "app/system_driver.h"

#include "usb/driver/libusb/libusb_driver.h"

std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error)
{
    return Brom::USB::Driver::CLibusbDriver::Create(Brom::USB::Driver::SLibusbOptions{}, error);
}
