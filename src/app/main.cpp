// lumo-update: installs the embedded OS (or a given image file) into a
// connected Lumo Q7L.
//
// Starts the window. The command line is read here, before the toolkit
// starts, so that options which run without a display can choose their own
// way (wxEntry needs a display for the window), and so that an image file
// that cannot be read or fails its check ends the program before anything
// is opened.

#include <cstdio>
#include <string>

#include <wx/init.h>

#include "app/application.h"
#include "app/command_line.h"
#include "app/headless_app.h"
#include "app/os_image_file.h"
#include "app/support_main.h"
#include "app/version_text.h"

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
        return kExitDone;
    }
    if (commandLine.doctor || commandLine.history || !commandLine.reportFile.empty()) {
        // The doctor reports an image file that cannot be used as one of
        // its findings.
        std::vector<uint8_t> bytes;
        SImageVersion version;
        if (!commandLine.imageFile.empty() && LoadOsImageFile(commandLine.imageFile, bytes, version, error))
            SetProgramOsImage(std::move(bytes));
        return RunSupportCommand(commandLine, error.empty() ? ProgramOsImage() : std::span<const uint8_t>(), error);
    }
    if (!commandLine.imageFile.empty()) {
        std::vector<uint8_t> bytes;
        SImageVersion version;
        if (!LoadOsImageFile(commandLine.imageFile, bytes, version, error)) {
            std::fprintf(stderr, "lumo-update: %s\n", error.c_str());
            return kExitUsage;
        }
        SetProgramOsImage(std::move(bytes));
    }
    if (commandLine.version) {
        // With --image, the OS version is the file's.
        bool valid = false;
        std::fputs(ProgramVersionText(ProgramOsImage(), commandLine.imageFile, valid).c_str(), stdout);
        return valid ? kExitDone : kExitFailed;
    }
    if (commandLine.headless || commandLine.list)
        return RunHeadless(commandLine, ProgramOsImage(), argv[0]);
    // The window reads --emulate and --trace from here; the toolkit sees no
    // options of ours.
    SetProgramCommandLine(commandLine);
    int wxArgc = 1;
    return wxEntry(wxArgc, argv);
}
