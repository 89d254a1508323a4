#pragma once
// Runs the tests of a program's own application object on the X server given
// by DISPLAY: starts wx with `app` (which the program's main would create),
// runs every test with unexpected dialogs failed, ends the application as the
// program does, and checks that ending it took the USB driver out again.
// Clicking Update never reaches the machine's own logind: the run has no
// system bus. Returns the exit code for main.

class wxApp;

namespace LumoTest {

int RunApplicationTests(wxApp* app, char* argv0);

} // namespace LumoTest
