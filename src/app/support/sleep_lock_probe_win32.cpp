#include "app/support/sleep_lock_probe.h"

#include <windows.h>

SSleepLockProbe ProbeSleepLocks()
{
    SSleepLockProbe probe;
    probe.service = "the thread's execution state";
    // Asked for and given back at once, as the update's keep-awake does.
    const EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (previous == 0) {
        probe.error = "SetThreadExecutionState failed (error " + std::to_string(GetLastError()) + ")";
        return probe;
    }
    SetThreadExecutionState(ES_CONTINUOUS);
    probe.reachable = true;
    probe.sleep.granted = true;
    // Windows has no lock against the lid's action: its power plan decides.
    probe.lidSwitchApplies = false;
    return probe;
}
