#include "support/console_test_run.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

namespace LumoTest {

int RunConsoleTests(int argc, char** argv, wxAppConsole* app)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(app);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "wxEntryStart failed\n");
        return 1;
    }
    // A wx error must never become a modal box or be swallowed: print it.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}

} // namespace LumoTest
