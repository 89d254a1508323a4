// lumo-update: installs the embedded OS into a connected Lumo Q7L.
//
// Starts the window. The command line is read here, before the toolkit
// starts, so that options which run without a display can choose their own
// way (wxEntry needs a display for the window).

#include <cstdio>
#include <string>

#include <wx/init.h>

#include "app/application.h"
#include "app/command_line.h"
#include "app/headless_app.h"
#include "lumo_version.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

int main(int argc, char** argv)
{
    SCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(argc, argv, commandLine, error)) {
        std::fprintf(stderr, "lumo-update: %s\nTry 'lumo-update --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (commandLine.help) {
        std::fputs(CommandLineUsage("lumo-update").c_str(), stdout);
        return 0;
    }
    if (commandLine.version) {
        std::fputs("lumo-update " LUMO_VERSION "\n", stdout);
        return 0;
    }
    if (commandLine.headless)
        return RunHeadless(commandLine, argv[0]);
    // The window reads --emulate and --trace from here; the toolkit sees no
    // options of ours.
    SetProgramCommandLine(commandLine);
    int wxArgc = 1;
    return wxEntry(wxArgc, argv);
}
