#pragma once
// The start-up check of the embedded OS image: the container must validate,
// entry 0 must hold a whole BIN file header inside the container, and that
// BIN file must validate. Its version and build are the image's.
#include <cstddef>
#include <cstdint>
#include <wx/string.h>

class IProgress;

/// Version and build of the image's first BIN file.
struct SImageVersion {
    uint16_t version = 0;
    uint16_t build = 0;
};

/// What the check found, in the order it looks.
enum class ImageFault {
    None = 0,             ///< the image is valid
    ContainerInvalid = 1, ///< the container table does not validate
    ContainerParse = 2,   ///< entry 0 is not a BIN file inside the container
    BinFileBroken = 3     ///< BIN file 0 does not validate
};

/// Examines `length` bytes at `bytes` as a container, reporting nothing.
/// On ImageFault::None writes BIN file 0's version and build to `version`
/// (when given); otherwise leaves it untouched. Never reads outside the
/// given bytes. Any thread.
ImageFault ExamineImage(const uint8_t* bytes, size_t length, SImageVersion* version);

/// The start-up image check. On failure reports the fault's status text with
/// ShowStatus, then its message text with ShowMessage, leaves `version`
/// untouched and returns false. On success stores BIN file 0's version and
/// build in `version`, shows FormatVersion of them with ShowVersion and
/// returns true. GUI thread (it reports through `progress`).
bool CheckImage(const uint8_t* bytes, size_t length, IProgress& progress, SImageVersion& version);

/// The status-line text for a fault ("ERROR: Resource CAB-file does not
/// validate." ...); empty for ImageFault::None.
wxString ImageFaultStatusText(ImageFault fault);
/// The message text for a fault; the container text differs from the status
/// text in one word ("does note validate."). Empty for ImageFault::None.
wxString ImageFaultMessageText(ImageFault fault);
