/*
 * Brackets one gtest run between wx start-up and shutdown, so the application's own OnInit and
 * OnExit run around the tests. A failed start or a driver that outlives OnExit gives exit code 1.
 */
#include "support/app_test_run.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "support/gui_testing.h"
#include "usb/driver/driver.h"

namespace LumoTest {

int RunApplicationTests(wxApp* app, char* argv0)
{
    // Set before OnInit, as a bus connection made there would already use it; the final 1 replaces
    // an inherited value.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumo-test/system_bus_socket", 1);

    wxApp::SetInstance(app);
    int wxArgc = 1;
    char* wxArgv[] = {argv0, nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "wx could not start (no display?)\n");
        return 1;
    }
    // A wx error must not become a modal box: print it.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "OnInit failed\n");
        wxEntryCleanup();
        return 1;
    }
    int rc = 0;
    {
        // The inner block ends the guard before OnExit runs.
        CGuiTestGuard guard;
        rc = RUN_ALL_TESTS();
    }

    // Ending the program takes the driver out again.
    wxTheApp->OnExit();
    if (Brom::USB::Driver::Current() != nullptr) {
        std::fprintf(stderr, "the USB driver is still installed after OnExit\n");
        rc = 1;
    }
    wxEntryCleanup();
    return rc;
}

} // namespace LumoTest
