// The Windows keep-awake behind AllowSleep (keep_awake.h): the GUI thread's
// execution state. ES_SYSTEM_REQUIRED with ES_CONTINUOUS keeps the system
// running for as long as the state stays set (the display may still turn
// off); ES_CONTINUOUS alone withdraws it. The state belongs to the thread
// that set it, so both calls come from the GUI thread, which lives as long
// as the program.
#include "app/keep_awake/keep_awake.h"

#include <windows.h>

#include <wx/log.h>

namespace {

constexpr const char* kTrace = "lumo.power";
bool g_held = false;

} // namespace

void AllowSleep(bool allow)
{
    const EXECUTION_STATE wanted = allow ? ES_CONTINUOUS : (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // Returns the previous state, 0 on failure.
    if (SetThreadExecutionState(wanted) == 0) {
        wxLogTrace(kTrace, "SetThreadExecutionState(0x%lx) failed: %lu", static_cast<unsigned long>(wanted),
                   static_cast<unsigned long>(GetLastError()));
        if (allow)
            g_held = false; // nothing is held that could be given back
        return;
    }
    g_held = !allow;
    wxLogTrace(kTrace, allow ? "sleep allowed again" : "system kept running");
}

void EndKeepAwake()
{
    // Nothing here waits for an answer.
    AllowSleep(true);
}

bool IsSleepInhibited()
{
    return g_held;
}
