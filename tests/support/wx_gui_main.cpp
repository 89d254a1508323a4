// Test main for tests of the real window: a GUI wx application on the X
// server given by DISPLAY (Xvfb under CTest), with every modal dialog either
// answered by the test (wxTEST_DIALOG) or failed and answered with Cancel.
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "engine/update_finished.h"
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

} // namespace

namespace LumoTest {

void SetUpdateFinishedHandler(std::function<void()> handler)
{
    g_updateFinished = std::move(handler);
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
    if (!wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "wxApp::OnInit failed\n");
        wxEntryCleanup();
        return 1;
    }

    int rc = 0;
    {
        LumoTest::CGuiTestGuard guard;
        rc = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
