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
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        app->SetSignalHandler(signal, handler);
}
