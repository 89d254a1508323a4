// Test main of the update engine's tests: a console wx application that, like
// every application class of the program, hears of a completed update.
#include "support/engine_test_app.h"
#include "support/console_test_run.h"

int CEngineTestApp::s_finished = 0;

int main(int argc, char** argv)
{
    return LumoTest::RunConsoleTests(argc, argv, new CEngineTestApp);
}
