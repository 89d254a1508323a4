#pragma once
// The terminal program's stop requests from the system: Ctrl-C, and the
// requests to end (SIGTERM, SIGHUP; on Windows Ctrl-Break and closing the
// console). They reach the program as calls on the GUI thread from the event
// loop, never from inside a signal handler; the loop wakes up for them.

#include <functional>

enum class EStopSignal {
    Interrupt = 0, ///< Ctrl-C (SIGINT)
    Terminate = 1, ///< SIGTERM, SIGHUP, Ctrl-Break, console closed
};

/// From now on calls `onStop` on the GUI thread for each stop request; the
/// running console application's event loop delivers them. An empty
/// function restores the system's default handling. Main thread, after the
/// toolkit started.
void CatchStopSignals(std::function<void(EStopSignal)> onStop);
