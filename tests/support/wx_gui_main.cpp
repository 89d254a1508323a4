// Test main for tests of the real window: a GUI wx application on the X
// server given by DISPLAY (Xvfb under CTest), with every modal dialog either
// answered by the test (wxTEST_DIALOG) or failed and answered with Cancel.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include "app/update_finished.h"
#include "support/gui_testing.h"
#include "support/pump.h"

namespace {

std::function<void()> g_updateFinished;

// The test's application: like the program's, it is where the update engine
// reports a completed update.
class CGuiTestApp : public wxApp, public IUpdateFinished {
public:
    void UpdateFinished() override
    {
        if (g_updateFinished)
            g_updateFinished();
    }
};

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

void SetUpdateFinishedHandler(std::function<void()> handler)
{
    g_updateFinished = std::move(handler);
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    wxApp::SetInstance(new CGuiTestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "wx could not start (no display?)\n");
        return 1;
    }
    // A wx error must not become a modal box: print it.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    if (!wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "wxApp::OnInit failed\n");
        wxEntryCleanup();
        return 1;
    }

    CUnexpectedModalHook unexpected;
    unexpected.Register();

    const int rc = RUN_ALL_TESTS();

    unexpected.Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
