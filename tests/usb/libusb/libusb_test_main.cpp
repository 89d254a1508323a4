// Test main of the libusb backend tests: a console wx application (the
// transport's events need its loop), and umockdev's preload
// (umockdev-wrapper); without the preload the run is reported as skipped.
#include <cstdio>
#include <cstdlib>

#include <wx/app.h>

#include "support/console_test_run.h"
#include "emulator/umockdev/umockdev_device.h"

int main(int argc, char** argv)
{
    if (!Lumo::Emulator::CUmockdevDevice::Available()) {
        std::fprintf(stderr, "not running under umockdev-wrapper: skipped\n");
        return 77;
    }
    // The backend listens to logind for system sleep: never the machine's
    // own (a test that wants one starts a logind mock, which points this
    // elsewhere while it lives).
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumo-test/system_bus_socket", 1);
    return LumoTest::RunConsoleTests(argc, argv, new wxAppConsole);
}
