#include "app/terminal/stop_signals.h"

#include <atomic>

#include <windows.h>

#include <wx/app.h>

namespace {

std::function<void(EStopSignal)> g_onStop; // GUI thread only
std::atomic<bool> g_catching{false};       // read by the system's thread

// The system calls this on a thread of its own: it only queues the request
// for the GUI thread.
BOOL WINAPI OnConsoleControl(DWORD type)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app || !g_catching.load())
        return FALSE;
    const EStopSignal request = type == CTRL_C_EVENT ? EStopSignal::Interrupt : EStopSignal::Terminate;
    app->CallAfter([request] {
        if (g_onStop)
            g_onStop(request);
    });
    return TRUE;
}

} // namespace

void CatchStopSignals(std::function<void(EStopSignal)> onStop)
{
    g_onStop = std::move(onStop);
    g_catching.store(static_cast<bool>(g_onStop));
    SetConsoleCtrlHandler(OnConsoleControl, g_onStop ? TRUE : FALSE);
}
