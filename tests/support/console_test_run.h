#pragma once
// Runs the test suite under a console wx application, no display. `app` is
// the application object (a wxAppConsole or a class of the tests' own); the
// run owns it.
class wxAppConsole;

namespace LumoTest {

int RunConsoleTests(int argc, char** argv, wxAppConsole* app);

} // namespace LumoTest
