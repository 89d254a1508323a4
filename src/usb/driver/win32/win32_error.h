#pragma once
// Windows' error codes (GetLastError) at the driver layer's edge: mapped once
// to the errno values the layer reports, and their own text for traces.

#include <cstdint>
#include <string>

namespace Brom::USB::Driver {

/// The driver layer's errno value for a Windows error code; 0 for
/// ERROR_SUCCESS, EIO for a code without a closer meaning. Any thread.
int32_t ErrnoFromWin32(unsigned long code);

/// Windows' own text for `code` (FormatMessageA), without the trailing line
/// break; "Windows error N" when the system has none. Any thread.
std::string Win32ErrorText(unsigned long code);

} // namespace Brom::USB::Driver
