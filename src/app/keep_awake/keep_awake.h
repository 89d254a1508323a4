#pragma once
// Keep-awake: stops the computer from going to sleep while an update runs.
// One implementation per platform, chosen by the build: logind inhibitor
// locks on Linux, one on sleep and one on the lid switch's handling
// (keep_awake_linux.cpp, sleep_inhibitor.h), the thread's execution state on
// Windows (keep_awake_win32.cpp), which a sleep the user asks for (the lid,
// the Start menu) still overrides.
//
// Threads: GUI thread only.

/// The program's keep-awake switch. `allow` false: keep the computer awake
/// (ask for the program's sleep and lid-switch inhibitor locks or execution
/// state, or again if an earlier attempt failed; each lock is asked for on
/// its own, and a refused one is traced and changes nothing else);
/// `allow` true: let it sleep again (release them).
/// Returns at once. The display is not kept on. Never fails visibly.
void AllowSleep(bool allow);

/// Lets the computer sleep again, as AllowSleep(true), and waits until no
/// request to the system is under way (a cancelled one ends at once): once
/// it returns, no answer reaches the event loop any more. For a program
/// about to leave its event loop.
void EndKeepAwake();

/// Whether the program's sleep lock is held now (logind has granted it; on
/// Windows, the system has taken the execution state).
bool IsSleepInhibited();
