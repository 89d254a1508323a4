// Helpers for tests of the real window: clicks and waits.
#include "support/gui_testing.h"

#include <wx/dialog.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "support/pump.h"

namespace {

// Registered before any test hook, so it runs last: whatever reaches it was
// not expected. Answering keeps the test from hanging on an invisible box.
class CUnexpectedModalHook : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override
    {
        wxString what = dialog->GetTitle();
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
            what += " / " + box->GetMessage();
        ADD_FAILURE() << "Unexpected modal dialog: " << what.utf8_string();
        return wxID_CANCEL;
    }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_string().c_str(), line)
        << "wx assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " "
        << msg.utf8_string();
}

} // namespace

namespace LumoTest {

CGuiTestGuard::CGuiTestGuard() : m_hook(std::make_unique<CUnexpectedModalHook>())
{
    m_hook->Register();
    wxSetAssertHandler(FailOnAssert);
}

CGuiTestGuard::~CGuiTestGuard()
{
    m_hook->Unregister();
}

void ClickButton(wxWindow* button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled()) << "clicked a disabled button";
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

bool WaitShown(wxWindow* window)
{
    if (!PumpUntil([&] { return window->IsShownOnScreen(); }))
        return false;
    // Let the first expose and layout run.
    PumpFor(std::chrono::milliseconds(100));
    return true;
}

bool RealClick(wxWindow* window)
{
    if (!WaitShown(window))
        return false;
    wxUIActionSimulator mouse;
    const wxRect rect = window->GetScreenRect();
    mouse.MouseMove(rect.GetLeft() + rect.GetWidth() / 2, rect.GetTop() + rect.GetHeight() / 2);
    PumpFor(std::chrono::milliseconds(50));
    mouse.MouseClick();
    PumpFor(std::chrono::milliseconds(50));
    return true;
}

} // namespace LumoTest
