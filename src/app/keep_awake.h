#pragma once
// Keep-awake: stops the computer from going to sleep while an update runs.
// One implementation per platform, chosen by the build: a logind sleep
// inhibitor on Linux (keep_awake_linux.cpp, sleep_inhibitor.h), the thread's
// execution state on Windows (keep_awake_win32.cpp).
//
// Threads: GUI thread only.

/// The program's keep-awake switch. `allow` false: keep the computer awake
/// (ask for the program's sleep inhibitor lock or execution state, or again
/// if an earlier attempt failed); `allow` true: let it sleep again (release
/// it).
/// Returns at once. The display is not kept on. Never fails visibly.
void AllowSleep(bool allow);

/// Whether the program's lock is held now (logind has granted it; on
/// Windows, the system has taken the execution state).
bool IsSleepInhibited();
