// Test main of the update engine's tests: a console wx application that, like
// every application class of the program, hears of a completed update.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "engine/engine_test_app.h"

int CEngineTestApp::s_finished = 0;

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new CEngineTestApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        fprintf(stderr, "wxEntryStart failed\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
