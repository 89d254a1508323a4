#pragma once
// An OS image file named on a command line (lumo-update --image FILE,
// lumo-image verify/info FILE): read and judged in one place, so that every
// program gives the same verdict for the same file.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image_check.h"

/// Largest file taken as an OS image; larger files are refused unread.
inline constexpr uint64_t kMaxOsImageFileSize = 64ull * 1024 * 1024;

/// What an image file is.
enum class EImageFileVerdict {
    Valid = 0,      ///< read, and it passes the start-up image check
    Invalid = 1,    ///< read, and it fails the check
    Unreadable = 2, ///< missing, not a regular file, too large, or a read error
};

struct SImageFile {
    EImageFileVerdict verdict = EImageFileVerdict::Unreadable;
    /// The file's bytes (Valid and Invalid).
    std::vector<uint8_t> bytes;
    /// What the check found (Invalid: not ImageFault::None).
    ImageFault fault = ImageFault::None;
    /// Version and build of BIN file 0 (Valid).
    SImageVersion version;
    /// One line: "cannot read the OS image <path>: <reason>" (Unreadable) or
    /// "<path>: <the check's status text>" (Invalid); empty when Valid.
    std::string error;
};

/// Reads the file at `path` (a regular file of at most kMaxOsImageFileSize
/// bytes; anything else is refused without blocking and, when too large,
/// without being read) and runs the start-up image check on it, reporting
/// nothing. Any thread.
SImageFile ReadImageFile(const std::string& path);
