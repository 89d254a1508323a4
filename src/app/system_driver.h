#pragma once
// The driver backend for real instruments on this platform, chosen by the
// build: libusb on Linux (system_driver_linux.cpp), the Windows build's
// (system_driver_win32.cpp). GUI thread, before the USB transport starts.

#include <cstdint>
#include <memory>

namespace Brom::USB::Driver {
class IDriver;
}

/// Starts the platform's backend. Returns it, or null with `error` (errno)
/// when it cannot start.
std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error);
