#pragma once
// Emulated instruments installed the way the program installs them: the
// scenario texts go through its command line (as --emulate=TEXT each) and its
// driver setup.

#include <string>
#include <vector>

#include "app/setup/driver_setup.h"

namespace LumoTest {

/// Installs one emulated instrument per scenario text. Returns false with
/// the command line's one-line error, and installs nothing, when a text is
/// not a scenario.
bool InstallEmulated(const std::vector<std::string>& scenarios, SDriverSetup& setup, std::string& error);

} // namespace LumoTest
