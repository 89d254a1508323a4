// Test main of the libusb backend tests: a console wx application (the
// transport's events need its loop), and umockdev's preload
// (umockdev-wrapper); without the preload the run is reported as skipped.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "usb/libusb/umockdev_device.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!LumoTest::CUmockdevDevice::Available()) {
        std::fprintf(stderr, "not running under umockdev-wrapper: skipped\n");
        return 77;
    }
    wxApp::SetInstance(new wxAppConsole);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "wxEntryStart failed\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
