// Test main for everything below the window: a console wx application with a
// running event loop available to the tests (timers, queued events), no display.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxAppConsole);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        fprintf(stderr, "wxEntryStart failed\n");
        return 1;
    }
    // A wx error must never become a modal box or be swallowed: print it.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
