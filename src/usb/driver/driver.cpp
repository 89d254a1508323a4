#include "usb/driver/driver.h"

#include <cstring>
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

std::string ErrorText(int32_t error)
{
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

} // namespace Brom::USB::Driver
