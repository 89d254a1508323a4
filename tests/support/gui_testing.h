#pragma once
// Helpers for tests that run the real window under Xvfb (test main:
// lumo_test_main_gui).
//
// Modal dialogs never block a test: wxTEST_DIALOG answers the dialogs a test
// expects (a dialog that does not appear as expected fails the test), and the
// test main answers any other modal dialog with Cancel and fails the test.
//
//   wxTEST_DIALOG(frame->Close(), wxExpectModal<wxMessageDialog>(wxNO));

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

class wxModalDialogHook;
class wxWindow;

namespace LumoTest {

/// wxTEST_DIALOG's hook: its failures become failures of the running test.
class CTestingModalHook : public wxTestingModalHook {
public:
    CTestingModalHook(const char* file, int line, const char* func)
        : wxTestingModalHook(file, line, func), m_file(file ? file : "?"), m_line(line)
    {
    }

protected:
    void ReportFailure(const wxString& message) override
    {
        ADD_FAILURE_AT(m_file, m_line) << message.utf8_string();
    }

private:
    const char* m_file;
    int m_line;
};

/// While it lives: any modal dialog that no wxTEST_DIALOG expects fails the
/// running test and is answered with Cancel (it never blocks), and a wx
/// assertion fails the running test. Create one after the toolkit started
/// and before the tests run, so that the tests' own hooks come first.
class CGuiTestGuard {
public:
    CGuiTestGuard();
    ~CGuiTestGuard();
    CGuiTestGuard(const CGuiTestGuard&) = delete;
    CGuiTestGuard& operator=(const CGuiTestGuard&) = delete;

private:
    std::unique_ptr<wxModalDialogHook> m_hook;
};

/// What a message box showed, filled by CExpectMessageBox.
struct SMessageBoxSeen {
    bool shown = false;
    wxString caption;
    wxString message;
    long style = 0;             ///< wxOK, wxYES_NO, wxICON_* ...
    wxWindow* parent = nullptr;
};

/// A wxTEST_DIALOG expectation: a wxMessageDialog, answered with `answer`
/// (wxID_OK, wxID_YES, wxID_NO ...), whose caption, text and style are
/// recorded in `seen` for the test to check.
class CExpectMessageBox : public wxExpectModalBase<wxMessageDialog, CExpectMessageBox> {
public:
    CExpectMessageBox(int answer, SMessageBoxSeen* seen) : m_answer(answer), m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* box) const override
    {
        if (m_seen) {
            m_seen->shown = true;
            m_seen->caption = box->GetCaption();
            m_seen->message = box->GetMessage();
            m_seen->style = box->GetMessageDialogStyle();
            m_seen->parent = box->GetParent();
        }
        return m_answer;
    }

private:
    int m_answer;
    SMessageBoxSeen* m_seen;
};

/// What the test application does when the update engine reports a
/// completed update (IUpdateFinished; the program's application forwards it
/// to its window). Empty: nothing.
void SetUpdateFinishedHandler(std::function<void()> handler);

/// Sends a click to `button` the way wx delivers one (wxEVT_BUTTON from the
/// button, up through its parents). Fails the test, and sends nothing, when
/// the button is disabled: a user could not click it either.
void ClickButton(wxWindow* button);

/// Clicks the centre of `window` with the real mouse through the X server
/// (XTest), after waiting until the window is on screen. Returns false if it
/// never showed.
bool RealClick(wxWindow* window);

/// Waits until `window` is mapped and has been drawn.
bool WaitShown(wxWindow* window);

} // namespace LumoTest

#undef wxTEST_DIALOG_HOOK_CLASS
#define wxTEST_DIALOG_HOOK_CLASS LumoTest::CTestingModalHook
