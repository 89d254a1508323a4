#include "app/terminal/stop_signals.h"

#include <csignal>

#include <wx/app.h>

namespace {

std::function<void(EStopSignal)> g_onStop;

// The toolkit calls this from its event loop (its own handler only notes the
// signal and wakes the loop through a pipe), so it may do anything.
void OnSignal(int signal)
{
    if (g_onStop)
        g_onStop(signal == SIGINT ? EStopSignal::Interrupt : EStopSignal::Terminate);
}

} // namespace

void CatchStopSignals(std::function<void(EStopSignal)> onStop)
{
    g_onStop = std::move(onStop);
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    const wxAppConsole::SignalHandler handler = g_onStop ? OnSignal : SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        app->SetSignalHandler(signal, handler);
        // The toolkit keeps its own handler in place even for SIG_DFL: the
        // signal would be noted for an event loop that no longer runs, and
        // a program ending its run could not be stopped any more.
        if (!g_onStop) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
    }
}
