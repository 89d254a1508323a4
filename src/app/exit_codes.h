#pragma once
// The program's exit codes, for scripts and service benches. The usage text
// and the README list them.

/// The update completed, or the instrument already runs the image's OS.
inline constexpr int kExitDone = 0;
/// The update failed.
inline constexpr int kExitFailed = 1;
/// A command line that cannot be run, or an OS image that cannot be read or
/// fails its check.
inline constexpr int kExitUsage = 2;
/// No instrument became ready within the wait.
inline constexpr int kExitNoInstrument = 3;
/// The instrument cannot be opened: no permission, or held by another program.
inline constexpr int kExitCannotOpen = 4;
/// --check: the image differs from the instrument's OS (an update is available).
inline constexpr int kExitUpdateAvailable = 10;
