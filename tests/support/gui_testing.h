#pragma once
// Helpers for tests that run the real window under Xvfb (test main:
// lumo_test_main_gui).
//
// Modal dialogs never block a test: wxTEST_DIALOG answers the dialogs a test
// expects (its failures become test failures), and the test main answers any
// other modal dialog with Cancel and fails the test.
//
//   wxTEST_DIALOG(frame->Close(), wxExpectModal<wxMessageDialog>(wxNO));

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/string.h>

class wxWindow;

namespace LumoTest {

/// Used by wxTEST_DIALOG: a dialog that did not appear as expected fails
/// the running test instead of asserting.
class CTestingModalHook;

/// Sends a button click to `button` the way wx delivers it (wxEVT_BUTTON
/// from the button, up to its parents). Fails the test, and sends nothing,
/// when the button is disabled: a user could not click it.
void ClickButton(wxWindow* button);

/// A real mouse click through the X server (XTest) at the centre of
/// `window`; waits until the window is on screen first. Returns false if the
/// window never showed.
bool RealClick(wxWindow* window);

} // namespace LumoTest

#include <wx/testing.h> // after the forward declaration above is not enough:
                        // the hook class must be complete for the macro

namespace LumoTest {

class CTestingModalHook : public wxTestingModalHook {
public:
    CTestingModalHook(const char* file, int line, const char* func)
        : wxTestingModalHook(file, line, func), m_file(file), m_line(line)
    {
    }

protected:
    void ReportFailure(const wxString& message) override
    {
        ADD_FAILURE_AT(m_file ? m_file : "?", m_line) << message.utf8_string();
    }

private:
    const char* m_file;
    int m_line;
};

} // namespace LumoTest

#undef wxTEST_DIALOG_HOOK_CLASS
#define wxTEST_DIALOG_HOOK_CLASS LumoTest::CTestingModalHook
