#pragma once
// The OS image an instrument leaves the factory with: a minimal bootable
// container (one BIN file, one CODE section) carrying a given version and
// build, so that an emulated instrument's flash is consistent with the
// version it reports before anyone updates it.

#include <cstdint>
#include <vector>

namespace Lumo::Emulator {

std::vector<uint8_t> BuildFactoryImage(uint16_t version, uint16_t build);

} // namespace Lumo::Emulator
