#pragma once
// umockdev's preload for lumo-virtual itself: the process that serves the
// virtual instrument must run under libumockdev-preload, or umockdev cannot
// send the instrument's "add" and "remove" events (it finds the device
// through libudev, which sees the testbed only under the preload). The
// command run under the instrument inherits the preload.

#include <string>

namespace Lumo::Virtual {

class CPreload {
public:
    /// The library's name as LD_PRELOAD takes it.
    static constexpr const char* kLibrary = "libumockdev-preload.so.0";

    /// True when the preload is loaded into this process.
    static bool Loaded();

    /// Starts this program again with the same arguments under the preload.
    /// Returns only on failure, with the reason: the preload was asked for
    /// already and did not load (not installed), or the new start failed.
    static std::string Restart(char** argv);
};

} // namespace Lumo::Virtual
