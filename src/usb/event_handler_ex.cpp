#include "usb/event_handler_ex.h"

namespace Brom {

namespace {

// A window takes part in a chain only as the last handler: the toolkit's
// windows refuse previous/next links of their own (and this library does not
// link the window classes, so they are recognised by their class name).
bool IsWindow(const wxEvtHandler* handler)
{
    static const wxClassInfo* window = wxClassInfo::FindClass("wxWindow");
    return window && handler->IsKindOf(window);
}

void LinkPrevious(wxEvtHandler* handler, wxEvtHandler* previous)
{
    if (handler && !IsWindow(handler))
        handler->SetPreviousHandler(previous);
}

} // namespace

CEventHandlerEx::CEventHandlerEx(int id) : m_id(id) {}

void CEventHandlerEx::PushHandler(wxEvtHandler* handler)
{
    wxEvtHandler* head = Head();
    handler->SetNextHandler(head);
    LinkPrevious(head, handler);
    m_target.store(handler);
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* handler)
{
    wxEvtHandler* previous = nullptr;
    for (wxEvtHandler* h = Head(); h; previous = h, h = h->GetNextHandler()) {
        if (h != handler)
            continue;
        wxEvtHandler* next = h->GetNextHandler();
        if (previous)
            previous->SetNextHandler(next);
        else
            m_target.store(next);
        LinkPrevious(next, previous);
        h->SetNextHandler(nullptr);
        h->SetPreviousHandler(nullptr);
        return true;
    }
    return false;
}

void CEventHandlerEx::Post(wxEvent& event)
{
    event.SetId(m_id);
    Head()->AddPendingEvent(event);
}

void CEventHandlerEx::Post(std::unique_ptr<wxEvent> event)
{
    event->SetId(m_id);
    Head()->QueueEvent(event.release());
}

} // namespace Brom
