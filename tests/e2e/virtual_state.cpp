/*
 * Loads a saved instrument state and measures how much of the embedded image its flash holds,
 * counted from the first byte.
 */
#include "virtual_state.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/resources/embedded_image.h"
#include "lumo-virtual/state_file.h"

namespace LumoTest {

Lumo::Emulator::SInstrumentState LoadVirtualState(const std::string& path)
{
    Lumo::Emulator::SInstrumentState state;
    bool exists = false;
    std::string error;
    EXPECT_TRUE(Lumo::Virtual::CStateFile::Load(path, state, exists, error)) << error;
    EXPECT_TRUE(exists) << path;
    return state;
}

// Stops at the first difference: if bytes 0 to 2 agree and byte 3 does not, the result is 3.
size_t ImageBytesInFlash(const Lumo::Emulator::SInstrumentState& state)
{
    const auto image = EmbeddedOsImage();
    // Limits the comparison to the shorter of the two, so neither is read past its end.
    const size_t n = std::min(image.size(), state.flash.size());
    return static_cast<size_t>(std::mismatch(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n),
                                             state.flash.begin())
                                   .first -
                               image.begin());
}

bool FlashHoldsTheImage(const Lumo::Emulator::SInstrumentState& state)
{
    // A flash shorter than the image cannot reach this count.
    return ImageBytesInFlash(state) == EmbeddedOsImage().size();
}

} // namespace LumoTest
