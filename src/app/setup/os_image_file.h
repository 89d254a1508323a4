#pragma once
// The OS image a run installs: the one compiled into the program, or a file
// given on the command line (--image FILE). A file is read whole and must
// pass the full image check before the program goes on, so that nothing of a
// file that cannot be read or does not validate ever reaches the instrument.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/image_file.h"

/// Reads the file at `path` and checks it as an OS image (ReadImageFile:
/// the same verdict as lumo-image verify gives). On success fills
/// `bytes` and `version` and returns true; otherwise returns false with a
/// one-line `error` ("cannot read the OS image <path>: <reason>", or the
/// path and the check's status text) and leaves both untouched. Any thread.
bool LoadOsImageFile(const std::string& path, std::vector<uint8_t>& bytes, SImageVersion& version,
                     std::string& error);

/// The image this run installs: set once by main() before the toolkit
/// starts; until then (and when nothing was set) the embedded image.
/// Main thread.
void SetProgramOsImage(std::vector<uint8_t> bytes);
std::span<const uint8_t> ProgramOsImage();
