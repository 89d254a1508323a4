#pragma once
// What an instrument keeps while it has no power: its flash (contents and
// which bytes are erased and still unwritten), whether the image in flash was
// committed, the mode its boot loader starts in, the boot loader's version
// and the serial number. The OS version it reports is read from the image in
// flash at every start. RAM, a running transfer, the UI's displays and the
// bus address are lost.

#include <cstdint>
#include <vector>

#include "emulator/device/image_check.h"

namespace Lumo::Emulator {

struct SInstrumentState {
    /// Flash geometry: a state fits only an instrument with the same one.
    uint32_t flashAddress = 0;
    uint32_t flashBlockSize = 0;
    uint32_t flashBlocks = 0;
    /// Bytes from the start of the area; the bytes past them read as erased
    /// (0xFF) and are not writable, as after the factory's last erase.
    std::vector<uint8_t> flash;
    /// Per byte of `flash`: erased and not written since.
    std::vector<bool> writable;
    /// A transfer ended with the right checksum and nothing was erased since.
    bool imageCommitted = false;
    /// The boot loader starts in update mode (an update was begun and the
    /// instrument has not been restarted into its OS since).
    bool updatePending = false;
    SSoftwareVersion bootVersion;
    uint32_t serialNumber = 0;
};

} // namespace Lumo::Emulator
