#pragma once
// A wxWidgets event handler with an id and a chain of handlers in front of
// it, through which the USB layer's news reach the GUI thread.

#include <atomic>
#include <memory>

#include <wx/event.h>

namespace Brom {

class CEventHandlerEx : public wxEvtHandler {
public:
    explicit CEventHandlerEx(int id);
    ~CEventHandlerEx() override = default;
    CEventHandlerEx(const CEventHandlerEx&) = delete;
    CEventHandlerEx& operator=(const CEventHandlerEx&) = delete;

    int GetId() const { return m_id; }

    /// Points this handler's posted events at `handler` (null: itself).
    /// GUI thread.
    void SetTarget(wxEvtHandler* handler) { m_target.store(handler); }
    wxEvtHandler* GetTarget() const { return m_target.load(); }

    /// Puts `handler` in front of the chain: its next handler becomes the old
    /// head (the target, or this handler) and it becomes the target.
    /// GUI thread.
    void PushHandler(wxEvtHandler* handler);

    /// Takes `handler` out of the chain that starts at the target. Returns
    /// false, changing nothing, when it is not in the chain. GUI thread.
    bool RemoveHandler(wxEvtHandler* handler);

    /// Stamps this handler's id into the event and queues a copy of it for
    /// the head of the chain (the target, or this handler); the toolkit
    /// handles the copy later on the GUI thread, in posting order.
    /// Any thread, provided the target outlives the call.
    void Post(wxEvent& event);
    /// The same without the copy: queues `event` itself.
    /// Any thread, provided the target outlives the call.
    void Post(std::unique_ptr<wxEvent> event);

private:
    wxEvtHandler* Head() { wxEvtHandler* t = m_target.load(); return t ? t : this; }

    std::atomic<wxEvtHandler*> m_target{nullptr};
    const int m_id;
};

} // namespace Brom
