#pragma once
// The file that keeps an emulated instrument's state between runs of
// lumo-virtual (--state FILE): what the instrument keeps without power.
//
// Format, version 1; numbers big-endian:
//   0   8  "LUMOVIRT"
//   8   2  format version (1)
//   10  2  flags: bit 0 image committed, bit 1 boots into update mode; the
//          other bits are 0
//   12  4  flash address      16  4  block size      20  4  block count
//   24  2  boot version       26  2  boot build      28  4  serial number
//   32  4  N: flash bytes held (from the start of the area; the bytes past
//          them read as erased and take no writes)
//   36  N  the held flash bytes
//   ..  ceil(N/8)  per held byte, erased and unwritten since: one bit each,
//          the first byte's in the top bit; unused bits 0
//   ..  4  CRC-32 (as zlib's crc32) of every byte before it
// Every field is checked when read; a file that fails any check is refused,
// never replaced.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/device/instrument_state.h"

namespace Lumo::Virtual {

class CStateFile {
public:
    /// Current format version.
    static constexpr uint16_t kVersion = 1;
    /// Largest flash area a state file may describe (bounds what a damaged
    /// file can make the reader allocate).
    static constexpr uint64_t kMaxFlashBytes = uint64_t{256} << 20;

    /// The file's bytes for `state`.
    static std::vector<uint8_t> Encode(const Emulator::SInstrumentState& state);
    /// Reads a file's bytes. False with a one-line reason when they are not
    /// a state file of a version this program reads, or are damaged.
    static bool Decode(std::span<const uint8_t> bytes, Emulator::SInstrumentState& state, std::string& error);

    /// Reads `path`. `exists` false (and true returned) when there is no
    /// such file: a factory-fresh instrument. False with a reason naming the
    /// file when it cannot be read or Decode refuses it.
    static bool Load(const std::string& path, Emulator::SInstrumentState& state, bool& exists, std::string& error);
    /// True when Save could replace `path` (new or a regular file, links
    /// followed, in a folder it may write); false with the reason.
    /// Checked before a run, so that its end is not lost for want of a place.
    static bool CanSave(const std::string& path, std::string& error);
    /// Replaces `path` atomically: writes a temporary file in the same
    /// folder, flushes it to the disk, renames it over `path` and flushes the
    /// folder. A symbolic link is followed and its target replaced; a
    /// device, FIFO or directory is refused. On failure `path` is untouched,
    /// the temporary file is removed and the reason is returned.
    static bool Save(const std::string& path, const Emulator::SInstrumentState& state, std::string& error);
};

} // namespace Lumo::Virtual
