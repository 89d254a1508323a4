#pragma once
// What the lumo-virtual tests read from a --state file.

#include <string>

#include "emulator/device/instrument_state.h"

namespace LumoTest {

/// Reads the state file at `path`; fails the test (and returns a default
/// state) when it is missing or refused.
Lumo::Emulator::SInstrumentState LoadVirtualState(const std::string& path);

/// True when the state's flash starts with the program's embedded image.
bool FlashHoldsTheImage(const Lumo::Emulator::SInstrumentState& state);

/// The number of leading bytes of the embedded image that the flash holds.
size_t ImageBytesInFlash(const Lumo::Emulator::SInstrumentState& state);

} // namespace LumoTest
