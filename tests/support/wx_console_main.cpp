// Test main for everything below the window: a console wx application with a
// running event loop available to the tests (timers, queued events), no display.
#include <wx/app.h>

#include "support/console_test_run.h"

int main(int argc, char** argv)
{
    return LumoTest::RunConsoleTests(argc, argv, new wxAppConsole);
}
