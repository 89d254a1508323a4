#include "support/pump.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

namespace LumoTest {

namespace {

// Makes sure an event loop is active: wxTimer needs a dispatching loop to
// fire. One loop serves the whole test process: transport threads wake the
// active loop from their own threads, so it must never be destroyed under
// them between two pumps.
class ActiveLoop {
public:
    ActiveLoop()
    {
        if (!wxEventLoopBase::GetActive()) {
            // The app's traits make the loop that fits it: a console loop
            // under wxAppConsole, the GUI loop under wxApp.
            static wxEventLoopBase* const processLoop = wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop();
            wxEventLoopBase::SetActive(processLoop);
        }
    }
    wxEventLoopBase* Get() const { return wxEventLoopBase::GetActive(); }
};

void PumpOnce(wxEventLoopBase* loop)
{
    if (wxAppConsole::GetInstance())
        wxAppConsole::GetInstance()->ProcessPendingEvents();
    loop->DispatchTimeout(5);
    if (wxAppConsole::GetInstance())
        wxAppConsole::GetInstance()->ProcessIdle();
}

} // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    ActiveLoop active;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        PumpOnce(active.Get());
    }
    return true;
}

bool PumpUntilSettled(const std::function<bool()>& settled, std::chrono::milliseconds bound)
{
    return PumpUntil(
        [&] {
            // In this order: what `settled` vouches for is queued by now.
            if (!settled())
                return false;
            const wxAppConsole* app = wxAppConsole::GetInstance();
            return !app || !app->HasPendingEvents();
        },
        bound);
}

void PumpFor(std::chrono::milliseconds span)
{
    ActiveLoop active;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
        PumpOnce(active.Get());
}

} // namespace LumoTest
