/*
 * Holds the process-wide driver behind a mutex. Current hands out shared ownership, so a replaced
 * driver lives until its last holder releases it.
 */
#include "usb/driver/driver.h"

#include <mutex>

namespace Brom::USB::Driver {

namespace {
std::mutex g_mutex;
std::shared_ptr<IDriver> g_driver;
} // namespace

std::shared_ptr<IDriver> Install(std::shared_ptr<IDriver> driver)
{
    std::lock_guard lock(g_mutex);
    std::swap(g_driver, driver);
    return driver;
}

std::shared_ptr<IDriver> Current()
{
    std::lock_guard lock(g_mutex);
    return g_driver;
}

} // namespace Brom::USB::Driver
