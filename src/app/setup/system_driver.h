#pragma once
// The driver backend for real instruments on this platform, chosen by the
// build: libusb on Linux (system_driver_linux.cpp), the Windows build's
// (system_driver_win32.cpp). GUI thread, before the USB transport starts.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Brom::USB::Driver {
class IDriver;
}

/// Starts the platform's backend. Returns it, or null with `error` (errno)
/// when it cannot start.
std::shared_ptr<Brom::USB::Driver::IDriver> CreateSystemDriver(int32_t& error);

/// The maker's instruments that the system sees but that `driver` cannot
/// reach, because no driver of ours is bound to them: one line each (where
/// Windows lists it, and the service bound instead, if any). Empty when
/// there is none, or when the backend cannot tell (libusb, emulated).
std::vector<std::string> InstrumentsWithoutDriver(Brom::USB::Driver::IDriver& driver);
