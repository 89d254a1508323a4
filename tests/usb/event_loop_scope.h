#pragma once
// Keeps one event loop active for as long as a test's transport lives.
// The transport's threads queue events and wake the active loop from their
// own threads; the loop they wake must neither appear nor go away meanwhile,
// so a fixture holds one from before the transport starts until after it
// has stopped (LumoTest::PumpUntil then uses it instead of making its own).

#include <memory>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

namespace LumoTest {

class CEventLoopScope {
public:
    CEventLoopScope()
    {
        if (!wxEventLoopBase::GetActive()) {
            // The loop that fits the application: console or GUI.
            m_loop.reset(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
            m_activator = std::make_unique<wxEventLoopActivator>(m_loop.get());
        }
    }
    ~CEventLoopScope()
    {
        m_activator.reset();
        m_loop.reset();
    }
    CEventLoopScope(const CEventLoopScope&) = delete;
    CEventLoopScope& operator=(const CEventLoopScope&) = delete;

private:
    std::unique_ptr<wxEventLoopBase> m_loop;
    std::unique_ptr<wxEventLoopActivator> m_activator;
};

} // namespace LumoTest
