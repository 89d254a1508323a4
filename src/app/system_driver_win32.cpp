#include "app/system_driver.h"

#include <cerrno>

// The Windows build has no backend for real instruments yet: a run without
// --emulate ends with "Unable to start USB: Operation not supported".
std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error)
{
    error = ENOTSUP;
    return nullptr;
}
