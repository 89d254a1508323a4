#pragma once
// The program's exit codes, for scripts and service benches. The usage text
// and the README list them.

/// The update completed, or the instrument already runs the image's OS.
inline constexpr int kExitDone = 0;
/// The update failed.
inline constexpr int kExitFailed = 1;
/// A command line that cannot be run, an OS image that cannot be read or
/// fails its check, a --trace file that cannot be written, a --device that
/// matches none of the connected instruments, several instruments without
/// --device, or the window without a display.
inline constexpr int kExitUsage = 2;
/// No instrument became ready within the wait.
inline constexpr int kExitNoInstrument = 3;
/// The instrument cannot be opened: no permission, or held by another program.
inline constexpr int kExitCannotOpen = 4;
/// The image is older than the instrument's OS: not installed (--allow-older).
inline constexpr int kExitRefusedOlder = 5;
/// The instrument already runs the image's OS: not installed (--allow-reinstall).
inline constexpr int kExitRefusedSame = 6;
/// --check: the image is newer than the instrument's OS, or the instrument
/// is in update mode (an update is available).
inline constexpr int kExitUpdateAvailable = 10;
/// --check: the image is older than the instrument's OS.
inline constexpr int kExitImageOlder = 11;
/// The user stopped the run (SIGINT, SIGTERM, SIGHUP): 128 + SIGINT.
inline constexpr int kExitInterrupted = 130;
